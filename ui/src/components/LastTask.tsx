import type { HistoryEntry } from "../hooks/useHistory";
import { oneLine } from "../labels";
import { whenText } from "./History";

// The last task's outcome in one line, with the way to its entry in the history.
export function LastTask({ task, onHistory }: { task: HistoryEntry; onHistory: () => void }) {
  const failed = task.state === "failed";
  const words = failed ? "failed" : task.state === "stopped" ? "stopped" : "done";
  const at = task.finished_at ? ` at ${whenText(task.finished_at)}` : "";
  return (
    <div data-testid="last-task" data-state={task.state} class="flex shrink-0 items-baseline gap-2 border-b border-border px-3 py-1.5 text-[12px]">
      <span class="min-w-0 flex-1 break-words">
        Last task: <b class="font-medium">{oneLine(task.title)}</b>{" "}
        <span class={failed ? "text-red-600" : "text-muted-foreground"}>
          — {words}
          {at}
        </span>
      </span>
      <button type="button" class="shrink-0 text-[11px] text-muted-foreground underline hover:text-foreground" onClick={onHistory}>
        Show details
      </button>
    </div>
  );
}
