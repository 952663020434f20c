import type { HistoryEntry, HistoryView } from "../hooks/useHistory";
import { AgentMarkdown } from "./AgentMarkdown";
import { shownName } from "../hooks/useReset";
import { oneLine } from "../labels";

// Seconds since the epoch as the list says them: the time today, else the day and the time.
export function whenText(seconds: number, now = new Date()): string {
  const at = new Date(seconds * 1000);
  const time = at.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
  if (at.toDateString() === now.toDateString()) return time;
  return `${at.toLocaleDateString([], { day: "numeric", month: "short" })} ${time}`;
}

// "45 s", "3 min 20 s", "1 h 5 min".
export function durationText(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return s % 60 ? `${Math.floor(s / 60)} min ${s % 60} s` : `${s / 60} min`;
  const m = Math.floor((s % 3600) / 60);
  return m ? `${Math.floor(s / 3600)} h ${m} min` : `${Math.floor(s / 3600)} h`;
}

const STATE_WORDS: Record<HistoryEntry["state"], string> = {
  working: "working…",
  done: "done",
  failed: "failed",
  stopped: "stopped",
};
const STATE_LOOK: Record<HistoryEntry["state"], string> = {
  working: "text-foreground",
  done: "text-green-700",
  failed: "text-red-600",
  stopped: "text-muted-foreground",
};

function kindWords(e: HistoryEntry): string {
  if (e.kind === "chat") return "chat";
  if (e.kind === "reset") return "reset";
  return e.channel === "background" ? "quiet task" : "task in the chat";
}

function Entry({ entry: e }: { entry: HistoryEntry }) {
  const at = e.finished_at || e.started_at;
  const took = e.finished_at && e.started_at ? durationText(e.finished_at - e.started_at) : "";
  const facts = [kindWords(e), at ? whenText(at) : "", took].filter(Boolean).join(" · ");
  return (
    <li data-testid="history-entry" data-state={e.state} data-kind={e.kind} class="flex flex-col gap-0.5 border-b border-border px-3 py-2">
      <div class="flex items-baseline gap-2">
        <span data-testid="history-title" class="min-w-0 flex-1 break-words text-[13px] font-medium">
          {e.kind === "chat" ? `“${oneLine(e.title)}”` : e.title}
        </span>
        <span data-testid="history-state" class={`shrink-0 text-[11px] ${STATE_LOOK[e.state]}`}>
          {STATE_WORDS[e.state]}
        </span>
      </div>
      <div data-testid="history-facts" class="text-[11px] text-muted-foreground">
        {facts}
      </div>
      {e.sentence && (
        // Rendered as the chat renders the agent's words (its Markdown, never shown raw).
        <div
          data-testid="history-sentence"
          class={`break-words text-[12px] ${e.state === "failed" ? "text-red-600" : "line-clamp-3 text-muted-foreground"}`}
          title={e.state === "failed" ? undefined : e.sentence}
        >
          <AgentMarkdown text={e.sentence} />
        </div>
      )}
      {e.files.length > 0 && (
        <p data-testid="history-files" class="break-all text-[11px] text-muted-foreground">
          Changed: {e.files.map(shownName).join(", ")}
        </p>
      )}
      {e.reset && e.kind !== "reset" && (
        <p data-testid="history-reset" class="text-[11px] text-muted-foreground">
          {`Reset to the snapshot before it at ${whenText(e.reset.at)}`}
          {e.reset.undone_at !== undefined ? `, undone at ${whenText(e.reset.undone_at)}` : ""}
        </p>
      )}
    </li>
  );
}

// The agent's recent work, newest first; opened from the header.
export function HistoryScreen({ view }: { view: HistoryView }) {
  const { entries, error } = view;
  return (
    <section data-screen="history" class="flex min-h-0 flex-1 flex-col">
      <h2 class="shrink-0 border-b border-border px-3 py-2 text-[13px] font-medium">What your agent did</h2>
      {error && (
        <p role="alert" class="px-3 py-2 text-[12px] text-red-600">
          The history could not be read: {oneLine(error)}
        </p>
      )}
      {entries !== null && entries.length === 0 && (
        <p data-testid="history-empty" class="px-3 py-4 text-center text-[12px] text-muted-foreground">
          Nothing yet — the tasks and chat turns your agent finishes show here.
        </p>
      )}
      {entries !== null && entries.length > 0 && (
        <ol class="min-h-0 flex-1 overflow-y-auto">
          {entries.map((e, i) => (
            <Entry key={`${e.kind}-${e.started_at}-${e.finished_at}-${i}`} entry={e} />
          ))}
        </ol>
      )}
    </section>
  );
}
