import type { UIMessageChunk } from "ai";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FRAME_WAIT_MS, animationFrames } from "../../src/pacing";
import { VeltoChatTransport } from "../../src/transport";
import { Bus } from "./bus";

// Animation frames that come only when the test says: a minimised window's never do.
let frames: Map<number, () => void>;
let nextFrame = 0;
const runFrames = () => {
  const due = [...frames.values()];
  frames.clear();
  for (const f of due) f();
};

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
  frames = new Map();
  vi.stubGlobal("requestAnimationFrame", (f: () => void) => {
    nextFrame += 1;
    frames.set(nextFrame, f);
    return nextFrame;
  });
  vi.stubGlobal("cancelAnimationFrame", (id: number) => void frames.delete(id));
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("the page's write pacing", () => {
  const cases: Array<{ name: string; frameAt: number | null; cancelAt?: number; ranAt: number | null }> = [
    { name: "runs in the first frame once its wait is over", frameAt: 120, ranAt: 120 },
    { name: "never before its wait, however early a frame comes", frameAt: 50, ranAt: 100 + FRAME_WAIT_MS },
    { name: "goes without a frame when none comes (a minimised window)", frameAt: null, ranAt: 100 + FRAME_WAIT_MS },
    { name: "runs not at all once cancelled", frameAt: 120, cancelAt: 110, ranAt: null },
  ];
  it.each(cases)("$name", async ({ frameAt, cancelAt, ranAt }) => {
    const ran: number[] = [];
    const cancel = animationFrames.after(100, () => ran.push(performance.now()));
    const start = performance.now();
    for (let t = 1; t <= 1000; t++) {
      await vi.advanceTimersByTimeAsync(1);
      if (t === cancelAt) cancel();
      if (t === frameAt) runFrames();
    }
    runFrames();
    expect(ran.map((at) => at - start)).toEqual(ranAt === null ? [] : [ranAt]);
  });
});

describe("a reply in a window that shows no frames", () => {
  it("still hands every piece of text to the chat view while the turn goes on", async () => {
    const bus = new Bus();
    const transport = new VeltoChatTransport(bus);
    transport.start();
    const stream = await transport.sendMessages({
      trigger: "submit-message",
      chatId: "c",
      messageId: undefined,
      abortSignal: undefined,
      messages: [{ id: "u", role: "user", parts: [{ type: "text", text: "hi" }] }],
    });
    const got: UIMessageChunk[] = [];
    void (async () => {
      const reader = stream.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) return;
        got.push(value);
      }
    })();
    const shown = () => got.flatMap((c) => (c.type === "text-delta" ? [c.delta] : [])).join("");
    bus.emit("velto-chat-chunk", { text: "Hello " });
    await vi.advanceTimersByTimeAsync(FRAME_WAIT_MS);
    expect(shown()).toBe("Hello ");
    bus.emit("velto-chat-chunk", { text: "from " });
    await vi.advanceTimersByTimeAsync(50);
    bus.emit("velto-chat-chunk", { text: "the agent" });
    await vi.advanceTimersByTimeAsync(100 + FRAME_WAIT_MS);
    expect(shown()).toBe("Hello from the agent");
    expect(frames.size).toBe(0);
  });
});
