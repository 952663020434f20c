// One of the agent's steps (a tool call) in the conversation: a compact line with its kind, title
// and status; an edit's diff or a command's output folds open on click. Everything the agent sent
// is shown as text, never as markup.
import {
  ArrowRightLeft, Brain, FilePen, FileText, Globe, Search, Terminal, Trash2, Wrench, type LucideIcon,
} from "lucide-preact";
import type { ToolStep } from "../transport";

const KINDS: Record<string, { icon: LucideIcon; word: string }> = {
  read: { icon: FileText, word: "read" },
  edit: { icon: FilePen, word: "edit" },
  delete: { icon: Trash2, word: "delete" },
  move: { icon: ArrowRightLeft, word: "move" },
  search: { icon: Search, word: "search" },
  execute: { icon: Terminal, word: "command" },
  think: { icon: Brain, word: "thought" },
  fetch: { icon: Globe, word: "fetch" },
  switch_mode: { icon: ArrowRightLeft, word: "mode" },
  other: { icon: Wrench, word: "step" },
};

const STATUSES: Record<string, { word: string; tone: string }> = {
  pending: { word: "waiting", tone: "text-muted-foreground" },
  in_progress: { word: "running…", tone: "text-muted-foreground" },
  completed: { word: "done", tone: "text-green-700" },
  failed: { word: "failed", tone: "text-red-600" },
};

function lineTone(line: string, diff: boolean): string {
  if (!diff) return "";
  if (line.startsWith("+")) return "text-green-700";
  if (line.startsWith("-")) return "text-red-600";
  return "";
}

function Detail({ step }: { step: ToolStep }) {
  const diff = step.detailKind === "diff";
  return (
    <pre data-testid="tool-detail" class="max-h-64 overflow-auto whitespace-pre px-2 py-1.5 text-[11px] leading-snug">
      {step.detail.split("\n").map((line, i) => (
        <div key={i} class={lineTone(line, diff)}>
          {line || " "}
        </div>
      ))}
    </pre>
  );
}

export function ToolStepEntry({ step }: { step: ToolStep }) {
  const kind = KINDS[step.kind] ?? KINDS.other;
  const status = STATUSES[step.status] ?? STATUSES.pending;
  const Icon = kind.icon;
  const head = (
    <>
      <Icon size={12} aria-hidden="true" class="shrink-0 text-muted-foreground" />
      <span class="shrink-0 text-muted-foreground">{kind.word}</span>
      <span data-testid="tool-title" class="min-w-0 flex-1 truncate" title={step.title}>
        {step.title}
      </span>
      <span data-testid="tool-status" class={`shrink-0 ${status.tone}`}>
        {status.word}
      </span>
    </>
  );
  const box = "rounded-md border border-border text-[11px]";
  const line = "flex items-center gap-1.5 px-2 py-1";
  if (!step.detail) {
    return (
      <div data-role="tool" data-kind={step.kind} data-status={step.status} class={box}>
        <div class={line}>{head}</div>
      </div>
    );
  }
  return (
    <details data-role="tool" data-kind={step.kind} data-status={step.status} class={box}>
      <summary class={`${line} cursor-pointer list-none hover:bg-muted`}>{head}</summary>
      <div class="border-t border-border">
        <Detail step={step} />
      </div>
    </details>
  );
}
