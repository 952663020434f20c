import type { UseChatHelpers } from "@ai-sdk/react";
import type { UIMessage } from "ai";
import { ArrowDown, ArrowUp, RotateCcw, Sparkles, Square, Undo2 } from "lucide-preact";
import { memo } from "preact/compat";
import { useEffect, useRef, useState } from "preact/hooks";
import { StickToBottom, useStickToBottomContext } from "use-stick-to-bottom";
import { invoke, textOf } from "../bridge";
import { oneLine } from "../labels";
import type { ReplyUsage, ToolStep } from "../transport";
import { AgentMarkdown } from "./AgentMarkdown";
import { ToolStepEntry } from "./ToolStep";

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

// Supervisor states in which a run may be changing the workspace.
const RUN_STATES = new Set(["DELIVERING", "WORKING"]);

export interface ConversationProps {
  view: UseChatHelpers<UIMessage>;
  mode: string;
  domain: string;
  // The supervisor's last state.
  status: string;
  showCopy: boolean;
  onCopied: () => void;
  onNote: (id: string, text: string) => void;
  // "Undo reset" is on offer.
  undoOffered: boolean;
  onUndoOffered: (offered: boolean) => void;
}

function messageText(m: UIMessage): string {
  return m.parts.flatMap((p) => (p.type === "text" ? [p.text] : [])).join("");
}

// The agent's steps in the message, each once, as the transport last gave them.
function hasSteps(m: UIMessage): boolean {
  return m.parts.some((p) => p.type === "data-tool");
}

function usageOf(m: UIMessage): ReplyUsage | null {
  const meta = m.metadata as { usage?: ReplyUsage } | undefined;
  return meta && meta.usage ? meta.usage : null;
}

// "about 1.2 cents", else "27 tokens"; the cost wins when both are known.
export function usageText(usage: ReplyUsage): string {
  if (usage.cents !== undefined) return `about ${usage.cents.toFixed(1)} cents`;
  if (usage.tokens !== undefined) return usage.tokens === 1 ? "1 token" : `${usage.tokens.toLocaleString("en-US")} tokens`;
  return "";
}

// The agent's reply in the order it came: each stretch of text as its own block (words on either
// side of a step never run together) and each step as a compact entry between them.
function AgentParts({ message, streaming }: { message: UIMessage; streaming: boolean }) {
  const lastText = message.parts.reduce((at, p, i) => (p.type === "text" ? i : at), -1);
  return (
    <>
      {message.parts.map((p, i) => {
        if (p.type === "text")
          return p.text ? <AgentMarkdown key={`t${i}`} text={p.text} streaming={streaming && i === lastText} /> : null;
        if (p.type === "data-tool") {
          const step = (p as { data: ToolStep }).data;
          return <ToolStepEntry key={`s${step.id}`} step={step} />;
        }
        return null;
      })}
    </>
  );
}

function isSystem(m: UIMessage): boolean {
  const meta = m.metadata as { system?: boolean } | undefined;
  return Boolean(meta && meta.system);
}

// A message re-renders only when it changes; the chat view keeps the others as they were.
const Message = memo(function Message({ message, streaming }: { message: UIMessage; streaming: boolean }) {
  const text = messageText(message);
  if (message.role === "user") {
    return (
      <div data-role="user" class="flex justify-end">
        <div class="max-w-[85%] whitespace-pre-wrap break-words rounded-lg bg-muted px-3 py-2 text-[13px]">{text}</div>
      </div>
    );
  }
  if (isSystem(message)) {
    return (
      <div data-role="system" class="whitespace-pre-wrap break-words text-[11px] text-muted-foreground">
        {text}
      </div>
    );
  }
  const usage = usageOf(message);
  return (
    <div data-role="agent" class="flex flex-col gap-2 break-words text-[13px]">
      <AgentParts message={message} streaming={streaming} />
      {usage && !streaming && (
        <span data-testid="reply-usage" class="text-[10px] text-muted-foreground">
          {usageText(usage)}
        </span>
      )}
    </div>
  );
});

function Queued({ text }: { text: string }) {
  return (
    <div data-role="queued" class="flex flex-col items-end gap-0.5">
      <div class="max-w-[85%] whitespace-pre-wrap break-words rounded-lg border border-dashed border-border px-3 py-2 text-[13px] text-muted-foreground">
        {text}
      </div>
      <span class="text-[10px] text-muted-foreground">queued — sent when the reply is done</span>
    </div>
  );
}

