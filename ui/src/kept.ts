// The conversation the native side kept across restarts, as the chat view's messages: each turn
// the user's words, then the reply's words and steps in the order they came with what it cost,
// then the sentence of a turn that failed; a note of the app as a system note.
import type { UIMessage } from "ai";
import type { Reply } from "./bridge";
import { toolStepOf, usageOf } from "./transport";
import { noteMessage } from "./types";

type Entry = Reply<"get_conversation">["entries"][number];

function reply(entry: Entry, id: string): UIMessage | null {
  const parts: UIMessage["parts"] = [];
  for (const part of entry.parts) {
    if (part.text) parts.push({ type: "text", text: part.text, state: "done" });
    else if (part.step) {
      const step = toolStepOf(part.step);
      if (step) parts.push({ type: "data-tool", id: step.id, data: step } as UIMessage["parts"][number]);
    }
  }
  if (parts.length === 0) return null;
  const usage = entry.usage && typeof entry.usage === "object" ? usageOf(entry.usage as Record<string, unknown>) : null;
  return { id, role: "assistant", metadata: usage ? { usage } : undefined, parts };
}

export function keptMessages(entries: readonly Entry[]): UIMessage[] {
  const out: UIMessage[] = [];
  entries.forEach((entry, i) => {
    if (entry.kind === "note") {
      if (entry.sentence) out.push(noteMessage(`kept-${i}-note`, entry.sentence, true));
      return;
    }
    out.push({ id: `kept-${i}-user`, role: "user", parts: [{ type: "text", text: entry.user }] });
    const agent = reply(entry, `kept-${i}-agent`);
    if (agent) out.push(agent);
    if (entry.outcome === "failed") out.push(noteMessage(`kept-${i}-failed`, entry.sentence || "something went wrong", true));
  });
  return out;
}
