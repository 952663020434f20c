// The gate the server sets before work goes on, linking the account and naming the brand. Both
// gates' buttons start the same sign-in: its page signs this browser in with a one-time code and
// asks for the brand when the account has none, so a browser that never signed in is not stuck.
// The note under the button and the address to open by hand, for when no browser opened.
import { useCallback, useState } from "preact/hooks";
import { invoke } from "../bridge";
import { oneLine } from "../labels";
import type { Gate, LinkWait } from "../types";
import { useEvent } from "./useEvent";

export const BROWSER_OPENED = "finish sign-in in the browser that just opened…";
export const BRAND_BROWSER_OPENED = "sign in and name your brand in the browser that just opened…";
export const OPEN_BY_HAND = "No browser opened. Open this address in your browser:";

export function useLink() {
  const [gate, setGate] = useState<Gate | "">("");
  const [note, setNote] = useState("");
  const [wait, setWait] = useState<LinkWait | null>(null);
  const [opened, setOpened] = useState(BROWSER_OPENED);

  useEvent("velto-gate", ({ needs }) => {
    // Another gate's note no longer applies.
    if (needs !== gate) {
      setNote("");
      setWait(null);
    }
    setGate(needs);
  });
  useEvent("velto-link-state", (link) => {
    if (link.state === "linked") {
      setNote("connected — your team is waking up");
      setWait(null);
      setGate("");
    } else if (link.state === "error") {
      setNote(oneLine(link.detail) || "something went wrong — try again");
      setWait(null);
    } else {
      setWait({ url: link.url, opened: link.opened });
      setNote(link.opened ? opened : OPEN_BY_HAND);
    }
  });

  const signIn = useCallback((note: string) => {
    setOpened(note);
    setNote(note);
    setWait(null);
    invoke("begin_link").catch(() => {});
  }, []);
  const connect = useCallback(() => signIn(BROWSER_OPENED), [signIn]);
  const setBrand = useCallback(() => signIn(BRAND_BROWSER_OPENED), [signIn]);

  return { gate, note, wait, connect, setBrand };
}