function Shimmer() {
  return <div data-testid="thinking" class="velto-shimmer text-[12px]">thinking…</div>;
}

function JumpToBottom() {
  const { isAtBottom, scrollToBottom } = useStickToBottomContext();
  if (isAtBottom) return null;
  return (
    <button
      type="button"
      aria-label="Scroll to the latest message"
      class="absolute bottom-2 left-1/2 inline-flex h-7 w-7 -translate-x-1/2 items-center justify-center rounded-full border border-border bg-background shadow-sm hover:bg-muted"
      onClick={() => void scrollToBottom()}
    >
      <ArrowDown size={14} aria-hidden="true" />
    </button>
  );
}

function EmptyState({ mode, domain }: { mode: string; domain: string }) {
  const description =
    mode === "background"
      ? domain
        ? `${domain} is working quietly in the background.`
        : "Your agent is working quietly in the background."
      : "Tell your agent what to do, or work together here.";
  return (
    <div data-testid="empty-state" class="flex h-full flex-col items-center justify-center gap-2 px-6 text-center">
      <Sparkles size={28} aria-hidden="true" class="text-muted-foreground" />
      <h2 class="text-[15px] font-medium">Your agent is ready</h2>
      <p class="text-[12px] text-muted-foreground">{description}</p>
    </div>
  );
}

// Enter sends, or queues the text while a reply is on its way.
function PromptBox({ busy, onSend, onStop }: { busy: boolean; onSend: (text: string) => void; onStop: () => void }) {
  const [text, setText] = useState("");
  const submit = () => {
    const trimmed = text.trim();
    setText("");
    if (trimmed) onSend(trimmed);
  };
  return (
    <form
      class="flex items-end gap-2 rounded-lg border border-border bg-background p-1.5"
      onSubmit={(e) => {
        e.preventDefault();
        if (busy) onStop();
        else submit();
      }}
    >
      <textarea
        rows={1}
        class="max-h-32 min-h-[28px] flex-1 resize-none bg-transparent px-1.5 py-1 text-[13px] outline-none placeholder:text-muted-foreground"
        placeholder="Message your agent…"
        value={text}
        onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
        onPaste={(e) => {
          if (e.clipboardData && e.clipboardData.files.length > 0) e.preventDefault();
        }}
        onKeyDown={(e) => {
          if (e.key !== "Enter" || e.shiftKey || e.isComposing || e.keyCode === 229) return;
          e.preventDefault();
          submit();
        }}
      />
      <button
        type="submit"
        aria-label={busy ? "Stop" : "Send"}
        class="inline-flex h-7 w-7 shrink-0 items-center justify-center rounded-md bg-foreground text-background hover:opacity-90"
      >
        {busy ? <Square size={12} aria-hidden="true" /> : <ArrowUp size={14} aria-hidden="true" />}
      </button>
    </form>
  );
}

