// Turns the native side's chat events into the chat view's reply stream. The pieces of text that
// arrive between two writes go to the chat view as one, at the pace the reply's length allows.
// One instance lives as long as the page; everything runs on the page's event thread.
import type { ChatTransport, UIMessage, UIMessageChunk } from "ai";
import type { Payload, Unlisten, VeltoBridge } from "./bridge";
import { oneLine } from "./labels";
import { Pacer, animationFrames, writeInterval, type Frames } from "./pacing";
import type { OutOfBandMessage, Status } from "./types";

export type { OutOfBandMessage };

type Reply = ReadableStreamDefaultController<UIMessageChunk>;

// Statuses after which the agent's turn is over.
const ENDING_STATES = new Set<Status>(["DONE", "IDLE", "PAUSED", "off"]);

// How long a message sent right after Stop waits for the stopped turn to end: the agent has a
// short grace to end it by itself before it is ended, and a turn that was never under way ends
// nothing.
export const STOPPED_TURN_WAIT_MS = 8000;

// One of the agent's steps (a tool call) as the conversation shows it. Anything the native side
// sends is read as text; unknown kinds and statuses keep their safe defaults.
export interface ToolStep {
  id: string;
  title: string;
  kind: string;
  status: string;
  detail: string;
  detailKind: "diff" | "output" | "";
}

// The figures of a finished reply, shown under it when the agent names them.
export interface ReplyUsage {
  cents?: number;
  tokens?: number;
}

export function toolStepOf(p: Payload<"velto-chat-tool">): ToolStep | null {
  if (!p.id) return null;
  const detailKind = p.detail_kind;
  return {
    id: p.id,
    title: oneLine(p.title) || "working",
    kind: p.kind || "other",
    status: p.status || "pending",
    detail: p.detail ?? "",
    detailKind: detailKind === "diff" || detailKind === "output" ? detailKind : "",
  };
}

export function usageOf(p: { cents?: unknown; tokens?: unknown }): ReplyUsage | null {
  const usage: ReplyUsage = {};
  if (typeof p.cents === "number" && Number.isFinite(p.cents) && p.cents > 0) usage.cents = p.cents;
  if (typeof p.tokens === "number" && Number.isSafeInteger(p.tokens) && p.tokens >= 0) usage.tokens = p.tokens;
  return usage.cents === undefined && usage.tokens === undefined ? null : usage;
}

export class VeltoChatTransport implements ChatTransport<UIMessage> {
  onOutOfBand: ((message: OutOfBandMessage) => void) | null = null;

  private reply: Reply | null = null;
  private textId = 0;
  private textOpen = false;
  private orphans = "";
  // The app's own lines that came while a reply was open: shown after it.
  private notes: string[] = [];
  // Text of the open reply not yet handed to the chat view, and how much has been.
  private pending = "";
  private written = 0;
  private readonly pacer: Pacer;
  // Set from Stop until the stopped turn ends: what it still sends is dropped, and the next
  // message waits for its end.
  private stopped: { done: Promise<void>; end: () => void } | null = null;

  constructor(
    private readonly bridge: Pick<VeltoBridge, "invoke" | "listen">,
    frames: Frames = animationFrames,
  ) {
    this.pacer = new Pacer(frames, () => this.write());
  }

  // Subscribes to the chunk and status events; returns the unsubscribe.
  start(): Unlisten {
    const offChunk = this.bridge.listen("velto-chat-chunk", ({ text }) => {
      if (text) this.push(text);
    });
    const offTool = this.bridge.listen("velto-chat-tool", (p) => {
      const step = toolStepOf(p);
      if (step) this.step(step);
    });
    const offUsage = this.bridge.listen("velto-chat-usage", (p) => {
      const usage = usageOf(p);
      if (usage && this.reply) this.reply.enqueue({ type: "message-metadata", messageMetadata: { usage } });
    });
    const offNote = this.bridge.listen("velto-chat-note", ({ text }) => {
      if (!text) return;
      this.notes.push(text);
      if (!this.reply) this.flushNotes();
    });
    const offStatus = this.bridge.listen("velto-status", ({ state, line }) => {
      if (ENDING_STATES.has(state) || state === "ERROR") this.stopped?.end();
      if (ENDING_STATES.has(state)) this.end();
      else if (state === "ERROR") this.fail(oneLine(line) || "something went wrong");
    });
    return () => {
      offChunk();
      offTool();
      offUsage();
      offNote();
      offStatus();
      this.stopped?.end();
    };
  }

