// The conversation's entries: the user's messages, the agent's (as Markdown) and the page's own
// notes, messages queued behind a reply, and the line that shows while the agent thinks.
import type { UIMessage } from "ai";
import { memo } from "preact/compat";
import { AgentMarkdown } from "./AgentMarkdown";

export function messageText(m: UIMessage): string {
  return m.parts.flatMap((p) => (p.type === "text" ? [p.text] : [])).join("");
}

// Whether a text part holds anything (or anything matching `what`), without joining the parts.
export function hasText(m: UIMessage, what?: RegExp): boolean {
  return m.parts.some((p) => p.type === "text" && (what ? what.test(p.text) : p.text !== ""));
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
  return (
    <div data-role="agent" class="break-words text-[13px]">
      <AgentMarkdown text={text} streaming={streaming} />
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
