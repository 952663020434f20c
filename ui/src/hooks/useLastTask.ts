// The last task's outcome, kept in view until the next task starts: read from the history once the
// agent runs and again whenever a run ends ("done: <title>").
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../bridge";
import type { HistoryEntry } from "./useHistory";
import { useEvent } from "./useEvent";

export function useLastTask(running: boolean): HistoryEntry | null {
  const [last, setLast] = useState<HistoryEntry | null>(null);
  const [asked, setAsked] = useState(0);

  useEvent("velto-status", ({ state, line }) => {
    if (state === "DELIVERING") setLast(null);
    else if ((state === "DONE" || state === "ERROR") && line.startsWith("done: ")) setAsked((n) => n + 1);
  });

  useEffect(() => {
    if (!running) return;
    let live = true;
    invoke("get_history").then(
      (reply) => {
        if (!live) return;
        const task = reply.entries.find((e) => e.kind === "task");
        setLast(task && task.state !== "working" ? task : null);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [asked, running]);

  return last;
}