  async sendMessages({ messages }: Parameters<ChatTransport<UIMessage>["sendMessages"]>[0]) {
    const lastUser = [...messages].reverse().find((m) => m.role === "user");
    const text = lastUser
      ? lastUser.parts.flatMap((p) => (p.type === "text" ? [p.text] : [])).join("\n")
      : "";
    // A stopped turn ends first, so that its end does not end this reply.
    if (this.stopped) await this.stopped.done;
    let mine: Reply | null = null;
    // The reply is open before the message goes: a loop that answers at once sends its first words
    // while the call is still coming back, and they belong to this reply.
    const stream = new ReadableStream<UIMessageChunk>({
      start: (controller) => {
        mine = controller;
        this.textOpen = false;
        this.written = 0;
        this.reply = controller;
        controller.enqueue({ type: "start" });
        controller.enqueue({ type: "start-step" });
      },
      cancel: () => {
        // The user pressed Stop: the agent is told to end its turn, and what the turn still sends
        // is dropped. What had come but was not shown yet is kept, ahead of the next message.
        // Only this reply is forgotten.
        if (this.reply !== mine) return;
        this.letGo();
        this.stopTurn();
      },
    });
    try {
      // The abort signal is deliberately not passed on: a queued message stays queued.
      const sent = await this.bridge.invoke("send_message", { text });
      if (!sent.ok) throw new Error(sent.error);
    } catch (e) {
      if (this.reply === mine) this.letGo();
      throw e;
    }
    return stream;
  }

  async reconnectToStream(): Promise<ReadableStream<UIMessageChunk> | null> {
    return null;
  }

  // The open reply takes no more text; what came for it but was not written yet is kept as
  // words outside any reply.
  private letGo() {
    this.reply = null;
    this.pacer.drop();
    this.orphans += this.pending;
    this.pending = "";
  }

  private stopTurn() {
    if (!this.stopped) {
      let end = () => {};
      const done = new Promise<void>((resolve) => {
        const timer = setTimeout(() => end(), STOPPED_TURN_WAIT_MS);
        end = () => {
          clearTimeout(timer);
          if (this.stopped?.done === done) this.stopped = null;
          resolve();
        };
      });
      this.stopped = { done, end: () => end() };
    }
    this.bridge.invoke("stop_chat_turn").catch(() => {
      // A native side that cannot stop the turn: its end still comes with the turn's status.
    });
  }

  // A tool call's entry, new or changed, between the parts of the reply's text: the text before
  // it is written and ends, so the words after it start a part of their own.
  private step(step: ToolStep) {
    const reply = this.reply;
    if (!reply) return;
    this.pacer.flush();
    this.closeText(reply);
    reply.enqueue({ type: "data-tool", id: step.id, data: step });
  }

  private closeText(reply: Reply) {
    if (!this.textOpen) return;
    reply.enqueue({ type: "text-end", id: `t${this.textId}` });
    this.textOpen = false;
  }

  private push(text: string) {
    if (this.stopped) return;
    if (!this.reply) {
      this.orphans += text;
      return;
    }
    this.pending += text;
    this.pacer.request(writeInterval(this.written));
  }

  // Hands the text that came since the last write to the chat view as one piece.
  private write() {
    const reply = this.reply;
    if (!reply || !this.pending) return;
    if (!this.textOpen) {
      this.textId += 1;
      this.textOpen = true;
      reply.enqueue({ type: "text-start", id: `t${this.textId}` });
    }
    reply.enqueue({ type: "text-delta", id: `t${this.textId}`, delta: this.pending });
    this.written += this.pending.length;
    this.pending = "";
  }

  private end() {
    this.pacer.flush();
    this.flushOrphans();
    const reply = this.reply;
    if (!reply) {
      this.flushNotes();
      return;
    }
    this.closeText(reply);
    reply.enqueue({ type: "finish-step" });
    reply.enqueue({ type: "finish", finishReason: "stop" });
    this.reply = null;
    reply.close();
    this.flushNotes();
  }

  private fail(text: string) {
    this.pacer.flush();
    this.flushOrphans();
    const reply = this.reply;
    this.reply = null;
    if (!reply) {
      this.onOutOfBand?.({ text, system: true });
      this.flushNotes();
      return;
    }
    this.textOpen = false;
    reply.enqueue({ type: "error", errorText: text });
    reply.enqueue({ type: "finish" });
    reply.close();
    this.flushNotes();
  }

  // After the chat view has taken the reply's last chunks, so the notes come after it.
  private flushNotes() {
    if (this.notes.length === 0) return;
    const notes = this.notes;
    this.notes = [];
    setTimeout(() => {
      for (const text of notes) this.onOutOfBand?.({ text, system: true });
    }, 0);
  }

  private flushOrphans() {
    if (!this.orphans) return;
    const text = this.orphans;
    this.orphans = "";
    this.onOutOfBand?.({ text, system: false });
  }
}
