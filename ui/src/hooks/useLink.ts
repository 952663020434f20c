// The gate the server sets before work goes on, and linking the account: the note under Connect
// and, when no browser opened, the address to open by hand.
import { useCallback, useState } from "preact/hooks";
import { invoke } from "../bridge";
import { oneLine } from "../labels";
import type { Gate, LinkWait } from "../types";
import { useEvent } from "./useEvent";

export const BROWSER_OPENED = "finish sign-in in the browser that just opened…";
export const OPEN_BY_HAND = "Open this address in your browser to finish signing in:";

export function useLink() {
  const [gate, setGate] = useState<Gate | "">("");
  const [note, setNote] = useState("");
  const [wait, setWait] = useState<LinkWait | null>(null);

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
  const setBrand = useCallback(() => {
    invoke("open_account").catch(() => {});
  }, []);

  return { gate, note, wait, connect, setBrand };
}