export function Conversation({
  view, mode, domain, status: state, showCopy, onCopied, onNote, undoOffered, onUndoOffered,
}: ConversationProps) {
  const { messages, status, sendMessage, stop, error, clearError } = view;
  const [resetting, setResetting] = useState(false);
  const [queued, setQueued] = useState<string[]>([]);
  const busy = status === "submitted" || status === "streaming";
  const last = messages[messages.length - 1];
  const thinking =
    status === "submitted" ||
    (status === "streaming" && (!last || (messageText(last).trim() === "" && !hasSteps(last))));

  // A failed reply: the reason as a note under what came, then the chat is ready again.
  const noted = useRef<Error | null>(null);
  useEffect(() => {
    if (status !== "error") return;
    if (error && noted.current !== error) {
      noted.current = error;
      onNote(`error-${Date.now()}`, oneLine(error.message) || "something went wrong");
    }
    clearError();
  }, [status, error, clearError, onNote]);

  // Queued messages go one at a time, each once the reply before it is done.
  const starting = useRef(false);
  useEffect(() => {
    if (status !== "ready") starting.current = false;
    if (status !== "ready" || starting.current || queued.length === 0) return;
    const [next, ...rest] = queued;
    starting.current = true;
    setQueued(rest);
    void sendMessage({ text: next });
  }, [status, queued, sendMessage]);

  const send = (text: string) => {
    onUndoOffered(false);
    if (busy || queued.length > 0) setQueued((q) => [...q, text]);
    else void sendMessage({ text });
  };

  const copy = async () => {
    try {
      if ((await invoke("copy_failed_prompt")) === true) onCopied();
    } catch {
      // The button stays for another try.
    }
  };

  const note = (text: string) => onNote(`reset-${Date.now()}`, oneLine(text));

  const reset = async () => {
    setResetting(true);
    try {
      let question = RESET_QUESTION;
      let preview: unknown = undefined;
      try {
        preview = await invoke("reset_preview");
      } catch {
        // A native side without a preview: the plain question.
      }
      if (preview && typeof preview === "object") {
        const p = preview as Record<string, unknown>;
        if (p.ok !== true) {
          note(textOf(p, "error") || "the reset cannot be done now");
          return;
        }
        const total = typeof p.total === "number" ? p.total : 0;
        const texts = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
        const notCovered = texts(p.not_covered);
        if (total === 0) {
          note(
            notCovered.length === 0
              ? "Nothing to undo: the workspace is as it was at the last snapshot."
              : `Nothing the snapshot covers has changed; not covered by it and changed since: ${notCovered.map(shownName).join(", ")}`,
          );
          return;
        }
        question = resetQuestion(total, texts(p.paths), notCovered);
      }
      if (!window.confirm(question)) return;
      let res: unknown = null;
      try {
        res = await invoke("force_reset");
      } catch (e) {
        res = { error: e instanceof Error ? e.message : String(e) };
      }
      const error = textOf(res, "error");
      if (error) note(error);
      // A reset that stopped part way keeps its undo point too: the undo is offered either way.
      if (res && typeof res === "object" && (res as Record<string, unknown>).undo === true) onUndoOffered(true);
    } finally {
      setResetting(false);
    }
  };

  const undo = async () => {
    setResetting(true);
    try {
      const res = await invoke("undo_reset");
      const error = textOf(res, "error");
      if (error) note(error);
      else onUndoOffered(false);
    } catch (e) {
      note(e instanceof Error ? e.message : String(e));
    } finally {
      setResetting(false);
    }
  };

  const streamingId = status === "streaming" && last && last.role === "assistant" ? last.id : null;
  const shown = messages.filter(
    (m) => m.role !== "assistant" || m.id === streamingId || messageText(m) !== "" || hasSteps(m),
  );
  const resetDisabled = resetting || busy || RUN_STATES.has(state);

  return (
    <section data-screen="conversation" class="flex min-h-0 flex-1 flex-col">
      {shown.length === 0 && queued.length === 0 ? (
        <div class="min-h-0 flex-1">
          <EmptyState mode={mode} domain={domain} />
        </div>
      ) : (
        <StickToBottom class="relative min-h-0 flex-1 overflow-y-auto" initial="instant" resize="instant">
          <StickToBottom.Content class="flex flex-col gap-3 px-3 py-3">
            {shown.map((m) => (
              <Message key={m.id} message={m} streaming={m.id === streamingId} />
            ))}
            {thinking && <Shimmer />}
            {queued.map((text, i) => (
              <Queued key={`q${i}`} text={text} />
            ))}
          </StickToBottom.Content>
          <JumpToBottom />
        </StickToBottom>
      )}
      <div class="flex shrink-0 flex-col gap-2 border-t border-border p-2">
        {showCopy && (
          <button
            type="button"
            class="h-8 w-full rounded-lg border border-border text-[12px] hover:bg-muted"
            onClick={() => void copy()}
          >
            Copy the prompt to paste by hand
          </button>
        )}
        <PromptBox busy={busy} onSend={send} onStop={() => void stop()} />
        <div class="flex items-center justify-end gap-1">
          {undoOffered && (
            <button
              type="button"
              disabled={resetting}
              class="inline-flex h-6 items-center gap-1 rounded-md border border-border px-2 text-[11px] hover:bg-muted disabled:opacity-40"
              onClick={() => void undo()}
            >
              <Undo2 size={12} aria-hidden="true" /> Undo reset
            </button>
          )}
          <button
            type="button"
            aria-label="Return the workspace to the last snapshot"
            title="Return the workspace to the last snapshot"
            disabled={resetDisabled}
            class="inline-flex h-6 w-6 items-center justify-center rounded-md text-muted-foreground hover:bg-muted disabled:opacity-40"
            onClick={() => void reset()}
          >
            <RotateCcw size={13} aria-hidden="true" />
          </button>
        </div>
      </div>
    </section>
  );
}
