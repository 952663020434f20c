// The conversation screen: the messages (or the empty state), the copy offer, the prompt box
// with the messages queued behind a reply, and the reset controls.
import type { UseChatHelpers } from "@ai-sdk/react";
import type { UIMessage } from "ai";
import { ArrowDown, Sparkles } from "lucide-preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { CopyOffer } from "../hooks/useCopyOffer";
import type { ResetControls as Controls } from "../hooks/useReset";
import { oneLine } from "../labels";
import type { Mode, Note, Status } from "../types";
import { Message, Queued, Shimmer, hasSteps, hasText } from "./Message";
import { PromptBox } from "./PromptBox";
import { ResetControls } from "./ResetControls";
import { StickToBottom, useStick } from "./StickToBottom";

// Supervisor states in which a run may be changing the workspace.
const RUN_STATES = new Set<Status>(["DELIVERING", "WORKING"]);

export interface ConversationProps {
  view: UseChatHelpers<UIMessage>;
  mode: Mode | "";
  domain: string;
  // The supervisor's last state.
  status: Status;
  copyOffer: CopyOffer;
  reset: Controls;
  onNote: Note;
}

function JumpToBottom() {
  const { atBottom, toBottom } = useStick();
  if (atBottom) return null;
  return (
    <button
      type="button"
      aria-label="Scroll to the latest message"
      class="absolute bottom-2 left-1/2 inline-flex h-7 w-7 -translate-x-1/2 items-center justify-center rounded-full border border-border bg-background shadow-sm hover:bg-muted"
      onClick={toBottom}
    >
      <ArrowDown size={14} aria-hidden="true" />
    </button>
  );
}

function EmptyState({ mode, domain }: { mode: Mode | ""; domain: string }) {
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

// How many of the newest messages show at once, and how many older ones join in each frame after:
// a long conversation shows its end as soon as the window opens, and the rest follows.
const FIRST_SHOWN = 30;
const MORE_SHOWN = 30;

function useNewest<T>(items: T[]): T[] {
  const [count, setCount] = useState(FIRST_SHOWN);
  useEffect(() => {
    if (count >= items.length) return;
    const frame = requestAnimationFrame(() => setCount((c) => c + MORE_SHOWN));
    return () => cancelAnimationFrame(frame);
  }, [count, items.length]);
  return count >= items.length ? items : items.slice(items.length - count);
}

// The messages alone, scrolled to the end: the conversation while the agent is off.
export function KeptConversation({ messages }: { messages: UIMessage[] }) {
  const shown = useNewest(messages.filter((m) => m.role !== "assistant" || hasText(m) || hasSteps(m)));
  return (
    <StickToBottom class="min-h-0 flex-1 overflow-y-auto" contentClass="flex flex-col gap-3 px-3 py-3" after={<JumpToBottom />}>
      {shown.map((m) => (
        <Message key={m.id} message={m} streaming={false} />
      ))}
    </StickToBottom>
  );
}

export function Conversation({ view, mode, domain, status: state, copyOffer, reset, onNote }: ConversationProps) {
  const { messages, status, sendMessage, stop, error, clearError } = view;
  const [queued, setQueued] = useState<string[]>([]);
  const busy = status === "submitted" || status === "streaming";
  const last = messages[messages.length - 1];
  const thinking =
    status === "submitted" || (status === "streaming" && (!last || (!hasText(last, /\S/) && !hasSteps(last))));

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
    reset.endOffer();
    if (busy || queued.length > 0) setQueued((q) => [...q, text]);
    else void sendMessage({ text });
  };

  const streamingId = status === "streaming" && last && last.role === "assistant" ? last.id : null;
  const shown = useNewest(
    messages.filter((m) => m.role !== "assistant" || m.id === streamingId || hasText(m) || hasSteps(m)),
  );

  return (
    <section data-screen="conversation" class="flex min-h-0 flex-1 flex-col">
      {shown.length === 0 && queued.length === 0 ? (
        <div class="min-h-0 flex-1">
          <EmptyState mode={mode} domain={domain} />
        </div>
      ) : (
        <StickToBottom class="min-h-0 flex-1 overflow-y-auto" contentClass="flex flex-col gap-3 px-3 py-3" after={<JumpToBottom />}>
          {shown.map((m) => (
            <Message key={m.id} message={m} streaming={m.id === streamingId} />
          ))}
          {thinking && <Shimmer />}
          {queued.map((text, i) => (
            <Queued key={`q${i}`} text={text} />
          ))}
        </StickToBottom>
      )}
      <div class="flex shrink-0 flex-col gap-2 border-t border-border p-2">
        {copyOffer.offered && (
          <button
            type="button"
            class="h-8 w-full rounded-lg border border-border text-[12px] hover:bg-muted"
            onClick={() => void copyOffer.copy()}
          >
            Copy the prompt to paste by hand
          </button>
        )}
        <PromptBox busy={busy} onSend={send} onStop={() => void stop()} />
        <ResetControls reset={reset} disabled={reset.resetting || busy || RUN_STATES.has(state)} />
      </div>
    </section>
  );
}
