// The two engines the page benchmark runs in, each giving a fresh page of the app and the CPU
// seconds of the processes that run it, read from /proc (time the kernel charged, not time that
// passed, so a loaded machine does not count waiting as work).
import { execFileSync, spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { createServer } from "node:net";
import { startBrowser } from "../../ui/tests/page/harness.mjs";

const TICK = Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim()) || 100;

function stat(path) {
  try {
    const text = readFileSync(path, "utf8");
    const f = text.slice(text.lastIndexOf(")") + 2).split(" ");
    return { ppid: Number(f[1]), cpu: (Number(f[11]) + Number(f[12])) / TICK };
  } catch {
    return null;
  }
}

// Seconds the thread has waited for a core while it could run (the machine's load, not its work).
function waited(pid) {
  try {
    return Number(readFileSync(`/proc/${pid}/task/${pid}/schedstat`, "utf8").split(" ")[1]) / 1e9;
  } catch {
    return 0;
  }
}

// Every live descendant of `root`: pid, command line, CPU seconds of the process and of its main
// thread, and how long that thread waited for a core.
function descendants(root) {
  const all = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const s = stat(`/proc/${name}/stat`);
    if (s) all.set(Number(name), s);
  }
  const mine = [];
  for (const [pid] of all) {
    for (let p = pid; p > 1 && all.has(p); p = all.get(p).ppid) {
      if (all.get(p).ppid !== root) continue;
      let cmd = "";
      try {
        cmd = readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " ");
      } catch {}
      mine.push({ pid, cmd, cpu: all.get(pid).cpu, main: stat(`/proc/${pid}/task/${pid}/stat`)?.cpu ?? 0, waited: waited(pid) });
      break;
    }
  }
  return mine;
}

// CPU seconds of the threads of `pid` by name (the main thread as "main").
function threads(pid) {
  const by = {};
  let names = [];
  try {
    names = readdirSync(`/proc/${pid}/task`);
  } catch {}
  for (const tid of names) {
    let name = "main";
    if (Number(tid) !== pid) {
      try {
        name = readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim();
      } catch {
        continue;
      }
    }
    by[name] = (by[name] ?? 0) + (stat(`/proc/${pid}/task/${tid}/stat`)?.cpu ?? 0);
  }
  return by;
}

// CPU seconds of the page's processes, summed: `process` whole, `main` their main threads,
// `threads` by thread name.
function cpu(root, isPage) {
  const procs = descendants(root).filter((p) => isPage(p.cmd));
  const sum = (key) => procs.reduce((a, p) => a + p[key], 0);
  const byThread = {};
  for (const p of procs) for (const [name, t] of Object.entries(threads(p.pid))) byThread[name] = (byThread[name] ?? 0) + t;
  return { process: sum("cpu"), main: sum("main"), waited: sum("waited"), threads: byThread, pids: procs.map((p) => p.pid) };
}

export async function chromium() {
  const browser = await startBrowser();
  const isPage = (cmd) => cmd.includes("--type=renderer");
  return {
    name: "Chromium renderer",
    cpu: () => cpu(process.pid, isPage),
    async open(url) {
      const page = await browser.context.newPage();
      page.setDefaultTimeout(0);
      await page.goto(url);
      return {
        call: (fn, arg) => page.evaluate(([f, a]) => window.__bench[f](a), [fn, arg]),
        close: () => page.close(),
      };
    },
    close: () => browser.close(),
  };
}

async function freePort() {
  const server = createServer();
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

// WebKitGTK's MiniBrowser driven through WebKitWebDriver; needs a display (run.sh starts Xvfb).
const MINIBROWSER = process.env.VELTO_MINIBROWSER ?? "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
export async function webkit() {
  if (!process.env.DISPLAY) throw new Error("WebKitGTK needs a display: run bench/page/run.sh, which starts Xvfb");
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: ["ignore", "ignore", "inherit"] });
  const base = `http://127.0.0.1:${port}`;
  const send = async (method, path, body) => {
    const r = await fetch(base + path, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const { value } = await r.json();
    if (!r.ok) throw new Error(`WebKitWebDriver ${path}: ${value?.message ?? r.status}`);
    return value;
  };
  for (let i = 0; ; i++) {
    try {
      await fetch(`${base}/status`);
      break;
    } catch (e) {
      if (i > 100) throw e;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  const session = await send("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: MINIBROWSER, args: ["--automation"] } } },
  });
  const s = `/session/${session.sessionId}`;
  await send("POST", `${s}/timeouts`, { script: 30 * 60 * 1000, pageLoad: 60000 });
  await send("POST", `${s}/window/rect`, { width: 380, height: 600 });
  const isPage = (cmd) => cmd.includes("WebKitWebProcess");
  return {
    name: "WebKitGTK web process",
    cpu: () => cpu(driver.pid, isPage),
    async open(url) {
      await send("POST", `${s}/url`, { url });
      return {
        call: async (fn, arg) => {
          const r = await send("POST", `${s}/execute/async`, {
            script:
              "const done = arguments[arguments.length - 1];" +
              "window.__bench[arguments[0]](arguments[1]).then((v) => done({ v }), (e) => done({ e: String(e) }));",
            args: [fn, arg ?? null],
          });
          if (r.e) throw new Error(r.e);
          return r.v;
        },
        close: async () => {},
      };
    },
    async close() {
      await send("DELETE", s).catch(() => {});
      driver.kill();
    },
  };
}
