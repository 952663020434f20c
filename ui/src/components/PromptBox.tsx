import { ArrowUp, Square } from "lucide-preact";
import { useState } from "preact/hooks";

// Enter sends, or queues the text while a reply is on its way.
export function PromptBox({ busy, onSend, onStop }: { busy: boolean; onSend: (text: string) => void; onStop: () => void }) {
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
