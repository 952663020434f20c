// The gate the server sets before work goes on, linking the account and naming the brand: the
// note under each gate's button and the address to open by hand, for when no browser opened.
import { useCallback, useState } from "preact/hooks";
import { invoke } from "../bridge";
import { oneLine } from "../labels";
import type { Gate, LinkWait } from "../types";
import { useEvent } from "./useEvent";

export const BROWSER_OPENED = "finish sign-in in the browser that just opened…";
export const OPEN_BY_HAND = "Open this address in your browser to finish signing in:";
export const BRAND_BROWSER_OPENED = "name your brand in the browser that just opened…";
export const BRAND_BY_HAND = "No browser opened. Open this address in your browser to name your brand:";
export const BRAND_FAILED = "the account page could not be opened — try again";
export const BRAND_OPENING = "opening your account page…";

export function useLink() {
  const [gate, setGate] = useState<Gate | "">("");
  const [note, setNote] = useState("");
  const [wait, setWait] = useState<LinkWait | null>(null);
  const [brandNote, setBrandNote] = useState("");
  const [brandWait, setBrandWait] = useState<LinkWait | null>(null);

  useEvent("velto-gate", ({ needs }) => setGate(needs));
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
      setNote(link.opened ? BROWSER_OPENED : OPEN_BY_HAND);
    }
  });

  const connect = useCallback(() => {
    setNote(BROWSER_OPENED);
    setWait(null);
    invoke("begin_link").catch(() => {});
  }, []);
  // The answer says whether a browser showed the page; either way its address stays on screen.
  const setBrand = useCallback(() => {
    // The answer may wait a few seconds to see whether a browser started.
    setBrandNote(BRAND_OPENING);
    setBrandWait(null);
    invoke("open_account").then(
      (page) => {
        setBrandWait(page);
        setBrandNote(page.opened ? BRAND_BROWSER_OPENED : BRAND_BY_HAND);
      },
      () => setBrandNote(BRAND_FAILED),
    );
  }, []);

  return { gate, note, wait, connect, brandNote, brandWait, setBrand };
}
