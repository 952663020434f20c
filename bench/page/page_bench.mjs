// A long agent reply streamed into the built page in headless Chromium, with the stub bridge of
// the page tests. Reports the main thread's long tasks while the reply streams, the time from the
// last chunk to the final render, and the page's total work against rendering the finished reply
// once.
//
//   VELTO_PAGE_DIST=DIR node bench/page/page_bench.mjs [--kb 200] [--chunk 40] [--every 40] [--deadline 600]
import { parseArgs } from "node:util";
import { ON, openApp, startBrowser, startServer, waitForScreen } from "../../ui/tests/page/harness.mjs";

const { values: opt } = parseArgs({
  options: {
    kb: { type: "string", default: "200" },
    chunk: { type: "string", default: "40" },
    every: { type: "string", default: "40" },
    deadline: { type: "string", default: "600" },
    only: { type: "string" },
  },
});
const KB = Number(opt.kb);
const CHUNK = Number(opt.chunk);
const EVERY = Number(opt.every);
const DEADLINE_MS = Number(opt.deadline) * 1000;
const SENTINEL = "That is the whole reply.";

// A reply of mixed text, code, lists and tables, the same every run.
function reply(bytes) {
  const parts = [];
  let size = 0;
  for (let i = 1; size < bytes; i++) {
    const section = [
      `## Step ${i}: tidy the *${i % 2 ? "newsletter" : "landing page"}*`,
      "",
      `First we read \`src/section_${i}.ts\` and the notes in **drafts/${i}.md**; see [the guide](https://example.test/guide/${i}) ` +
        `for the house style. The draft has ${i * 3} paragraphs, a few of them too long, and the summary repeats the title.`,
      "",
      `- keep the opening line of part ${i}`,
      "- shorten the second paragraph to _two_ sentences",
      "- move the call to action above the fold",
      "",
      "```ts",
      `export function section${i}(items: string[]): string {`,
      "  const lines = items.filter((s) => s.trim() !== \"\").map((s, n) => `${n + 1}. ${s}`);",
      `  if (lines.length > ${i % 9 + 3}) return lines.slice(0, ${i % 9 + 3}).join("\\n") + "\\n…";`,
      "  return lines.join(\"\\n\"); // short enough",
      "}",
      "```",
      "",
      "| File | Lines | Change |",
      "| --- | ---: | --- |",
      `| drafts/${i}.md | ${40 + i} | shortened |`,
      `| src/section_${i}.ts | ${12 + (i % 7)} | new helper |`,
      `| README.md | ${200 + i} | *unchanged* |`,
      "",
      "```python",
      `def words_in_part_${i}(text):`,
      "    return sum(1 for w in text.split() if w.isalpha())",
      "```",
      "",
      `> Part ${i} is done; the next part starts with the same checks.`,
      "",
    ].join("\n");
    parts.push(section);
    size += section.length;
  }
  parts.push(SENTINEL);
  return parts.join("\n");
}

const text = reply(KB * 1024);
const chunks = text.match(new RegExp(`[\\s\\S]{1,${CHUNK}}`, "g"));

// In the page: a long-task observer, then the chunks one task each, then DONE; resolves once the
// final reply is on the page (its last paragraph rendered and the prompt box back to Send).
async function streamInPage([chunks, every, deadline, sentinel, asOrphans]) {
  const long = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) long.push(e.duration);
  }).observe({ type: "longtask" });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const t0 = performance.now();
  let sent = 0;
  for (const text of chunks) {
    window.__stub.emit("velto-chat-chunk", { text });
    sent += 1;
    if (every > 0) await sleep(every);
    if (performance.now() - t0 > deadline) return { finished: false, long, sent, delivered: performance.now() - t0 };
  }
  const lastChunk = performance.now();
  window.__stub.emit("velto-status", { state: "DONE", line: "done", severity: "ok" });
  const done = () => {
    const agents = document.querySelectorAll("[data-role=agent] .velto-markdown");
    const last = agents[agents.length - 1];
    const p = last && last.querySelectorAll("p");
    const rendered = p && p.length > 0 && p[p.length - 1].textContent === sentinel;
    const idle = asOrphans || document.querySelector("button[aria-label=Send]") !== null;
    return rendered && idle;
  };
  while (!done()) {
    await new Promise((r) => requestAnimationFrame(r));
    if (performance.now() - t0 > deadline) return { finished: false, long, sent, delivered: lastChunk - t0 };
  }
  const end = performance.now();
  // Let the last long tasks reach the observer.
  await sleep(100);
  return { finished: true, long, sent, delivered: lastChunk - t0, lastToFinal: end - lastChunk };
}

