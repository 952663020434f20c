// The built page served from memory-like static files with the app's policy, in headless Debian
// Chromium, with a stub of the native bridge that the tests script and watch.
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { chromium } from "playwright-core";
import { eventMisfit, replyMisfit } from "./contract.mjs";

// Must stay the same as the policy of the window shell.
export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
  "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; " +
  "frame-src 'none'; frame-ancestors 'none'";

const MIME = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

export const dist = process.env.VELTO_PAGE_DIST ?? new URL("../../dist", import.meta.url).pathname;
export const artifacts = process.env.VELTO_ARTIFACTS ?? tmpdir();

export async function startServer() {
  if (!existsSync(join(dist, "index.html"))) throw new Error(`no built page at ${dist}`);
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    let path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^\/+/, "");
    if (path === "" || path === ".") path = "index.html";
    const file = join(dist, path);
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      "Content-Type": MIME[extname(file)] ?? "application/octet-stream",
      "Content-Security-Policy": CSP,
    });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}/`, requests, close: () => server.close() };
}

export async function startBrowser() {
  const profile = mkdtempSync(join(tmpdir(), "velto-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.VELTO_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    viewport: { width: 380, height: 540 },
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The stub bridge, installed before any page script. `answers` maps a command to its answer;
// {__error: text} rejects, {__hold: true} waits until the test releases it; a command with no
// answer rejects as an unknown command would. `timing` shrinks the page's durations (src/timing.ts).
export function installStub(answers, timing = {}) {
  const listeners = new Map();
  const held = [];
  const stub = {
    calls: [],
    answers,
    emit(event, payload) {
      for (const h of Array.from(listeners.get(event) ?? [])) h.handler(payload);
    },
    release(name, value) {
      const i = held.findIndex((h) => h.name === name);
      if (i < 0) return false;
      held.splice(i, 1)[0].resolve(value);
      return true;
    },
    listenerCount(event) {
      return (listeners.get(event) ?? new Set()).size;
    },
  };
  window.__stub = stub;
  Object.defineProperty(window, "velto", {
    value: Object.freeze({
      timing: Object.freeze({ ...timing }),
      invoke(name, args) {
        stub.calls.push([name, args ?? {}]);
        const a = stub.answers[name];
        if (a === undefined) return Promise.reject(new Error(`command ${name} not found`));
        if (a && a.__error) return Promise.reject(new Error(a.__error));
        if (a && a.__hold) return new Promise((resolve) => held.push({ name, resolve }));
        return Promise.resolve(JSON.parse(JSON.stringify(a)));
      },
      listen(event, handler) {
        const entry = { handler };
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(entry);
        return () => listeners.get(event).delete(entry);
      },
    }),
  });
}

// The settings record as "get_config" answers it.
export const config = (members = {}) => ({
  logged_in: false, email: "", endpoint_url: "http://127.0.0.1:8787", token: "", gateway_key: "", domain: "",
  machine: "m1", workspace: "/home/u/VELTO-Workspace", mode: "", notifications: true, ...members,
});

export const OFF = {
  backend_status: { running: false, version: "1.4.5" },
  get_config: config(),
  set_mode: { ok: true, mode: "foreground" },
  stop_backend: null,
  send_message: { ok: true },
  begin_link: null,
  open_account: { url: "http://127.0.0.1:8787/account", opened: true },
  copy_failed_prompt: { ok: true },
  force_reset: { ok: true },
  reset_preview: { ok: true, total: 2, paths: ["notes/new.md", "README.md"], snapshot: "abc1234", not_covered: [] },
  undo_reset: { ok: true },
  get_settings: {
    workspace: "/home/u/VELTO-Workspace", default_workspace: "/home/u/VELTO-Workspace", endpoint_url: "http://127.0.0.1:8787",
    gateway_key_set: false, gateway_key_hint: "", gateway_url: "", model: "", default_gateway_url: "https://gateway.example.test/v1",
    default_model: "vendor/model-1", model_in_use: "vendor/model-1 (VELTO's default) at https://gateway.example.test/v1 (the agent's default), key from AI_GATEWAY_API_KEY",
    no_model: "", linked: false, email: "", notifications: true, agent: { program: "", args: [], env: [] },
  },
  save_settings: { ok: true },
  choose_folder: { path: null },
  set_workspace: { ok: true, path: "/home/u/VELTO-Workspace" },
  copy_text: { ok: true },
  get_history: { entries: [] },
};
export const ON = { ...OFF, backend_status: { running: true, version: "1.4.5" }, get_config: config({ mode: "foreground" }) };

// A stub answer is one the native side may give: a declared answer, or the bridge failing
// ({__error}), or held ({__hold}), or no such command (undefined).
function checkAnswer(name, answer) {
  if (answer === undefined || answer?.__error || answer?.__hold) return;
  const wrong = replyMisfit(name, answer);
  if (wrong) throw new Error(`a stub answer the native side never gives: ${wrong}`);
}

// A fresh page of the app with the given answers; resolves once the page has booted. `frames`
// false: the page gets no animation frames, as in a minimised window. `timing`: the page's
// durations that differ from its own.
export async function openApp(browser, server, answers, { waitForBoot = true, frames = true, timing = {} } = {}) {
  for (const [name, answer] of Object.entries(answers)) checkAnswer(name, answer);
  const page = await browser.context.newPage();
  const errors = [];
  const consoleLines = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => consoleLines.push(m.text()));
  await page.addInitScript({ content: `(${installStub})(${JSON.stringify(answers)}, ${JSON.stringify(timing)});` });
  if (!frames)
    await page.addInitScript(() => {
      let id = 0;
      window.requestAnimationFrame = () => ++id;
      window.cancelAnimationFrame = () => {};
    });
  await page.goto(server.url);
  if (waitForBoot) await page.waitForFunction(() => window.__stub.calls.some(([n]) => n === "get_config" || n === "backend_status"));
  await page.waitForFunction(() => window.__stub.listenerCount("velto-status") >= 2);
  return { page, errors, consoleLines };
}

// Resolves once the status fade of the page's timing has passed twice over since the call, and a
// frame after that: a line that was to fade by then has faded.
export const outlastStatusFade = (page) =>
  page.evaluate(
    () => new Promise((r) => setTimeout(() => requestAnimationFrame(() => r()), 2 * window.velto.timing.statusFadeMs)),
  );

// Sends an event as the native side would; one it never sends fails the test.
export async function emit(page, event, payload = {}) {
  const wrong = eventMisfit(event, payload);
  if (wrong) throw new Error(`an event the native side never sends: ${wrong}`);
  await emitOffContract(page, event, payload);
}
// Sends an event the native side never sends, to see the page cope.
export const emitOffContract = (page, event, payload = {}) =>
  page.evaluate(([e, p]) => window.__stub.emit(e, p), [event, payload]);
export const calls = (page) => page.evaluate(() => window.__stub.calls);
export const callNames = async (page) => (await calls(page)).map(([n]) => n);
export async function setAnswer(page, name, value) {
  checkAnswer(name, value);
  await page.evaluate(([n, v]) => (window.__stub.answers[n] = v), [name, value]);
}
export const release = (page, name, value) => page.evaluate(([n, v]) => window.__stub.release(n, v), [name, value]);

export async function waitForText(page, selector, text, timeout = 5000) {
  await page.waitForFunction(
    ([s, t]) => {
      const el = document.querySelector(s);
      return el !== null && el.textContent === t;
    },
    [selector, text],
    { timeout },
  ).catch(async () => {
    const actual = await page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
    throw new Error(`${selector}: expected ${JSON.stringify(text)}, found ${JSON.stringify(actual)}`);
  });
}

// Waits until the trimmed texts of every element matching `selector` are `texts`, in order: a
// paced reply has its element before its words.
export async function waitForTexts(page, selector, texts, timeout = 5000) {
  const read = () => page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent.trim()), selector);
  await page.waitForFunction(
    ([s, want]) => JSON.stringify([...document.querySelectorAll(s)].map((e) => e.textContent.trim())) === want,
    [selector, JSON.stringify(texts)],
    { timeout },
  ).catch(async () => {
    throw new Error(`${selector}: expected ${JSON.stringify(texts)}, found ${JSON.stringify(await read())}`);
  });
}

export const screen = (page) =>
  page.evaluate(() => {
    const s = document.querySelector("main > section[data-screen]");
    return s ? s.dataset.screen : document.querySelector("main").children.length === 0 ? "empty" : "unknown";
  });

export async function waitForScreen(page, name, timeout = 5000) {
  await page
    .waitForFunction(
      (n) => {
        const s = document.querySelector("main > section[data-screen]");
        const current = s ? s.dataset.screen : document.querySelector("main").children.length === 0 ? "empty" : "unknown";
        return current === n;
      },
      name,
      { timeout },
    )
    .catch(async () => {
      throw new Error(`expected the ${name} screen, found ${await screen(page)}`);
    });
}

export const statusLabel = (page) => page.locator("[data-testid=status-label]").textContent();
