// Turns the native side's chat events into the chat view's reply stream. The pieces of text that
// arrive between two writes go to the chat view as one, at the pace the reply's length allows.
// One instance lives as long as the page; everything runs on the page's event thread.
import type { ChatTransport, UIMessage, UIMessageChunk } from "ai";
import type { Unlisten, VeltoBridge } from "./bridge";
import { oneLine } from "./labels";
import { Pacer, animationFrames, writeInterval, type Frames } from "./pacing";
import type { OutOfBandMessage, Status } from "./types";

export type { OutOfBandMessage };

type Reply = ReadableStreamDefaultController<UIMessageChunk>;

// Statuses after which the agent's turn is over.
const ENDING_STATES = new Set<Status>(["DONE", "IDLE", "PAUSED", "off"]);

export class VeltoChatTransport implements ChatTransport<UIMessage> {
  onOutOfBand: ((message: OutOfBandMessage) => void) | null = null;

  private reply: Reply | null = null;
  private textId = 0;
  private textOpen = false;
  private orphans = "";
  // Text of the open reply not yet handed to the chat view, and how much has been.
  private pending = "";
  private written = 0;
  private readonly pacer: Pacer;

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
    const offStatus = this.bridge.listen("velto-status", ({ state, line }) => {
      if (ENDING_STATES.has(state)) this.end();
      else if (state === "ERROR") this.fail(oneLine(line) || "something went wrong");
    });
    return () => {
      offChunk();
      offStatus();
    };
  }

  async sendMessages({ messages }: Parameters<ChatTransport<UIMessage>["sendMessages"]>[0]) {
    const lastUser = [...messages].reverse().find((m) => m.role === "user");
    const text = lastUser
      ? lastUser.parts.flatMap((p) => (p.type === "text" ? [p.text] : [])).join("\n")
      : "";
    // The abort signal is deliberately not passed on: a queued message stays queued.
    await this.bridge.invoke("send_message", { text });
    let mine: Reply | null = null;
    return new ReadableStream<UIMessageChunk>({
      start: (controller) => {
        mine = controller;
        this.textOpen = false;
        this.written = 0;
        this.reply = controller;
        controller.enqueue({ type: "start" });
        controller.enqueue({ type: "start-step" });
      },
      cancel: () => {
        // The user pressed stop; later chunks collect as orphans, after what had come but was not
        // shown yet. Only this reply is forgotten.
        if (this.reply !== mine) return;
        this.reply = null;
        this.pacer.drop();
        this.orphans += this.pending;
        this.pending = "";
      },
    });
  }

  async reconnectToStream(): Promise<ReadableStream<UIMessageChunk> | null> {
    return null;
  }

  private push(text: string) {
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
    if (!reply) return;
    if (this.textOpen) {
      reply.enqueue({ type: "text-end", id: `t${this.textId}` });
      this.textOpen = false;
    }
    reply.enqueue({ type: "finish-step" });
    reply.enqueue({ type: "finish", finishReason: "stop" });
    this.reply = null;
    reply.close();
  }

  private fail(text: string) {
    this.pacer.flush();
    this.flushOrphans();
    const reply = this.reply;
    this.reply = null;
    if (!reply) {
      this.onOutOfBand?.({ text, system: true });
      return;
    }
    this.textOpen = false;
    reply.enqueue({ type: "error", errorText: text });
    reply.enqueue({ type: "finish" });
    reply.close();
  }

  private flushOrphans() {
    if (!this.orphans) return;
    const text = this.orphans;
    this.orphans = "";
    this.onOutOfBand?.({ text, system: false });
  }
}
