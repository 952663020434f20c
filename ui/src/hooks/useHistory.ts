// The agent's recent work as the native side keeps it, read while the history view is open and
// again whenever a task or a chat turn may have ended.
import { useEffect, useState } from "preact/hooks";
import { invoke, type Reply } from "../bridge";
import type { Status } from "../types";
import { useEvent } from "./useEvent";

export type HistoryEntry = Reply<"get_history">["entries"][number];

// Statuses after which the history may hold something new.
const CHANGES = new Set<Status>(["DELIVERING", "DONE", "ERROR", "IDLE"]);

export interface HistoryView {
  entries: HistoryEntry[] | null;
  // Why the history could not be read.
  error: string;
}

export function useHistory(open: boolean): HistoryView {
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const [error, setError] = useState("");
  const [asked, setAsked] = useState(0);

  useEvent("velto-status", ({ state }) => {
    if (open && CHANGES.has(state)) setAsked((n) => n + 1);
  });

  useEffect(() => {
    if (!open) return;
    let live = true;
    invoke("get_history")
      .then((reply) => {
        if (!live) return;
        setEntries(reply.entries);
        setError("");
      })
      .catch((e) => {
        if (!live) return;
        setEntries(null);
        setError(e instanceof Error ? e.message : String(e));
      });
    return () => {
      live = false;
    };
  }, [open, asked]);

  return { entries, error };
}
