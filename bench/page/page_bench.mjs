// A long agent reply streamed into the built page, in headless Chromium and in WebKitGTK (the
// engine of the window), with the stub bridge of the page tests. For each engine and each page
// given: the CPU seconds of the page's process while the reply streams against rendering the
// finished reply once, the longest stall of the page's thread, frames per DOM write, the time from
// the last chunk to the final render, and whether delivery kept up with the stream.
//
//   node bench/page/page_bench.mjs --dist DIR [--dist DIR2] [--engines chromium,webkit]
//        [--kb 200] [--chunk 40] [--every 40] [--deadline 600] [--runs 1]
// Several --dist folders (say, the page before and after a change) run in turn in the same engine.
import { readFileSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import { cpus, loadavg } from "node:os";
import { extname, join, normalize } from "node:path";
import { parseArgs } from "node:util";
import { CSP, ON, installStub } from "../../ui/tests/page/harness.mjs";
import { chromium, webkit } from "./engines.mjs";

const { values: opt } = parseArgs({
  options: {
    dist: { type: "string", multiple: true },
    engines: { type: "string", default: "chromium,webkit" },
    kb: { type: "string", default: "200" },
    chunk: { type: "string", default: "40" },
    every: { type: "string", default: "40" },
    deadline: { type: "string", default: "600" },
    runs: { type: "string", default: "1" },
    idle: { type: "string", default: "30" },
  },
});
const dists = opt.dist ?? [process.env.VELTO_PAGE_DIST ?? new URL("../../ui/dist", import.meta.url).pathname];
const KB = Number(opt.kb);
const CHUNK = Number(opt.chunk);
const EVERY = Number(opt.every);
const DEADLINE_MS = Number(opt.deadline) * 1000;
const RUNS = Number(opt.runs);
const SENTINEL = "That is the whole reply.";
const GOAL = { "Chromium renderer": 10, "WebKitGTK web process": 8 };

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

// The built page with the app's policy, the stub bridge and the bench's page side loaded first.
const MIME = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
const pageSide = `(${installStub})(${JSON.stringify(ON)});\n${readFileSync(new URL("./in_page.js", import.meta.url), "utf8")}`;
async function serve(dist) {
  if (!existsSync(join(dist, "index.html"))) throw new Error(`no built page at ${dist}`);
  const server = createServer((req, res) => {
    let path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^\/+/, "");
    if (path === "" || path === ".") path = "index.html";
    let body;
    if (path === "__bench.js") body = pageSide;
    else if (!join(dist, path).startsWith(dist) || !existsSync(join(dist, path))) return res.writeHead(404).end();
    else body = readFileSync(join(dist, path));
    if (path === "index.html") body = String(body).replace("<head>", '<head><script src="/__bench.js"></script>');
    res.writeHead(200, { "Content-Type": MIME[extname(path)] ?? "application/octet-stream", "Content-Security-Policy": CSP });
    res.end(body);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}

// One reply into a fresh page: streamed, or sent as one chunk ("once"); or the stream's timer alone
// for `opt.idle` seconds with nothing sent ("idle"), whose stalls are the machine's, not the page's.
async function run(engine, url, how) {
  const page = await engine.open(url);
  await page.call("prepare");
  const load = loadavg()[0];
  const before = engine.cpu();
  const r = await page.call("stream", {
    chunks: how === "once" ? [text] : how === "idle" ? chunks.slice(0, Math.round((Number(opt.idle) * 1000) / EVERY)) : chunks,
    every: how === "once" ? 0 : EVERY,
    sentinel: SENTINEL,
    deadline: DEADLINE_MS,
    idle: how === "idle",
  });
  const after = engine.cpu();
  await page.close();
  if (String(before.pids) !== String(after.pids)) console.log(`  (the page's processes changed: ${before.pids} → ${after.pids})`);
  return {
    ...r,
    cpu: after.process - before.process,
    main: after.main - before.main,
    waited: after.waited - before.waited,
    threads: Object.entries(after.threads)
      .map(([name, t]) => [name, t - (before.threads[name] ?? 0)])
      .sort((a, b) => b[1] - a[1]),
    load: (load + loadavg()[0]) / 2,
  };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const s = (v) => `${v.toFixed(2)} s`;
const ms = (v) => `${Math.round(v)} ms`;

const engines = { chromium, webkit };
console.log(`reply ${text.length} characters in ${chunks.length} chunks of ${CHUNK}, one every ${EVERY} ms; ${RUNS} run(s), medians`);
for (const name of opt.engines.split(",")) {
  const engine = await engines[name]();
  try {
    if (Number(opt.idle) > 0) {
      const server = await serve(dists[0]);
      const idle = await run(engine, server.url, "idle");
      server.close();
      console.log(
        `${engine.name}, the stream's timer alone for ${opt.idle} s, nothing sent: longest stall ${ms(idle.stallMs)}, ` +
          `${idle.stallsOver100} over 100 ms; ${s(idle.cpu)} CPU (main thread ${s(idle.main)}; ` +
          `${idle.threads.slice(0, 4).map(([n, t]) => `${n} ${s(t)}`).join(", ")}); load average ${idle.load.toFixed(1)}; ` +
          `waited ${s(idle.waited)} for a core`,
      );
    }
    for (const dist of dists) {
      const server = await serve(dist);
      try {
        const once = [];
        const streams = [];
        for (let i = 0; i < RUNS; i++) {
          once.push(await run(engine, server.url, "once"));
          streams.push(await run(engine, server.url, "stream"));
        }
        const pick = (rs, key) => median(rs.map((r) => r[key]));
        const o = { cpu: pick(once, "cpu"), main: pick(once, "main") };
        const st = Object.fromEntries(["cpu", "main", "stallMs", "stallsOver100", "lastToFinalMs", "lastToTextMs", "lastToSendMs", "lastLateMs", "load", "waited"].map((k) => [k, pick(streams, k)]));
        const fpw = median(streams.map((r) => r.frames / Math.max(1, r.writeFrames)));
        const finished = streams.every((r) => r.finished);
        const webkitMain = name === "webkit";
        const ratio = (webkitMain ? st.main / o.main : st.cpu / o.cpu);
        console.log(`${engine.name}, page ${dist}`);
        console.log(
          `  once: ${s(o.cpu)} CPU${webkitMain ? ` (main thread ${s(o.main)})` : ""}\n` +
            `  stream: ${finished ? "finished" : "NOT FINISHED"}, ${s(st.cpu)} CPU${webkitMain ? ` (main thread ${s(st.main)})` : ""} = ` +
            `${ratio.toFixed(1)}× once${webkitMain ? " on the main thread" : ""} (goal ≤ ${GOAL[engine.name]}×)\n` +
            `  longest stall ${ms(st.stallMs)}, ${st.stallsOver100} over 100 ms (goal none); ` +
            `${fpw.toFixed(2)} frames per DOM write (${median(streams.map((r) => r.frames))} frames, ${median(streams.map((r) => r.writeFrames))} with writes; goal ≤ 1)\n` +
            `  last chunk to final render ${ms(st.lastToFinalMs)} (goal ≤ 50 ms; its text ${ms(st.lastToTextMs)}, the Send button ${ms(st.lastToSendMs)}); delivery ${st.lastLateMs <= 250 ? "kept up" : "FELL BEHIND"}: ` +
            `the last chunk went ${ms(st.lastLateMs)} after its time\n` +
            `  busiest threads while streaming: ${streams[0].threads.slice(0, 5).map(([n, t]) => `${n} ${s(t)}`).join(", ")}\n` +
            `  load average ${st.load.toFixed(1)} on ${cpus().length} cores; the page's main thread waited ${s(st.waited)} for a core while it could run`,
        );
      } finally {
        server.close();
      }
    }
  } finally {
    await engine.close();
  }
}
