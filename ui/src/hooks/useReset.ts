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

// A file's name as the question shows it: line breaks, other control characters and direction
// overrides in a name would otherwise forge lines or reorder the question's text.
export function shownName(name: string): string {
  return name.replace(/[\u0000-\u001f\u007f\u2028\u2029\u202a-\u202e\u2066-\u2069]/g, (c) => {
    if (c === "\n") return "\\n";
    if (c === "\t") return "\\t";
    if (c === "\r") return "\\r";
    return `\\u{${c.charCodeAt(0).toString(16)}}`;
  });
}

// The confirmation names what goes: the count and the first paths, and what the snapshot does
// not cover (left as it is, so the question then promises no full undo).
export function resetQuestion(total: number, paths: string[], notCovered: string[] = []): string {
  if (total <= 0 && notCovered.length === 0) return RESET_QUESTION;
  const lines = [notCovered.length === 0 ? RESET_QUESTION : "Return the workspace to the last snapshot?"];
  if (total > 0) {
    const shown = paths.slice(0, PREVIEW_PATHS);
    lines.push("", `${total === 1 ? "1 file" : `${total} files`} will be deleted or changed back:`);
    lines.push(...shown.map((p) => `• ${shownName(p)}`));
    if (total > shown.length) lines.push(`… and ${total - shown.length} more`);
  }
  if (notCovered.length > 0) {
    const shown = notCovered.slice(0, PREVIEW_PATHS);
    lines.push("", "Changed since, but not covered by the snapshot, so left as it is:");
    lines.push(...shown.map((p) => `• ${shownName(p)}`));
    if (notCovered.length > shown.length) lines.push(`… and ${notCovered.length - shown.length} more`);
  }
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
        const notCovered = preview.not_covered;
        if (preview.total === 0) {
          note(
            notCovered.length === 0
              ? "Nothing to undo: the workspace is as it was at the last snapshot."
              : `Nothing the snapshot covers has changed; not covered by it and changed since: ${notCovered.map(shownName).join(", ")}`,
          );
          return;
        }
        question = resetQuestion(preview.total, preview.paths, notCovered);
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
