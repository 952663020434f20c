// The page side of the page benchmark, loaded before the page's own scripts (after the stub
// bridge). It drives the conversation the way a user and the native side would, streams the reply
// on a fixed timetable and watches the page's frames and DOM writes. Plain script: the same code
// runs in Chromium and in WebKitGTK.
(() => {
  const nativeFrame = window.requestAnimationFrame.bind(window);
  const rec = { on: false, frames: new Set(), writeFrames: new Set(), writes: 0, watch: null, doneAt: 0 };
  // Set while the page's frame callbacks and that frame's rendering run; a write then shows in
  // that frame. Cleared by the first task after it.
  let frame = null;
  const clear = new MessageChannel();
  clear.port1.onmessage = () => (frame = null);
  window.requestAnimationFrame = (callback) =>
    nativeFrame((ts) => {
      if (rec.on) rec.frames.add(ts);
      if (frame === null) clear.port2.postMessage(null);
      frame = ts;
      callback(ts);
    });
  // A write outside a frame shows in the next one.
  let probe = false;
  new MutationObserver(() => {
    if (!rec.on) return;
    rec.writes += 1;
    if (rec.watch && rec.watch()) {
      rec.doneAt = performance.now();
      rec.watch = null;
    }
    if (frame !== null) {
      rec.writeFrames.add(frame);
      return;
    }
    if (probe) return;
    probe = true;
    nativeFrame((ts) => {
      probe = false;
      rec.frames.add(ts);
      rec.writeFrames.add(ts);
    });
  }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  async function until(what, test, timeout = 20000) {
    const end = performance.now() + timeout;
    while (!test()) {
      if (performance.now() > end) throw new Error(`the page never showed ${what}`);
      await sleep(10);
    }
  }
  const button = (name) => document.querySelector(`button[aria-label="${name}"]`);
  async function say(text) {
    const box = document.querySelector("textarea");
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(box, text);
    box.dispatchEvent(new Event("input", { bubbles: true }));
    await sleep(50);
    button("Send").click();
    await until("the Stop button", () => button("Stop") !== null);
  }
  const emit = (event, payload) => window.__stub.emit(event, payload);

  // The conversation with a first short reply done (so the Markdown stack is loaded, as in a
  // running app) and a second message sent, its reply about to stream.
  async function prepare() {
    await until("the conversation", () => document.querySelector("main > section[data-screen=conversation]"));
    await say("hello");
    emit("velto-chat-chunk", { text: "Hello." });
    emit("velto-status", { state: "IDLE", line: "turn done", severity: "ok" });
    await until("the first reply", () => document.querySelector("[data-role=agent] .velto-markdown p") && button("Send"));
    await say("tidy the newsletter");
    return true;
  }

  // Chunk i is due at i × every ms; a timer that fires late sends every chunk due by then, as
  // events queued by the native side would arrive. Resolves once the finished reply is on the page.
  async function stream({ chunks, every, sentinel, deadline, idle = false }) {
    Object.assign(rec, { on: true, frames: new Set(), writeFrames: new Set(), writes: 0, watch: null, doneAt: 0 });
    const t0 = performance.now();
    let sent = 0;
    let lateMax = 0;
    let lateOver100 = 0;
    let late = 0;
    await new Promise((resolve) => {
      const tick = () => {
        const now = performance.now();
        late = now - (t0 + sent * every);
        lateMax = Math.max(lateMax, late);
        if (late > 100) lateOver100 += 1;
        while (sent < chunks.length && t0 + sent * every <= now) {
          if (!idle) emit("velto-chat-chunk", { text: chunks[sent] });
          sent += 1;
        }
        if (sent < chunks.length && now - t0 < deadline) setTimeout(tick, Math.max(0, t0 + sent * every - performance.now()));
        else resolve();
      };
      tick();
    });
    const lastChunk = performance.now();
    const result = {
      sent,
      chunks: chunks.length,
      streamMs: lastChunk - t0,
      lastLateMs: late,
      stallMs: lateMax,
      stallsOver100: lateOver100,
    };
    if (idle) {
      rec.on = false;
      return result;
    }
    let textAt = 0;
    let sendAt = 0;
    const rendered = () => {
      const agents = document.querySelectorAll("[data-role=agent] .velto-markdown");
      const last = agents[agents.length - 1];
      const p = last ? last.querySelectorAll("p") : [];
      if (!textAt && p.length > 0 && p[p.length - 1].textContent === sentinel) textAt = performance.now();
      if (!sendAt && button("Send") !== null) sendAt = performance.now();
      return textAt > 0 && sendAt > 0;
    };
    // The final render is the write that puts the last paragraph and the Send button on the page.
    rec.watch = rendered;
    emit("velto-status", { state: "DONE", line: "done", severity: "ok" });
    while (!rendered()) {
      if (performance.now() - t0 > deadline + 60000) return { ...result, finished: false };
      await new Promise((r) => nativeFrame(r));
    }
    const lastToFinalMs = (rec.doneAt || performance.now()) - lastChunk;
    // The last writes reach their frames.
    await sleep(100);
    rec.on = false;
    return {
      ...result,
      finished: true,
      lastToFinalMs,
      lastToTextMs: textAt - lastChunk,
      lastToSendMs: sendAt - lastChunk,
      frames: rec.frames.size,
      writeFrames: rec.writeFrames.size,
      writes: rec.writes,
    };
  }

  window.__bench = { prepare, stream };
})();
