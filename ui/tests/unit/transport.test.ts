import type { UIMessage, UIMessageChunk } from "ai";
import { describe, expect, it } from "vitest";
import type { CommandName, EventName, Reply } from "../../src/bridge";
import type { Frames } from "../../src/pacing";
import { decode } from "../../src/decode";
import { SCHEMA } from "../../src/generated/contract";
import { VeltoChatTransport, type OutOfBandMessage } from "../../src/transport";
import { Bus } from "./bus";

// A clock that moves only when the test says; a frame runs every write that is due by then.
class Clock implements Frames {
  time = 0;
  waiting: Array<{ due: number; run: () => void }> = [];
  now = () => this.time;
  after(ms: number, run: () => void) {
    const entry = { due: this.time + ms, run };
    this.waiting.push(entry);
    return () => void (this.waiting = this.waiting.filter((w) => w !== entry));
  }
  advance(ms: number) {
    this.time += ms;
    const due = this.waiting.filter((w) => w.due <= this.time);
    this.waiting = this.waiting.filter((w) => w.due > this.time);
    for (const w of due) w.run();
  }
}

type Step =
  | { chunk: string }
  | { wait: number }
  | { status: string; line?: string }
  | { send: string }
  | { cancel: true }
  | { event: string; payload: Record<string, unknown> };

// A payload as the real bridge hands it on: read as the contract declares it.
const asBridged = (event: EventName, raw: Record<string, unknown>) =>
  decode<Record<string, unknown>>(SCHEMA, SCHEMA.payloads[event], raw) ?? {};

const userMessage = (text: string): UIMessage => ({ id: "u", role: "user", parts: [{ type: "text", text }] });

// Runs the steps and returns every reply's chunks and every out-of-band message, in order.
async function run(steps: Step[]) {
  const bus = new Bus();
  const clock = new Clock();
  const transport = new VeltoChatTransport(bus, clock);
  const oob: OutOfBandMessage[] = [];
  transport.onOutOfBand = (m) => oob.push(m);
  const stop = transport.start();
  const replies: UIMessageChunk[][] = [];
  const reading: Promise<void>[] = [];
  let reader: ReadableStreamDefaultReader<UIMessageChunk> | null = null;
  for (const step of steps) {
    if ("send" in step) {
      const stream = await transport.sendMessages({
        trigger: "submit-message",
        chatId: "c",
        messageId: undefined,
        messages: [userMessage(step.send)],
        abortSignal: undefined,
      });
      const chunks: UIMessageChunk[] = [];
      replies.push(chunks);
      const r = stream.getReader();
      reader = r;
      reading.push(
        (async () => {
          for (;;) {
            const { done, value } = await r.read().catch(() => ({ done: true, value: undefined }));
            if (done) return;
            chunks.push(value!);
          }
        })(),
      );
    } else if ("cancel" in step) {
      await reader!.cancel();
    } else if ("wait" in step) {
      clock.advance(step.wait);
    } else if ("event" in step) {
      bus.emit(step.event, step.payload);
    } else if ("chunk" in step) {
      bus.emit("velto-chat-chunk", { text: step.chunk });
    } else {
      bus.emit("velto-status", { state: step.status, line: step.line ?? "" });
    }
    // Let the reader take what is queued, as the chat view would between events.
    await new Promise((r) => setTimeout(r, 0));
  }
  stop();
  await Promise.race([Promise.all(reading), new Promise((r) => setTimeout(r, 50))]);
  return { replies, oob, bus, clock };
}

// Every chunk of a reply, once it has ended.
async function readAll(stream: ReadableStream<UIMessageChunk>) {
  const got: UIMessageChunk[] = [];
  const reader = stream.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return got;
    got.push(value);
  }
}
const textOf = (chunks: UIMessageChunk[]) => chunks.flatMap((c) => (c.type === "text-delta" ? [c.delta] : [])).join("");

const open = [{ type: "start" }, { type: "start-step" }];
const close = [{ type: "finish-step" }, { type: "finish", finishReason: "stop" }];

