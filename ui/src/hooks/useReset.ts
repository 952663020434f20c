// Returning the workspace to the last snapshot: the preview that names what goes, the question,
// the reset, and its undo, which is offered until the next run starts or the user sends a message.
import { useCallback, useState } from "preact/hooks";
import { invoke, type Reply } from "../bridge";
import { oneLine } from "../labels";
import type { Note } from "../types";
import { useEvent } from "./useEvent";

export const RESET_QUESTION =
  "Return the workspace to the last snapshot? Everything your team did since then is undone.";

// How many of the preview's paths the question names.
const PREVIEW_PATHS = 10;

// The confirmation names what goes: the count and the first paths.
export function resetQuestion(total: number, paths: string[]): string {
  if (total <= 0) return RESET_QUESTION;
  const shown = paths.slice(0, PREVIEW_PATHS);
  const files = total === 1 ? "1 file" : `${total} files`;
  const lines = [RESET_QUESTION, "", `${files} will be deleted or changed back:`, ...shown.map((p) => `• ${p}`)];
  if (total > shown.length) lines.push(`… and ${total - shown.length} more`);
  return lines.join("\n");
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export interface ResetControls {
  // A reset or undo is under way.
  resetting: boolean;
  // "Undo reset" is on offer.
  undoOffered: boolean;
  reset: () => Promise<void>;
  undo: () => Promise<void>;
  // The user moved on: the last reset is final.
  endOffer: () => void;
}

export function useReset(onNote: Note): ResetControls {
  const [resetting, setResetting] = useState(false);
  const [undoOffered, setUndoOffered] = useState(false);
  const note = (text: string) => onNote(`reset-${Date.now()}`, oneLine(text));

  // A new run makes an earlier reset final.
  useEvent("velto-status", ({ state }) => {
    if (state === "DELIVERING") setUndoOffered(false);
  });

  const reset = async () => {
    setResetting(true);
    try {
      let question = RESET_QUESTION;
      let preview: Reply<"reset_preview"> | undefined;
      try {
        preview = await invoke("reset_preview");
      } catch {
        // A native side without a preview: the plain question.
      }
      if (preview) {
        if (!preview.ok) {
          note(preview.error || "the reset cannot be done now");
          return;
        }
        if (preview.total === 0) {
          note("Nothing to undo: the workspace is as it was at the last snapshot.");
          return;
        }
        question = resetQuestion(preview.total, preview.paths);
      }
      if (!window.confirm(question)) return;
      let res: Reply<"force_reset">;
      try {
        res = await invoke("force_reset");
      } catch (e) {
        res = { ok: false, error: errorText(e) };
      }
      if (!res.ok) note(res.error);
      // A reset that stopped part way kept the undo point too: its undo puts everything back.
      if (res.undo) setUndoOffered(true);
    } finally {
      setResetting(false);
    }
  };

  const undo = async () => {
    setResetting(true);
    try {
      const res = await invoke("undo_reset");
      if (res.ok) setUndoOffered(false);
      else note(res.error);
    } catch (e) {
      note(errorText(e));
    } finally {
      setResetting(false);
    }
  };

  const endOffer = useCallback(() => setUndoOffered(false), []);
  return { resetting, undoOffered, reset, undo, endOffer };
}
