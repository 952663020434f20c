import { useCallback, useState } from "preact/hooks";
import { invoke } from "../bridge";
import { useEvent } from "./useEvent";

// The prompt the agent could not deliver, offered for copying from the status that says it waits
// until a copy succeeds.
export function useCopyOffer() {
  const [offered, setOffered] = useState(false);
  useEvent("velto-status", ({ failed_prompt }) => {
    if (failed_prompt) setOffered(true);
  });
  const copy = useCallback(async () => {
    try {
      if ((await invoke("copy_failed_prompt")).ok) setOffered(false);
    } catch {
      // The button stays for another try.
    }
  }, []);
  return { offered, copy };
}

export type CopyOffer = ReturnType<typeof useCopyOffer>;