describe("the chat transport", () => {
  const cases: Array<{ name: string; steps: Step[]; replies: unknown[][]; oob?: OutOfBandMessage[] }> = [
    {
      name: "streams chunks as one text part, the pieces of each frame as one, and ends it on DONE at once",
      steps: [{ send: "hi" }, { chunk: "Hel" }, { chunk: "lo" }, { wait: 0 }, { chunk: " wor" }, { chunk: "ld" }, { status: "DONE" }],
      replies: [
        [
          ...open,
          { type: "text-start", id: "t1" },
          { type: "text-delta", id: "t1", delta: "Hello" },
          { type: "text-delta", id: "t1", delta: " world" },
          { type: "text-end", id: "t1" },
          ...close,
        ],
      ],
    },
    {
      name: "writes at most every 100 ms, and further apart as the reply grows",
      steps: [
        { send: "x" },
        { chunk: "a" },
        { wait: 0 },
        { chunk: "b" },
        { wait: 99 },
        { chunk: "c" },
        { wait: 1 },
        { chunk: "d".repeat(32 * 1024) },
        { wait: 100 },
        { chunk: "e" },
        // 32 KB written: the next write waits 200 ms.
        { wait: 199 },
        { chunk: "f" },
        { wait: 1 },
        { status: "DONE" },
      ],
      replies: [
        [
          ...open,
          { type: "text-start", id: "t1" },
          { type: "text-delta", id: "t1", delta: "a" },
          { type: "text-delta", id: "t1", delta: "bc" },
          { type: "text-delta", id: "t1", delta: "d".repeat(32 * 1024) },
          { type: "text-delta", id: "t1", delta: "ef" },
          { type: "text-end", id: "t1" },
          ...close,
        ],
      ],
    },
    ...["IDLE", "PAUSED", "off"].map((state) => ({
      name: `ends the reply on ${state}`,
      steps: [{ send: "x" }, { chunk: "a" }, { status: state }] as Step[],
      replies: [[...open, { type: "text-start", id: "t1" }, { type: "text-delta", id: "t1", delta: "a" }, { type: "text-end", id: "t1" }, ...close]],
    })),
    {
      name: "keeps the reply open through WORKING, THINKING, DELIVERING, NEEDS-YOU and UPDATING",
      steps: [
        { send: "x" },
        { chunk: "a" },
        { wait: 0 },
        { status: "WORKING", line: "working: read" },
        { status: "THINKING" },
        { status: "DELIVERING" },
        { status: "NEEDS-YOU" },
        { status: "UPDATING" },
        { chunk: "b" },
        { status: "DONE" },
      ],
      replies: [
        [
          ...open,
          { type: "text-start", id: "t1" },
          { type: "text-delta", id: "t1", delta: "a" },
          { type: "text-delta", id: "t1", delta: "b" },
          { type: "text-end", id: "t1" },
          ...close,
        ],
      ],
    },
    {
      name: "gives a reply without chunks no text part",
      steps: [{ send: "x" }, { status: "IDLE" }],
      replies: [[...open, ...close]],
    },
    {
      name: "ignores empty chunks",
      steps: [{ send: "x" }, { chunk: "" }, { status: "DONE" }],
      replies: [[...open, ...close]],
    },
    {
      name: "numbers text parts across replies",
      steps: [{ send: "1" }, { chunk: "a" }, { status: "DONE" }, { send: "2" }, { chunk: "b" }, { status: "DONE" }],
      replies: [
        [...open, { type: "text-start", id: "t1" }, { type: "text-delta", id: "t1", delta: "a" }, { type: "text-end", id: "t1" }, ...close],
        [...open, { type: "text-start", id: "t2" }, { type: "text-delta", id: "t2", delta: "b" }, { type: "text-end", id: "t2" }, ...close],
      ],
    },
    {
      name: "fails the open reply on ERROR with its line",
      steps: [{ send: "x" }, { chunk: "a" }, { status: "ERROR", line: "agent crashed" }],
      replies: [[...open, { type: "text-start", id: "t1" }, { type: "text-delta", id: "t1", delta: "a" }, { type: "error", errorText: "agent crashed" }, { type: "finish" }]],
      oob: [],
    },
    {
      name: "fails with the ERROR line as one clean line: trailing new lines gone, inner ones spaces",
      steps: [{ send: "x" }, { status: "ERROR", line: "the model refused the request\n)\n\n" }],
      replies: [[...open, { type: "error", errorText: "the model refused the request )" }, { type: "finish" }]],
    },
    {
      name: "turns an ERROR line of only white space into the stock text, outside a reply too",
      steps: [{ status: "ERROR", line: " \n " }],
      replies: [],
      oob: [{ text: "something went wrong", system: true }],
    },
    {
      name: "fails with a stock text when the ERROR line is empty",
      steps: [{ send: "x" }, { status: "ERROR" }],
      replies: [[...open, { type: "error", errorText: "something went wrong" }, { type: "finish" }]],
    },
    {
      name: "turns an ERROR outside a reply into a system note",
      steps: [{ status: "ERROR", line: "no agent" }],
      replies: [],
      oob: [{ text: "no agent", system: true }],
    },
    {
      name: "collects chunks without a reply and hands them over as one agent message at the end",
      steps: [{ chunk: "on my " }, { chunk: "own" }, { status: "WORKING" }, { status: "IDLE" }],
      replies: [],
      oob: [{ text: "on my own", system: false }],
    },
    {
      name: "hands orphans over before the error note",
      steps: [{ chunk: "half" }, { status: "ERROR", line: "boom" }],
      replies: [],
      oob: [
        { text: "half", system: false },
        { text: "boom", system: true },
      ],
    },
    {
      name: "keeps text that was not shown before Stop, ahead of what comes after, and drops the stopped turn's own",
      steps: [
        { send: "x" }, { chunk: "a" }, { wait: 0 }, { chunk: "b" }, { cancel: true }, { wait: 500 }, { chunk: "late" },
        { status: "DONE" },
      ],
      replies: [[...open, { type: "text-start", id: "t1" }, { type: "text-delta", id: "t1", delta: "a" }]],
      oob: [{ text: "b", system: false }],
    },
    {
      name: "drops what a stopped turn still sends, its steps too, until the turn ends",
      steps: [
        { send: "x" },
        { chunk: "a" },
        { wait: 0 },
        { cancel: true },
        { chunk: "late" },
        { event: "velto-chat-tool", payload: { id: "c1", title: "late step" } },
        { status: "IDLE", line: "stopped" },
        { chunk: "own" },
        { status: "IDLE" },
      ],
      replies: [[...open, { type: "text-start", id: "t1" }, { type: "text-delta", id: "t1", delta: "a" }]],
      oob: [{ text: "own", system: false }],
    },
    {
      name: "keeps the words on either side of a step apart, the step between them, updated in place",
      steps: [
        { send: "x" },
        { chunk: "I'll create hello.txt now." },
        { event: "velto-chat-tool", payload: { id: "c1", title: "Write hello.txt", kind: "edit", status: "pending" } },
        { event: "velto-chat-tool", payload: { id: "c1", title: "Write hello.txt", kind: "edit", status: "completed", detail: "hello.txt\n+hi", detail_kind: "diff" } },
        { chunk: "Done." },
        { status: "IDLE" },
      ],
      replies: [
        [
          ...open,
          { type: "text-start", id: "t1" },
          { type: "text-delta", id: "t1", delta: "I'll create hello.txt now." },
          { type: "text-end", id: "t1" },
          { type: "data-tool", id: "c1", data: { id: "c1", title: "Write hello.txt", kind: "edit", status: "pending", detail: "", detailKind: "" } },
          { type: "data-tool", id: "c1", data: { id: "c1", title: "Write hello.txt", kind: "edit", status: "completed", detail: "hello.txt\n+hi", detailKind: "diff" } },
          { type: "text-start", id: "t2" },
          { type: "text-delta", id: "t2", delta: "Done." },
          { type: "text-end", id: "t2" },
          ...close,
        ],
      ],
    },
    {
      name: "reads a step as the bridge hands it, with safe defaults, and takes none without an id",
      steps: [
        { send: "x" },
        { event: "velto-chat-tool", payload: asBridged("velto-chat-tool", { title: "no id" }) },
        {
          event: "velto-chat-tool",
          payload: asBridged("velto-chat-tool", { id: "c2", title: { html: "<b>" }, kind: 7, status: null, detail_kind: "<script>" }),
        },
        { event: "velto-chat-tool", payload: asBridged("velto-chat-tool", { id: "c3", title: "two\nlines  " }) },
        { status: "IDLE" },
      ],
      replies: [
        [
          ...open,
          { type: "data-tool", id: "c2", data: { id: "c2", title: "working", kind: "other", status: "pending", detail: "", detailKind: "" } },
          { type: "data-tool", id: "c3", data: { id: "c3", title: "two lines", kind: "other", status: "pending", detail: "", detailKind: "" } },
          ...close,
        ],
      ],
    },
    {
      name: "gives the reply its usage when the agent names cents or tokens, and nothing else",
      steps: [
        { send: "x" },
        { event: "velto-chat-usage", payload: { tokens: 27 } },
        { event: "velto-chat-usage", payload: { tokens: -1, cents: "a lot" } },
        { event: "velto-chat-usage", payload: { cents: 1.25, tokens: 10 } },
        { status: "IDLE" },
      ],
      replies: [
        [
          ...open,
          { type: "message-metadata", messageMetadata: { usage: { tokens: 27 } } },
          { type: "message-metadata", messageMetadata: { usage: { cents: 1.25, tokens: 10 } } },
          ...close,
        ],
      ],
    },
    {
      name: "flushes orphans that arrived before the send when the reply ends",
      steps: [{ chunk: "early" }, { send: "x" }, { chunk: "b" }, { status: "DONE" }],
      replies: [[...open, { type: "text-start", id: "t1" }, { type: "text-delta", id: "t1", delta: "b" }, { type: "text-end", id: "t1" }, ...close]],
      oob: [{ text: "early", system: false }],
    },
  ];

  it.each(cases)("$name", async ({ steps, replies, oob }) => {
    const result = await run(steps);
    expect(result.replies).toEqual(replies);
    if (oob) expect(result.oob).toEqual(oob);
  });

  it.each([
    { end: "DONE", steps: [{ send: "x" }, { chunk: "a" }, { status: "DONE" }] as Step[] },
    { end: "ERROR", steps: [{ send: "x" }, { chunk: "a" }, { status: "ERROR", line: "boom" }] as Step[] },
    { end: "stop", steps: [{ send: "x" }, { chunk: "a" }, { cancel: true }, { chunk: "late" }] as Step[] },
  ])("leaves nothing waiting for a frame once a reply ends by $end", async ({ steps }) => {
    const { clock } = await run(steps);
    expect(clock.waiting).toEqual([]);
  });

  it("sends the last user message's text parts joined by new lines", async () => {
    const bus = new Bus();
    const transport = new VeltoChatTransport(bus);
    await transport.sendMessages({
      trigger: "submit-message",
      chatId: "c",
      messageId: undefined,
      abortSignal: undefined,
      messages: [
        userMessage("old"),
        { id: "u2", role: "user", parts: [{ type: "text", text: "one" }, { type: "text", text: "two" }] },
        { id: "a", role: "assistant", parts: [{ type: "text", text: "reply" }] },
      ],
    });
    expect(bus.calls).toEqual([["send_message", { text: "one\ntwo" }]]);
  });

  it("tells the native side to stop the turn, and sends the next message only once that turn has ended", async () => {
    const bus = new Bus();
    const transport = new VeltoChatTransport(bus, new Clock());
    transport.start();
    const first = await transport.sendMessages({
      trigger: "submit-message", chatId: "c", messageId: undefined, abortSignal: undefined, messages: [userMessage("one")],
    });
    await first.getReader().cancel();
    expect(bus.calls.map(([n]) => n)).toEqual(["send_message", "stop_chat_turn"]);
    let sent = false;
    const second = transport
      .sendMessages({ trigger: "submit-message", chatId: "c", messageId: undefined, abortSignal: undefined, messages: [userMessage("two")] })
      .then((s) => ((sent = true), s));
    await new Promise((r) => setTimeout(r, 10));
    expect(sent).toBe(false);
    // The stopped turn's end is not the new reply's end.
    bus.emit("velto-status", { state: "IDLE", line: "stopped" });
    const reader = (await second).getReader();
    expect(bus.calls).toEqual([["send_message", { text: "one" }], ["stop_chat_turn", undefined], ["send_message", { text: "two" }]]);
    bus.emit("velto-chat-chunk", { text: "fresh" });
    bus.emit("velto-status", { state: "IDLE" });
    const got: UIMessageChunk[] = [];
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      got.push(value);
    }
    expect(got).toEqual([...open, { type: "text-start", id: "t1" }, { type: "text-delta", id: "t1", delta: "fresh" }, { type: "text-end", id: "t1" }, ...close]);
  });

  it("keeps the first words of a reply that come while send_message is still answering", async () => {
    const bus = new Bus();
    // The loop wakes at once: its first chunk is out before the call comes back.
    bus.invoke = async <K extends CommandName>(name: K, args?: unknown): Promise<Reply<K>> => {
      bus.calls.push([name, args]);
      if (name === "send_message") bus.emit("velto-chat-chunk", { text: "Hello " });
      return { ok: true } as Reply<K>;
    };
    const transport = new VeltoChatTransport(bus, new Clock());
    const oob: OutOfBandMessage[] = [];
    transport.onOutOfBand = (m) => oob.push(m);
    transport.start();
    const stream = await transport.sendMessages({
      trigger: "submit-message", chatId: "c", messageId: undefined, abortSignal: undefined, messages: [userMessage("hi")],
    });
    bus.emit("velto-chat-chunk", { text: "there" });
    bus.emit("velto-status", { state: "IDLE" });
    expect(textOf(await readAll(stream))).toBe("Hello there");
    expect(oob).toEqual([]);
  });

  it("keeps words that came while a message failed to go out of the next reply", async () => {
    const bus = new Bus();
    const answer = bus.invoke.bind(bus);
    bus.invoke = async <K extends CommandName>(name: K, args?: unknown): Promise<Reply<K>> => {
      if (name !== "send_message") return answer(name, args);
      bus.invoke = answer;
      bus.emit("velto-chat-chunk", { text: "stray " });
      throw new Error("the native side is gone");
    };
    const transport = new VeltoChatTransport(bus, new Clock());
    const oob: OutOfBandMessage[] = [];
    transport.onOutOfBand = (m) => oob.push(m);
    transport.start();
    const send = () =>
      transport.sendMessages({
        trigger: "submit-message", chatId: "c", messageId: undefined, abortSignal: undefined, messages: [userMessage("hi")],
      });
    await expect(send()).rejects.toThrow("the native side is gone");
    const stream = await send();
    bus.emit("velto-chat-chunk", { text: "fresh" });
    bus.emit("velto-status", { state: "IDLE" });
    expect(textOf(await readAll(stream))).toBe("fresh");
    expect(oob).toEqual([{ text: "stray ", system: false }]);
  });

  it("a message the native side refuses fails the send with its sentence, and the next one is answered", async () => {
    const bus = new Bus();
    const answer = bus.invoke.bind(bus);
    bus.invoke = async <K extends CommandName>(name: K, args?: unknown): Promise<Reply<K>> => {
      if (name !== "send_message") return answer(name, args);
      bus.invoke = answer;
      return { ok: false, error: "there is nothing to send: the message is empty" } as Reply<K>;
    };
    const transport = new VeltoChatTransport(bus, new Clock());
    transport.start();
    const send = () =>
      transport.sendMessages({
        trigger: "submit-message", chatId: "c", messageId: undefined, abortSignal: undefined, messages: [userMessage("hi")],
      });
    await expect(send()).rejects.toThrow("there is nothing to send: the message is empty");
    const stream = await send();
    bus.emit("velto-chat-chunk", { text: "answered" });
    bus.emit("velto-status", { state: "IDLE" });
    expect(textOf(await readAll(stream))).toBe("answered");
  });

  it("answers a reconnect with no stream", async () => {
    expect(await new VeltoChatTransport(new Bus()).reconnectToStream()).toBeNull();
  });

  it("stops listening when its unsubscribe runs", async () => {
    const bus = new Bus();
    const transport = new VeltoChatTransport(bus);
    const oob: OutOfBandMessage[] = [];
    transport.onOutOfBand = (m) => oob.push(m);
    transport.start()();
    bus.emit("velto-chat-chunk", { text: "a" });
    bus.emit("velto-status", { state: "ERROR", line: "x" });
    expect(oob).toEqual([]);
  });
});