const METRICS = ["TaskDuration", "ScriptDuration", "LayoutDuration", "RecalcStyleDuration"];
async function metricsNow(cdp) {
  const { metrics } = await cdp.send("Performance.getMetrics");
  return Object.fromEntries(METRICS.map((n) => [n, metrics.find((m) => m.name === n).value]));
}

// One run: the reply streamed into an open reply ("stream"), streamed with no reply open so that
// it only collects and renders once at the end ("orphans", the cost of delivery alone), or sent
// as one chunk ("once").
async function run(browser, server, how) {
  const { page } = await openApp(browser, server, ON);
  await waitForScreen(page, "conversation");
  const box = page.getByPlaceholder("Message your agent…");
  // A first short reply loads the Markdown stack, as a running app would have it.
  await box.fill("hello");
  await box.press("Enter");
  await page.getByRole("button", { name: "Stop" }).waitFor();
  await page.evaluate(() => window.__stub.emit("velto-chat-chunk", { text: "Hello." }));
  await page.evaluate(() => window.__stub.emit("velto-status", { state: "IDLE", line: "turn done" }));
  await page.locator("[data-role=agent] .velto-markdown p").waitFor();
  await page.getByRole("button", { name: "Send" }).waitFor();
  if (how !== "orphans") {
    await box.fill("tidy the newsletter");
    await box.press("Enter");
    await page.getByRole("button", { name: "Stop" }).waitFor();
  }
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const before = await metricsNow(cdp);
  const pieces = how === "once" ? [text] : chunks;
  const r = await page.evaluate(streamInPage, [pieces, how === "once" ? 0 : EVERY, DEADLINE_MS, SENTINEL, how === "orphans"]);
  const after = await metricsNow(cdp);
  const spent = Object.fromEntries(METRICS.map((n) => [n, after[n] - before[n]]));
  await page.close();
  return { ...r, work: spent.TaskDuration, spent };
}

const ms = (v) => `${Math.round(v)} ms`;
function report(name, r) {
  const total = r.long.reduce((a, b) => a + b, 0);
  const longest = r.long.reduce((a, b) => Math.max(a, b), 0);
  console.log(
    `${name.padEnd(8)} ${r.finished ? "finished" : "NOT FINISHED"}; long tasks ${r.long.length}, total ${ms(total)}, ` +
      `longest ${ms(longest)}; ${r.sent} chunks delivered in ${ms(r.delivered)}` +
      (r.finished ? `; last chunk to final render ${ms(r.lastToFinal)}` : "") +
      `; main thread busy ${ms(r.work * 1000)} (script ${ms(r.spent.ScriptDuration * 1000)}, ` +
      `layout ${ms(r.spent.LayoutDuration * 1000)}, style ${ms(r.spent.RecalcStyleDuration * 1000)})`,
  );
  return { total, longest };
}

const server = await startServer();
const browser = await startBrowser();
try {
  console.log(`reply ${text.length} characters in ${chunks.length} chunks of ${CHUNK}, one every ${EVERY} ms`);
  if (opt.only) {
    report(opt.only, await run(browser, server, opt.only));
    process.exit(0);
  }
  const once = await run(browser, server, "once");
  report("once", once);
  const orphans = await run(browser, server, "orphans");
  report("delivery", orphans);
  const stream = await run(browser, server, "stream");
  const s = report("stream", stream);
  const renderWork = stream.work - (orphans.work - once.work);
  console.log(
    `render work while streaming ${ms(renderWork * 1000)} = ${(renderWork / once.work).toFixed(2)}× rendering it once ` +
      `(goal ≤ 2×); longest task ${ms(s.longest)} (goal ≤ 50 ms)`,
  );
} finally {
  await browser.close();
  server.close();
}
