import type { UseChatHelpers } from "@ai-sdk/react";
import type { UIMessage } from "ai";
import { ArrowDown, ArrowUp, RotateCcw, Sparkles, Square } from "lucide-preact";
import { useState } from "preact/hooks";
import { StickToBottom, useStickToBottomContext } from "use-stick-to-bottom";
import { invoke, textOf } from "../bridge";
import { AgentMarkdown } from "./AgentMarkdown";

export const RESET_QUESTION =
  "Return the workspace to the last snapshot? Everything your team did since then is undone.";

export interface ConversationProps {
  view: UseChatHelpers<UIMessage>;
  mode: string;
  domain: string;
  showCopy: boolean;
  onCopied: () => void;
  onNote: (id: string, text: string) => void;
}

function messageText(m: UIMessage): string {
  return m.parts.flatMap((p) => (p.type === "text" ? [p.text] : [])).join("");
}

function isSystem(m: UIMessage): boolean {
  const meta = m.metadata as { system?: boolean } | undefined;
  return Boolean(meta && meta.system);
}

function Message({ message }: { message: UIMessage }) {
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
  return (
    <div data-role="agent" class="break-words text-[13px]">
      <AgentMarkdown text={text} />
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
          if (!busy) submit();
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

export function Conversation({ view, mode, domain, showCopy, onCopied, onNote }: ConversationProps) {
  const { messages, status, sendMessage, stop } = view;
  const [resetting, setResetting] = useState(false);
  const busy = status === "submitted" || status === "streaming";
  const last = messages[messages.length - 1];
  const thinking =
    status === "submitted" || (status === "streaming" && (!last || messageText(last).trim() === ""));

  const copy = async () => {
    try {
      if ((await invoke("copy_failed_prompt")) === true) onCopied();
    } catch {
      // The button stays for another try.
    }
  };

  const reset = async () => {
    if (!window.confirm(RESET_QUESTION)) return;
    setResetting(true);
    let res: unknown = null;
    try {
      res = await invoke("force_reset");
    } catch (e) {
      res = { error: e instanceof Error ? e.message : String(e) };
    }
    setResetting(false);
    const error = textOf(res, "error");
    if (error) onNote(`reset-${Date.now()}`, error);
  };

  return (
    <section data-screen="conversation" class="flex min-h-0 flex-1 flex-col">
      {messages.length === 0 ? (
        <div class="min-h-0 flex-1">
          <EmptyState mode={mode} domain={domain} />
        </div>
      ) : (
        <StickToBottom class="relative min-h-0 flex-1 overflow-y-auto" initial="instant" resize="smooth">
          <StickToBottom.Content class="flex flex-col gap-3 px-3 py-3">
            {messages.map((m) => (
              <Message key={m.id} message={m} />
            ))}
            {thinking && <Shimmer />}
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
        <PromptBox busy={busy} onSend={(text) => void sendMessage({ text })} onStop={() => void stop()} />
        <div class="flex justify-end">
          <button
            type="button"
            aria-label="Return the workspace to the last snapshot"
            title="Return the workspace to the last snapshot"
            disabled={resetting || status !== "ready"}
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
