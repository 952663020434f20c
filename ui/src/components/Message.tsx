// The conversation's entries: the user's messages, the agent's (Markdown and its steps) and the page's own
// notes, messages queued behind a reply, and the line that shows while the agent thinks.
import type { UIMessage } from "ai";
import { memo } from "preact/compat";
import type { ReplyUsage, ToolStep } from "../transport";
import { AgentMarkdown } from "./AgentMarkdown";
import { ToolStepEntry } from "./ToolStep";

export function messageText(m: UIMessage): string {
  return m.parts.flatMap((p) => (p.type === "text" ? [p.text] : [])).join("");
}

// Whether a text part holds anything (or anything matching `what`), without joining the parts.
export function hasText(m: UIMessage, what?: RegExp): boolean {
  return m.parts.some((p) => p.type === "text" && (what ? what.test(p.text) : p.text !== ""));
}

// The agent's steps in the message, each once, as the transport last gave them.
export function hasSteps(m: UIMessage): boolean {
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
export const Message = memo(function Message({ message, streaming }: { message: UIMessage; streaming: boolean }) {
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

export function Queued({ text }: { text: string }) {
  return (
    <div data-role="queued" class="flex flex-col items-end gap-0.5">
      <div class="max-w-[85%] whitespace-pre-wrap break-words rounded-lg border border-dashed border-border px-3 py-2 text-[13px] text-muted-foreground">
        {text}
      </div>
      <span class="text-[10px] text-muted-foreground">queued — sent when the reply is done</span>
    </div>
  );
}

export function Shimmer() {
  return <div data-testid="thinking" class="velto-shimmer text-[12px]">thinking…</div>;
}
