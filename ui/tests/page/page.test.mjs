// The built page in headless Chromium with a stub bridge: boot, screens, gates, header, modes,
// chat, copy, reset, held messages and hostile agent Markdown.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  OFF, ON, artifacts, callNames, calls, config, emit, emitOffContract, openApp, outlastStatusFade, release, screen,
  setAnswer, startBrowser, startServer, statusLabel, waitForScreen, waitForText, waitForTexts,
} from "./harness.mjs";

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  server?.close();
});

const agentText = async (page) => (await page.locator("[data-role=agent]").allTextContents()).map((t) => t.trim());

// Sends `text` through the prompt box with Enter and, unless it only queues, waits until it has
// reached the native side; the stub answers at once, so its reply is open by then.
async function send(page, text, { queues = false } = {}) {
  const sent = (await callNames(page)).filter((n) => n === "send_message").length;
  const box = page.getByPlaceholder("Message your agent…");
  await box.fill(text);
  await box.press("Enter");
  if (!queues) {
    await page.waitForFunction((n) => window.__stub.calls.filter(([c]) => c === "send_message").length > n, sent, { polling: 50 });
  }
}

describe("boot", () => {
  test("not running: the welcome screen, the header says off and shows no status label", async () => {
    const { page } = await openApp(browser, server, OFF);
    await waitForScreen(page, "welcome");
    assert.equal(await page.locator("h1").textContent(), "VELTO");
    assert.ok(await page.getByText("Your agent runs the busywork while you live your life.").isVisible());
    assert.ok(await page.getByText("Your agent does the work — you approve, taste, decide.").isVisible());
    assert.equal(await page.locator("header").getByText("off", { exact: true }).count(), 1);
    assert.equal(await statusLabel(page), "");
    // An IDLE line while off (an update check) shows in the status line, not as "ready".
    await emit(page, "velto-status", { state: "IDLE", line: "VELTO is up to date", severity: "ok" });
    await waitForText(page, "[data-testid=status-text]", "VELTO is up to date");
    assert.equal(await statusLabel(page), "");
    assert.equal(await page.title(), "VELTO");
    assert.deepEqual((await callNames(page)).slice(0, 2), ["backend_status", "get_config"]);
    // Neither the Markdown stack nor the diagram library is loaded before an agent message needs it.
    assert.deepEqual(server.requests.filter((u) => /markdown|mermaid/.test(u)), []);
    await page.close();
  });

  test("running: the conversation screen with the mode from the settings", async () => {
    const { page } = await openApp(browser, server, ON);
    await waitForScreen(page, "conversation");
    await waitForText(page, "[data-testid=empty-state] h2", "Your agent is ready");
    assert.ok(await page.getByText("Tell your agent what to do, or work together here.").isVisible());
    assert.equal(await page.getByRole("button", { name: "with me" }).getAttribute("aria-pressed"), "true");
    assert.equal(await page.getByRole("button", { name: "quietly" }).getAttribute("aria-pressed"), "false");
    assert.ok(await page.getByRole("button", { name: "Turn off" }).isVisible());
    assert.equal(await statusLabel(page), "ready for you");
    await page.close();
  });

  test("a failed boot says needs you, keeps the welcome screen and logs boot failed", async () => {
    const { page, consoleLines } = await openApp(browser, server, { ...OFF, backend_status: { __error: "command backend_status not found" } });
    await waitForText(page, "[data-testid=status-label]", "needs you");
    await waitForScreen(page, "welcome");
    assert.ok(consoleLines.some((l) => l.startsWith("boot failed")), consoleLines.join("\n"));
    await page.close();
  });

  test("a failed settings read after a running status still leaves the agent on, marked as needing you", async () => {
    const { page } = await openApp(browser, server, { ...ON, get_config: { __error: "broken" } });
    await waitForText(page, "[data-testid=status-label]", "needs you");
    await waitForScreen(page, "conversation");
    await page.close();
  });
});

describe("header", () => {
  test("says what the agent is doing now in plain words, and never thinking while it only waits", async () => {
    const { page } = await openApp(browser, server, { ...ON, get_config: config({ mode: "background" }) });
    await waitForScreen(page, "conversation");
    await waitForText(page, "[data-testid=status-label]", "listening for tasks");
    // [event, payload, words]: each status in the order a quiet agent's day sends them.
    const day = [
      ["velto-status", { state: "THINKING", line: "asking what's next…", severity: "" }, "listening for tasks"],
      ["velto-status", { state: "IDLE", line: "nothing to do right now", severity: "" }, "listening for tasks"],
      ["velto-status", { state: "DELIVERING", line: "starting: haiku", severity: "", task: "haiku" }, "working on: haiku"],
      ["velto-status", { state: "WORKING", line: "working: Write haiku.md", task: "haiku" }, "working on: haiku"],
      ["velto-status", { state: "ERROR", line: "background run failed: no model", severity: "err", task: "haiku" }, "working on: haiku"],
      ["velto-status", { state: "ERROR", line: "done: haiku", severity: "err" }, "listening for tasks"],
      ["velto-status", { state: "IDLE", line: "team unreachable: refused — retrying in 5 s", severity: "err" }, "listening for tasks"],
      ["velto-status", { state: "UPDATING", line: "updating to v1.4.6 — one moment", severity: "ok" }, "updating…"],
      ["velto-status", { state: "PAUSED", line: "paused by the team", severity: "" }, "paused by your team"],
      ["velto-gate", { needs: "link" }, "needs you: connect your account"],
      ["velto-gate", { needs: "brand" }, "needs you: name your brand"],
      ["velto-gate", { needs: "" }, "paused by your team"],
      ["velto-status", { state: "THINKING", line: "asking what's next…", severity: "" }, "listening for tasks"],
      // A step of the agent outside any task is the chat's turn.
      ["velto-status", { state: "WORKING", line: "working: Read notes" }, "working on: your message"],
      ["velto-status", { state: "IDLE", line: "turn done", severity: "ok" }, "listening for tasks"],
      ["velto-status", { state: "NEEDS-YOU", line: "copy the prompt …", severity: "err", failed_prompt: true, task: "hi" }, "working on: hi"],
      ["velto-status", { state: "ERROR", line: "done: hi", severity: "err" }, "needs you: paste the prompt by hand"],
    ];
    for (const [event, payload, words] of day) {
      await emit(page, event, payload);
      await waitForText(page, "[data-testid=status-label]", words);
    }
    for (const label of ["thinking…", "thinking"]) assert.notEqual(await statusLabel(page), label);
    // The prompt copied: the agent listens again. With me, it is ready for the user.
    await page.getByRole("button", { name: "Copy the prompt to paste by hand" }).click();
    await waitForText(page, "[data-testid=status-label]", "listening for tasks");
    await page.getByRole("button", { name: "with me" }).click();
    await waitForText(page, "[data-testid=status-label]", "ready for you");
    // Off: said on the right, the label empty.
    await page.getByRole("button", { name: "Turn off" }).click();
    await waitForScreen(page, "welcome");
    assert.equal(await statusLabel(page), "");
    assert.equal(await page.locator("header").getByText("off", { exact: true }).count(), 1);
    await page.close();
  });

  test("the header shows a gate's words whole at the window's width, wrapping when they must", async () => {
    const { page } = await openApp(browser, server, ON);
    await waitForScreen(page, "conversation");
    for (const [needs, words] of [["link", "needs you: connect your account"], ["brand", "needs you: name your brand"]]) {
      await emit(page, "velto-gate", { needs });
      await waitForText(page, "[data-testid=status-label]", words);
      const shown = await page.locator("[data-testid=status-label]").evaluate((el) => ({
        whole: el.scrollWidth <= el.clientWidth && el.scrollHeight <= el.clientHeight + 1,
        cut: getComputedStyle(el).textOverflow,
        inside: el.getBoundingClientRect().right <= window.innerWidth,
      }));
      assert.deepEqual(shown, { whole: true, cut: "clip", inside: true }, words);
    }
    await page.close();
  });

  test("a page that boots while a run works says what it works on", async () => {
    const { page } = await openApp(browser, server, { ...ON, backend_status: { running: true, version: "1.4.5", task: "haiku" } });
    await waitForText(page, "[data-testid=status-label]", "working on: haiku");
    await emit(page, "velto-status", { state: "DONE", line: "done: haiku", severity: "ok" });
    await waitForText(page, "[data-testid=status-label]", "ready for you");
    await page.close();
  });

  test("a status the page does not know, or one without a state, changes nothing", async () => {
    const { page } = await openApp(browser, server, ON);
    await waitForScreen(page, "conversation");
    await emit(page, "velto-status", { state: "WORKING", line: "working: edit", task: "tidy" });
    await waitForText(page, "[data-testid=status-label]", "working on: tidy");
    await emitOffContract(page, "velto-status", { state: "SOMETHING-NEW", line: "x", task: "tidy" });
    await emitOffContract(page, "velto-status", { line: "no state" });
    await page.waitForTimeout(50);
    assert.equal(await statusLabel(page), "working on: tidy");
    await page.close();
  });
});

describe("history", () => {
  const at = Math.floor(Date.now() / 1000);
  const entry = (members) => ({ kind: "task", title: "", channel: "background", state: "done", sentence: "", started_at: at - 60, finished_at: at, files: [], ...members });
  const HISTORY = {
    entries: [
      entry({ title: "hello2", state: "failed", sentence: "background run failed: the model server at 127.0.0.1:11434 refused the connection", started_at: at - 40, finished_at: at - 35 }),
      entry({ kind: "chat", channel: "", title: "how are you?\nreally", sentence: "Fine, thanks.", started_at: at - 100, finished_at: at - 97 }),
      entry({ title: "haiku", sentence: "a haiku about tea", files: ["haiku.md", "evil\nname.md"], started_at: at - 325, finished_at: at - 200, reset: { at: at - 150, undone_at: at - 120 } }),
    ],
  };
  const items = async (page, id) =>
    (await page.locator(`[data-testid=history-entry] [data-testid=${id}]`).allTextContents()).map((t) => t.trim());

  test("opens from the header: tasks and chat turns newest first, a failure's sentence kept after the line moved on, the reset on its task", async () => {
    const { page, errors } = await openApp(browser, server, { ...ON, get_config: config({ mode: "background" }), get_history: HISTORY });
    await waitForScreen(page, "conversation");
    await emit(page, "velto-status", { state: "ERROR", line: "background run failed: the model server at 127.0.0.1:11434 refused the connection", severity: "err", task: "hello2" });
    await emit(page, "velto-status", { state: "ERROR", line: "done: hello2", severity: "err" });
    await emit(page, "velto-status", { state: "THINKING", line: "asking what's next…", severity: "" });
    await waitForText(page, "[data-testid=status-text]", "asking what's next…");

    await page.getByRole("button", { name: "History" }).click();
    await waitForScreen(page, "history");
    assert.equal(await page.getByRole("button", { name: "History" }).getAttribute("aria-pressed"), "true");
    await page.locator("[data-testid=history-entry]").first().waitFor();
    assert.deepEqual(await items(page, "history-title"), ["hello2", "“how are you? really”", "haiku"]);
    assert.deepEqual(await items(page, "history-state"), ["failed", "done", "done"]);
    assert.deepEqual(await items(page, "history-sentence"), [
      "background run failed: the model server at 127.0.0.1:11434 refused the connection", "Fine, thanks.", "a haiku about tea",
    ]);
    const facts = await items(page, "history-facts");
    assert.match(facts[0], /^quiet task · .+ · 5 s$/);
    assert.match(facts[1], /^chat · .+ · 3 s$/);
    assert.match(facts[2], /^quiet task · .+ · 2 min 5 s$/);
    // The failure shows whole, never cut to a line.
    const failed = page.locator("[data-testid=history-entry][data-state=failed] [data-testid=history-sentence]");
    assert.equal(await failed.evaluate((el) => getComputedStyle(el).webkitLineClamp), "none");
    assert.deepEqual(await items(page, "history-files"), ["Changed: haiku.md, evil\\nname.md"]);
    const reset = await items(page, "history-reset");
    assert.equal(reset.length, 1);
    assert.match(reset[0], /^Reset to the snapshot before it at .+, undone at .+$/);
    assert.equal(await page.locator("[data-testid=history-entry]").nth(2).locator("[data-testid=history-reset]").count(), 1);

    // A task that ends while the history is open shows without reopening it.
    await setAnswer(page, "get_history", { entries: [entry({ title: "limerick", started_at: at - 10 }), ...HISTORY.entries] });
    await emit(page, "velto-status", { state: "DONE", line: "done: limerick", severity: "ok" });
    await page.waitForFunction(() => document.querySelector("[data-testid=history-title]")?.textContent === "limerick");

    // The header button closes it again; the conversation is as it was.
    await page.getByRole("button", { name: "History" }).click();
    await waitForScreen(page, "conversation");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("sentences render as the chat renders them, never as raw Markdown", async () => {
    const { page } = await openApp(browser, server, { ...ON, get_history: { entries: [entry({ title: "haiku", sentence: "wrote **haiku.md** with `tea`" })] } });
    await page.getByRole("button", { name: "History" }).click();
    await waitForScreen(page, "history");
    await page.locator("[data-testid=history-sentence] strong").waitFor();
    assert.equal(await page.locator("[data-testid=history-sentence] strong").textContent(), "haiku.md");
    assert.equal(await page.locator("[data-testid=history-sentence] code").textContent(), "tea");
    assert.equal((await items(page, "history-sentence"))[0].includes("**"), false);
    await page.close();
  });

  test("the last task's outcome stays in the main view until the next starts, with the way to its history entry", async () => {
    const { page } = await openApp(browser, server, { ...ON, get_history: HISTORY });
    await waitForScreen(page, "conversation");
    // At boot: the newest task from the history (a chat turn is no task).
    const lastTask = (words) =>
      page.waitForFunction((w) => document.querySelector("[data-testid=last-task]")?.textContent.startsWith(w), words);
    await lastTask("Last task: hello2 — failed at");
    await setAnswer(page, "get_history", { entries: [entry({ title: "limerick", started_at: at - 10 }), ...HISTORY.entries] });
    await emit(page, "velto-status", { state: "DELIVERING", line: "starting: limerick", task: "limerick" });
    await page.locator("[data-testid=last-task]").waitFor({ state: "detached" });
    await emit(page, "velto-status", { state: "DONE", line: "done: limerick", severity: "ok" });
    await lastTask("Last task: limerick — done at");
    // The status line moves on; the outcome stays.
    await emit(page, "velto-status", { state: "THINKING", line: "asking what's next…", severity: "" });
    await waitForText(page, "[data-testid=status-text]", "asking what's next…");
    assert.equal(await page.locator("[data-testid=last-task]").count(), 1);
    await page.getByRole("button", { name: "Show details" }).click();
    await waitForScreen(page, "history");
    await page.waitForFunction(() => document.querySelector("[data-testid=history-title]")?.textContent === "limerick");
    await page.close();
  });

  test("says when there is nothing yet, and when the history cannot be read", async () => {
    const { page } = await openApp(browser, server, OFF);
    await page.getByRole("button", { name: "History" }).click();
    await waitForScreen(page, "history");
    await page.locator("[data-testid=history-empty]").waitFor();
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("button", { name: "History" }).click();
    await setAnswer(page, "get_history", { __error: "command get_history not found" });
    await page.getByRole("button", { name: "History" }).click();
    await page.getByRole("button", { name: "History" }).click();
    await waitForText(page, "[data-screen=history] [role=alert]", "The history could not be read: command get_history not found");
    await page.close();
  });
});

describe("modes", () => {
  test("Work with me switches on in the foreground; the header buttons switch modes", async () => {
    const { page } = await openApp(browser, server, OFF);
    await waitForScreen(page, "welcome");
    await page.getByRole("button", { name: "Work with me" }).click();
    await waitForScreen(page, "conversation");
    assert.deepEqual((await calls(page)).find(([n]) => n === "set_mode"), ["set_mode", { mode: "foreground" }]);
    assert.equal(await page.getByRole("button", { name: "with me" }).getAttribute("aria-pressed"), "true");

    await page.getByRole("button", { name: "quietly" }).click();
    await page.waitForFunction(() => document.querySelector("[aria-pressed=true]")?.textContent.includes("quietly"));
    await waitForText(page, "[data-testid=empty-state] p", "Your agent is working quietly in the background.");
    await page.close();
  });

  test("a refused switch changes nothing; one that is done (an agent already running too) switches the page on", async () => {
    const { page } = await openApp(browser, server, { ...OFF, set_mode: { ok: false, error: "no endpoint is set" } });
    await page.getByRole("button", { name: "Work quietly" }).click();
    await page.waitForFunction(() => window.__stub.calls.some(([n]) => n === "set_mode"));
    await page.waitForTimeout(100);
    assert.equal(await screen(page), "welcome");
    assert.equal(await page.locator("[role=alert], [data-role=system]").count(), 0);

    await setAnswer(page, "set_mode", { ok: true, mode: "background" });
    await page.getByRole("button", { name: "Work quietly" }).click();
    await waitForScreen(page, "conversation");
    assert.equal(await page.getByRole("button", { name: "quietly" }).getAttribute("aria-pressed"), "true");
    await page.close();
  });

  test("turning off calls stop_backend and returns to the welcome screen", async () => {
    const { page } = await openApp(browser, server, ON);
    await waitForScreen(page, "conversation");
    await emit(page, "velto-status", { state: "WORKING", line: "working: x" });
    await page.getByRole("button", { name: "Turn off" }).click();
    await waitForScreen(page, "welcome");
    assert.ok((await callNames(page)).includes("stop_backend"));
    assert.equal(await statusLabel(page), "");
    await page.close();
  });

  test("a switch made outside the page (the status icon) shows in it", async () => {
    const { page, errors } = await openApp(browser, server, OFF);
    await waitForScreen(page, "welcome");
    await emit(page, "velto-mode", { mode: "background", running: true });
    await waitForScreen(page, "conversation");
    assert.equal(await page.getByRole("button", { name: "quietly" }).getAttribute("aria-pressed"), "true");
    await emit(page, "velto-mode", { mode: "background", running: false });
    await waitForScreen(page, "welcome");
    assert.equal(await statusLabel(page), "");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the background description names the brand's domain when it is known", async () => {
    const { page } = await openApp(browser, server, { ...ON, get_config: config({ mode: "background", domain: "acme.test" }) });
    await waitForText(page, "[data-testid=empty-state] p", "acme.test is working quietly in the background.");
    await page.close();
  });
});

describe("gates", () => {
  test("link: the connect screen, its note through every link state, then back to the conversation", async () => {
    const { page } = await openApp(browser, server, ON);
    await waitForScreen(page, "conversation");
    await send(page, "keep me");
    await emit(page, "velto-chat-chunk", { text: "kept" });
    await emit(page, "velto-status", { state: "DONE", line: "done" });
    await page.waitForFunction(() => document.querySelectorAll("[data-role=agent]").length === 1);

    await emit(page, "velto-gate", { needs: "link" });
    await waitForScreen(page, "connect");
    assert.ok(await page.getByRole("heading", { name: "Connect your account" }).isVisible());
    assert.ok(await page.getByText("One click in the browser — that is all. No keys, no setup.").isVisible());
    await page.getByRole("button", { name: "Connect" }).click();
    await waitForText(page, "[data-testid=link-note]", "finish sign-in in the browser that just opened…");
    assert.ok((await callNames(page)).includes("begin_link"));
    await emit(page, "velto-link-state", { state: "error", detail: "the link expired" });
    await waitForText(page, "[data-testid=link-note]", "the link expired");
    await emitOffContract(page, "velto-link-state", { state: "error" });
    await waitForText(page, "[data-testid=link-note]", "something went wrong — try again");
    await emit(page, "velto-link-state", { state: "linked" });
    await waitForScreen(page, "conversation");
    assert.deepEqual(await agentText(page), ["kept"]);
    await page.close();
  });

  test("link without a browser: the address with a Copy button instead of the browser note", async () => {
    const { page } = await openApp(browser, server, ON);
    await emit(page, "velto-gate", { needs: "link" });
    await waitForScreen(page, "connect");
    await page.getByRole("button", { name: "Connect" }).click();
    await waitForText(page, "[data-testid=link-note]", "finish sign-in in the browser that just opened…");
    const url = "http://127.0.0.1:8787/link/abc?code=XY12";
    await emit(page, "velto-link-state", { state: "waiting", url, opened: false });
    await waitForText(page, "[data-testid=link-note]", "No browser opened. Open this address in your browser:");
    await waitForText(page, "[data-testid=link-url]", url);
    await page.getByRole("button", { name: "Copy" }).click();
    await page.getByRole("button", { name: "Copied" }).waitFor();
    assert.deepEqual((await calls(page)).filter(([n]) => n === "copy_text"), [["copy_text", { text: url }]]);

    // With a browser opened the usual note stays; an error takes the address away.
    await emit(page, "velto-link-state", { state: "waiting", url, opened: true });
    await waitForText(page, "[data-testid=link-note]", "finish sign-in in the browser that just opened…");
    await emit(page, "velto-link-state", { state: "error", detail: "the sign-in expired\n\n" });
    await waitForText(page, "[data-testid=link-note]", "the sign-in expired");
    assert.equal(await page.locator("[data-testid=link-url]").count(), 0);
    await page.close();
  });

  test("brand: the brand screen signs the browser in as Connect does; an unknown gate empties the body", async () => {
    const { page } = await openApp(browser, server, OFF);
    await emit(page, "velto-gate", { needs: "link" });
    await waitForScreen(page, "connect");
    await page.getByRole("button", { name: "Connect" }).click();
    await emit(page, "velto-gate", { needs: "brand" });
    await waitForScreen(page, "brand");
    assert.equal(await page.locator("[data-testid=brand-note]").count(), 0, "the link gate's note is gone");
    assert.ok(await page.getByRole("heading", { name: "Name your brand" }).isVisible());
    assert.ok(await page.getByText("Tell us which brand your team works for, in the browser.").isVisible());
    await page.getByRole("button", { name: "Set your brand" }).click();
    await waitForText(page, "[data-testid=brand-note]", "sign in and name your brand in the browser that just opened…");
    assert.deepEqual((await callNames(page)).filter((n) => n === "begin_link"), ["begin_link", "begin_link"]);
    assert.equal((await callNames(page)).includes("open_account"), false);
    const url = "http://127.0.0.1:8787/link?c=XY12";
    await emit(page, "velto-link-state", { state: "waiting", url, opened: true });
    await waitForText(page, "[data-testid=brand-note]", "sign in and name your brand in the browser that just opened…");
    await waitForText(page, "[data-testid=link-url]", url);
    await emit(page, "velto-link-state", { state: "linked" });
    await waitForScreen(page, "welcome");
    await emit(page, "velto-gate", { needs: "payment" });
    await waitForScreen(page, "empty");
    await emitOffContract(page, "velto-gate", {});
    await waitForScreen(page, "welcome");
    await page.close();
  });

  test("brand without a browser: the sign-in address, wrapped whole, with a Copy button", async () => {
    const url = "http://127.0.0.1:4698/link?c=a-code-with-a-rather-long-tail-that-never-ends-soon-and-then-some-more";
    const { page } = await openApp(browser, server, OFF);
    await emit(page, "velto-gate", { needs: "brand" });
    await waitForScreen(page, "brand");
    await page.getByRole("button", { name: "Set your brand" }).click();
    await emit(page, "velto-link-state", { state: "waiting", url, opened: false });
    await waitForText(page, "[data-testid=brand-note]", "No browser opened. Open this address in your browser:");
    await waitForText(page, "[data-testid=link-url]", url);
    // Nothing of it is cut or hidden: it wraps inside the window.
    const fits = await page.locator("[data-testid=link-url]").evaluate((el) => ({
      inside: el.scrollWidth <= el.clientWidth && el.getBoundingClientRect().right <= window.innerWidth,
      lines: Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)),
    }));
    assert.ok(fits.inside && fits.lines > 1, JSON.stringify(fits));
    await page.getByRole("button", { name: "Copy" }).click();
    await page.getByRole("button", { name: "Copied" }).waitFor();
    assert.deepEqual((await calls(page)).filter(([n]) => n === "copy_text"), [["copy_text", { text: url }]]);

    // A sign-in that fails says so and offers no stale address.
    await emit(page, "velto-link-state", { state: "error", detail: "could not start linking — try again" });
    await waitForText(page, "[data-testid=brand-note]", "could not start linking — try again");
    assert.equal(await page.locator("[data-testid=link-url]").count(), 0);
    await page.close();
  });
});

describe("chat", () => {
  test("a message is sent trimmed, the reply streams in as Markdown and DONE closes it", async () => {
    const { page } = await openApp(browser, server, { ...ON, send_message: { __hold: true } });
    await waitForScreen(page, "conversation");
    const box = page.getByPlaceholder("Message your agent…");
    await box.fill("   ");
    await box.press("Enter");
    await box.fill("  line one");
    await box.press("Shift+Enter");
    await box.type("line two  ");
    assert.equal(await box.inputValue(), "  line one\nline two  ");
    await box.press("Enter");
    assert.equal(await box.inputValue(), "");
    await page.waitForFunction(() => window.__stub.calls.some(([n]) => n === "send_message"));
    assert.deepEqual((await calls(page)).filter(([n]) => n === "send_message"), [["send_message", { text: "line one\nline two" }]]);
    await waitForText(page, "[data-role=user] div", "line one\nline two");
    await page.locator("[data-testid=thinking]").waitFor();
    assert.ok(await page.getByRole("button", { name: "Stop" }).isVisible());
    assert.ok(await page.getByRole("button", { name: "Return the workspace to the last snapshot" }).isDisabled());

    // A chunk before the reply stream exists waits as an orphan.
    await release(page, "send_message", { ok: true });
    await page.waitForTimeout(50);
    await emit(page, "velto-chat-chunk", { text: "Here is **bold**" });
    await emit(page, "velto-status", { state: "WORKING", line: "working: Read file" });
    await emit(page, "velto-chat-chunk", { text: " and `code`." });
    await page.locator("[data-role=agent] strong").waitFor();
    await waitForText(page, "[data-testid=status-label]", "working on: your message");
    assert.ok(await page.getByRole("button", { name: "Return the workspace to the last snapshot" }).isDisabled());
    assert.equal(await page.locator("[data-testid=thinking]").count(), 0);
    await emit(page, "velto-status", { state: "IDLE", line: "turn done" });
    await page.getByRole("button", { name: "Send" }).waitFor();
    assert.deepEqual(await agentText(page), ["Here is bold and code."]);
    assert.ok(await page.getByRole("button", { name: "Return the workspace to the last snapshot" }).isEnabled());
    await page.close();
  });

  test("Stop asks the native side to stop the turn; what the turn still sends never shows", async () => {
    const { page } = await openApp(browser, server, { ...ON, stop_chat_turn: null });
    await waitForScreen(page, "conversation");
    await send(page, "go");
    await page.getByRole("button", { name: "Stop" }).waitFor();
    await emit(page, "velto-chat-chunk", { text: "first" });
    await page.locator("[data-role=agent]").waitFor();
    await page.getByRole("button", { name: "Stop" }).click();
    await page.getByRole("button", { name: "Send" }).waitFor();
    await page.waitForFunction(() => window.__stub.calls.some(([n]) => n === "stop_chat_turn"));
    await emit(page, "velto-chat-chunk", { text: "after " });
    await emit(page, "velto-chat-tool", { id: "late", title: "a late step", kind: "edit", status: "completed" });
    await emit(page, "velto-chat-chunk", { text: "stop" });
    await emit(page, "velto-status", { state: "IDLE", line: "stopped \u2014 your agent left the rest of that answer" });

    // The next message is a reply of its own, and is not ended by the stopped turn's end.
    await send(page, "again");
    await emit(page, "velto-chat-chunk", { text: "fresh" });
    await emit(page, "velto-status", { state: "IDLE", line: "turn done" });
    await waitForTexts(page, "[data-role=agent]", ["first", "fresh"]);
    assert.equal(await page.locator("[data-role=tool]").count(), 0);
    assert.deepEqual((await callNames(page)).filter((n) => /message|stop/.test(n)), ["send_message", "stop_chat_turn", "send_message"]);
    await page.close();
  });

  test("the agent's steps sit between the parts of its reply, each once, the words around them kept apart", async () => {
    const { page, errors } = await openApp(browser, server, ON);
    await waitForScreen(page, "conversation");
    await send(page, "make hello.txt");
    await emit(page, "velto-chat-chunk", { text: "I'll create hello.txt now." });
    await emit(page, "velto-chat-tool", { id: "c1", title: "Write hello.txt", kind: "edit", status: "pending" });
    await emit(page, "velto-chat-tool", { id: "c2", title: "printf hi", kind: "execute", status: "in_progress" });
    await emit(page, "velto-chat-tool", {
      id: "c1", title: "Write hello.txt", kind: "edit", status: "completed",
      detail: "hello.txt\n-old line\n+hi", detail_kind: "diff",
    });
    await emit(page, "velto-chat-tool", { id: "c2", title: "printf hi", kind: "execute", status: "failed", detail: "exit 1", detail_kind: "output" });
    await emit(page, "velto-chat-chunk", { text: "Done. I created it." });
    await emit(page, "velto-chat-usage", { tokens: 1234 });
    await emit(page, "velto-status", { state: "IDLE", line: "turn done" });
    await page.getByRole("button", { name: "Send" }).waitFor();

    const agent = page.locator("[data-role=agent]");
    assert.equal(await agent.count(), 1);
    const order = await agent.locator(":scope > *").evaluateAll((els) =>
      els.map((e) => (e.dataset.role === "tool" ? `step ${e.dataset.status}` : e.textContent.trim())),
    );
    assert.deepEqual(order, ["I'll create hello.txt now.", "step completed", "step failed", "Done. I created it.", "1,234 tokens"]);
    assert.deepEqual(await page.locator("[data-role=tool] [data-testid=tool-status]").allTextContents(), ["done", "failed"]);
    assert.deepEqual(await page.locator("[data-role=tool] [data-testid=tool-title]").allTextContents(), ["Write hello.txt", "printf hi"]);

    // The diff folds open on click, one line a row.
    const edit = page.locator("[data-role=tool][data-kind=edit]");
    assert.equal(await edit.locator("[data-testid=tool-detail]").isVisible(), false);
    await edit.locator("summary").click();
    await edit.locator("[data-testid=tool-detail]").waitFor();
    assert.deepEqual(await edit.locator("[data-testid=tool-detail] > div").allTextContents(), ["hello.txt", "-old line", "+hi"]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("hostile step titles, diffs and outputs stay text: nothing runs, loads or calls", async () => {
    const { page, errors } = await openApp(browser, server, ON);
    await waitForScreen(page, "conversation");
    await send(page, "go");
    const evil = `<img src=x onerror="window.__pwned='img'"><script>window.__pwned='script'</script>`;
    await emit(page, "velto-chat-tool", { id: "<b>x</b>", title: evil, kind: "<svg onload=alert(1)>", status: "completed\" onclick=\"x", detail: `${evil}\n+[link](javascript:window.__pwned='link')`, detail_kind: "diff" });
    await emit(page, "velto-chat-tool", { id: "o", title: "**bold** `code`", kind: "execute", status: "completed", detail: `<iframe src="https://example.test"></iframe>\n$(rm -rf ~)`, detail_kind: "output" });
    await emit(page, "velto-status", { state: "IDLE", line: "turn done" });
    await page.getByRole("button", { name: "Send" }).waitFor();
    for (const summary of await page.locator("[data-role=tool] summary").all()) await summary.click();
    await page.waitForTimeout(200);

    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    const steps = page.locator("[data-role=tool]");
    assert.equal(await steps.count(), 2);
    assert.equal(await steps.locator("script, iframe, img, a, b, strong, code, [onerror], [onload], [onclick]").count(), 0);
    assert.equal(await steps.first().locator("[data-testid=tool-title]").textContent(), evil);
    assert.equal(await steps.nth(1).locator("[data-testid=tool-title]").textContent(), "**bold** `code`");
    assert.deepEqual(await steps.first().locator("[data-testid=tool-detail] > div").allTextContents(), [evil, "+[link](javascript:window.__pwned='link')"]);
    // An unknown kind and status take the plain defaults.
    assert.deepEqual(await steps.first().locator("[data-testid=tool-status]").textContent(), "waiting");
    // The only other call: the read of the last task's outcome from the history.
    assert.deepEqual((await callNames(page)).filter((n) => n !== "get_history"), ["backend_status", "get_config", "get_conversation", "send_message"]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("an ERROR during a reply leaves the partial reply with the reason as a note under it", async () => {
    const { page } = await openApp(browser, server, ON);
    await waitForScreen(page, "conversation");
    const reset = page.getByRole("button", { name: "Return the workspace to the last snapshot" });
    await send(page, "go");
    await emit(page, "velto-chat-chunk", { text: "partial" });
    await page.locator("[data-role=agent]").waitFor();
    assert.ok(await reset.isDisabled());
    await emit(page, "velto-status", { state: "ERROR", line: "the agent stopped answering\n)\n", severity: "err" });
    await page.getByRole("button", { name: "Send" }).waitFor();
    await waitForText(page, "[data-role=system]", "the agent stopped answering )");
    const shown = await page.locator("[data-role]").evaluateAll((els) => els.map((e) => e.dataset.role));
    assert.deepEqual(shown, ["user", "agent", "system"]);
    assert.deepEqual(await agentText(page), ["partial"]);
    // The reset follows the state the agent is in, not the failed send.
    await page.waitForFunction(() => !document.querySelector("[aria-label='Return the workspace to the last snapshot']").disabled);

    // The next send works as usual.
    await send(page, "again");
    await emit(page, "velto-chat-chunk", { text: "fine now" });
    await emit(page, "velto-status", { state: "IDLE", line: "turn done" });
    await waitForTexts(page, "[data-role=agent]", ["partial", "fine now"]);
    await page.close();
  });

  test("an ERROR outside a reply is a system note; an empty line gives something went wrong", async () => {
    const { page } = await openApp(browser, server, ON);
    await waitForScreen(page, "conversation");
    await emit(page, "velto-status", { state: "ERROR", line: "" });
    await waitForText(page, "[data-role=system]", "something went wrong");
    await page.close();
  });

  test("the reset control is off while a run works on the workspace and back once it is done", async () => {
    const { page } = await openApp(browser, server, ON);
    await waitForScreen(page, "conversation");
    const reset = page.getByRole("button", { name: "Return the workspace to the last snapshot" });
    assert.ok(await reset.isEnabled());
    for (const [state, enabled] of [["DELIVERING", false], ["WORKING", false], ["DONE", true], ["WORKING", false], ["ERROR", true]]) {
      await emit(page, "velto-status", { state, line: state.toLowerCase(), severity: "" });
      await page.waitForFunction(
        (on) => document.querySelector("[aria-label='Return the workspace to the last snapshot']").disabled === !on,
        enabled,
      );
    }
    await page.close();
  });

  test("a message typed while a reply streams is shown as queued and sent once the reply is done", async () => {
    const { page } = await openApp(browser, server, ON);
    await waitForScreen(page, "conversation");
    await send(page, "first");
    await emit(page, "velto-chat-chunk", { text: "working on it" });
    await page.locator("[data-role=agent]").waitFor();
    await send(page, "second", { queues: true });
    await send(page, "third", { queues: true });
    await waitForText(page, "[data-role=queued] div", "second");
    assert.equal(await page.locator("[data-role=queued]").count(), 2);
    assert.ok((await page.locator("[data-role=queued]").first().textContent()).includes("queued"));
    const sent = async () => (await calls(page)).filter(([n]) => n === "send_message").map(([, a]) => a.text);
    assert.deepEqual(await sent(), ["first"]);
    assert.equal(await page.getByPlaceholder("Message your agent…").inputValue(), "");

    await emit(page, "velto-status", { state: "IDLE", line: "turn done" });
    await page.waitForFunction(() => window.__stub.calls.filter(([n]) => n === "send_message").length === 2);
    assert.deepEqual(await sent(), ["first", "second"]);
    await page.waitForFunction(() => document.querySelectorAll("[data-role=queued]").length === 1);
    await emit(page, "velto-chat-chunk", { text: "done with two" });
    await emit(page, "velto-status", { state: "IDLE", line: "turn done" });
    await page.waitForFunction(() => window.__stub.calls.filter(([n]) => n === "send_message").length === 3);
    await emit(page, "velto-status", { state: "IDLE", line: "turn done" });
    await page.getByRole("button", { name: "Send" }).waitFor();
    assert.deepEqual(await sent(), ["first", "second", "third"]);
    assert.equal(await page.locator("[data-role=queued]").count(), 0);
    const users = await page.locator("[data-role=user]").allTextContents();
    assert.deepEqual(users, ["first", "second", "third"]);
    await page.close();
  });

  test("a growing reply keeps the view at the bottom; scrolled up it stays put, and the jump button returns", async () => {
    const { page } = await openApp(browser, server, ON);
    await waitForScreen(page, "conversation");
    await send(page, "go");
    const scroller = page.locator("[data-screen=conversation] .overflow-y-auto");
    const atBottom = (why) =>
      page
        .waitForFunction(() => {
          const el = document.querySelector("[data-screen=conversation] .overflow-y-auto");
          return el.scrollHeight > el.clientHeight && el.scrollHeight - el.scrollTop - el.clientHeight < 2;
        }, null, { timeout: 2000 })
        .catch(() => assert.fail(why));
    const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const jump = page.getByRole("button", { name: "Scroll to the latest message" });
    const more = async (n) => {
      const before = await scroller.evaluate((el) => el.scrollHeight);
      for (let i = 0; i < n; i++) await emit(page, "velto-chat-chunk", { text: `Line ${i} of a long reply.\n\n` });
      await page.waitForFunction(([b]) => document.querySelector("[data-screen=conversation] .overflow-y-auto").scrollHeight > b, [before]);
    };
    await more(40);
    await atBottom("the view did not follow the reply");
    assert.equal(await jump.count(), 0);
    await more(10);
    await atBottom("the view fell behind the reply");

    // The user scrolls up to read: more text leaves the view where it is.
    await scroller.hover();
    await page.mouse.wheel(0, -300);
    await jump.waitFor();
    const top = await scroller.evaluate((el) => el.scrollTop);
    await more(10);
    await frames();
    assert.equal(await scroller.evaluate((el) => el.scrollTop), top);

    // The jump button goes to the latest text and the view follows it again.
    await jump.click();
    await page.waitForFunction(() => !document.querySelector("[aria-label='Scroll to the latest message']"));
    await atBottom("the jump button did not reach the latest text");
    await more(10);
    await atBottom("the view did not follow the reply after the jump");
    await emit(page, "velto-status", { state: "DONE", line: "done" });
    await page.close();
  });

  test("velto-chat-clear brings back the empty state", async () => {
    const { page } = await openApp(browser, server, ON);
    await send(page, "hello");
    await emit(page, "velto-status", { state: "DONE", line: "" });
    await page.locator("[data-role=user]").waitFor();
    await emit(page, "velto-chat-clear", {});
    await waitForText(page, "[data-testid=empty-state] p", "Tell your agent what to do, or work together here.");
    await page.close();
  });

  test("out-of-band messages that arrive while off are held and shown in order once on", async () => {
    const { page } = await openApp(browser, server, OFF);
    await waitForScreen(page, "welcome");
    await emit(page, "velto-chat-chunk", { text: "while you were away" });
    await emit(page, "velto-status", { state: "ERROR", line: "a task failed" });
    await emit(page, "velto-chat-chunk", { text: "second thought" });
    await emit(page, "velto-status", { state: "PAUSED", line: "" });
    await page.waitForTimeout(50);
    await page.getByRole("button", { name: "Work with me" }).click();
    await waitForScreen(page, "conversation");
    await waitForTexts(page, "[data-role]", ["while you were away", "a task failed", "second thought"]);
    const roles = await page.locator("[data-role]").evaluateAll((els) => els.map((e) => e.dataset.role));
    assert.deepEqual(roles, ["agent", "system", "agent"]);
    await page.close();
  });
});

describe("kept conversation", () => {
  const KEPT = {
    entries: [
      {
        kind: "turn",
        at: 1700000000,
        user: "fix the typo",
        parts: [
          { text: "Looking at it." },
          { step: { id: "c1", title: "Edit README.md", kind: "edit", status: "completed", detail: "README.md\n-teh\n+the", detail_kind: "diff" } },
          { text: "Fixed **it**." },
        ],
        usage: { cents: 1.2 },
        outcome: "done",
        sentence: "",
      },
      { kind: "turn", at: 1700000100, user: "and the other one", parts: [], usage: {}, outcome: "failed", sentence: "the chat hit a snag: the agent went away" },
      { kind: "note", at: 1700000200, user: "", parts: [], usage: {}, outcome: "done", sentence: "Your agent starts fresh: it does not remember the conversation above, which stays here for you to read." },
    ],
  };
  const keptTexts = [
    "fix the typo",
    "and the other one",
    "the chat hit a snag: the agent went away",
    "Your agent starts fresh: it does not remember the conversation above, which stays here for you to read.",
  ];
  const many = (n) => ({
    entries: Array.from({ length: n }, (_, i) => ({
      kind: "turn", at: 1700000000 + i, user: `question ${i}`, parts: [{ text: `Answer ${i}, with a paragraph long enough to wrap.` }], usage: {}, outcome: "done", sentence: "",
    })),
  });
  const roles = (page) => page.locator("[data-role]").evaluateAll((els) => els.map((e) => e.dataset.role));

  test("the kept conversation shows again at boot, off and on, in order and scrolled to its end", async () => {
    const { page, errors } = await openApp(browser, server, { ...OFF, get_conversation: KEPT });
    await waitForScreen(page, "welcome");
    await page.locator("[data-role=system]").nth(1).waitFor();
    assert.deepEqual(await roles(page), ["user", "agent", "tool", "user", "system", "system"]);
    assert.deepEqual(await page.locator("[data-role=user]").allTextContents(), ["fix the typo", "and the other one"]);
    const system = await page.locator("[data-role=system]").allTextContents();
    assert.deepEqual(system, keptTexts.slice(2));
    // The reply as it came: its words, its step between them, rendered, and what it cost.
    await waitForText(page, "[data-role=agent] strong", "it");
    assert.ok((await agentText(page))[0].includes("Looking at it."));
    assert.ok((await page.locator("[data-role=agent]").textContent()).includes("Edit README.md"));
    await waitForText(page, "[data-testid=reply-usage]", "about 1.2 cents");
    // The choice is still there, under the conversation.
    await page.getByRole("button", { name: "Work with me" }).click();
    await waitForScreen(page, "conversation");
    assert.deepEqual(await roles(page), ["user", "agent", "tool", "user", "system", "system"]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a long kept conversation opens at its end", async () => {
    const { page } = await openApp(browser, server, { ...ON, get_conversation: many(200) });
    await waitForScreen(page, "conversation");
    await page.locator("[data-role=agent]").nth(199).waitFor();
    await page.waitForFunction(() => {
      const el = document.querySelector("[data-screen=conversation] .overflow-y-auto");
      return el && el.scrollHeight > el.clientHeight && el.scrollHeight - el.scrollTop - el.clientHeight < 2;
    }, null, { timeout: 5000 });
    assert.equal(await page.getByRole("button", { name: "Scroll to the latest message" }).count(), 0);
    await page.close();
  });

  test("New conversation asks first, then clears the conversation and asks the native side for a new one", async () => {
    const { page } = await openApp(browser, server, { ...ON, get_conversation: KEPT, new_conversation: { ok: true } });
    await waitForScreen(page, "conversation");
    await page.locator("[data-role=user]").first().waitFor();
    const questions = [];
    let accept = false;
    page.on("dialog", (d) => {
      questions.push(d.message());
      void (accept ? d.accept() : d.dismiss());
    });
    const button = page.getByRole("button", { name: "New conversation" });
    await button.click();
    assert.equal(questions.length, 1);
    assert.ok(questions[0].startsWith("Start a new conversation?"));
    assert.equal(await page.locator("[data-role=user]").count(), 2);
    assert.ok(!(await callNames(page)).includes("new_conversation"));

    accept = true;
    await button.click();
    await waitForText(page, "[data-testid=empty-state] p", "Tell your agent what to do, or work together here.");
    await page.waitForFunction(() => window.__stub.calls.some(([n]) => n === "new_conversation"));
    await page.close();
  });

  test("a failed New conversation says why in the conversation", async () => {
    const { page } = await openApp(browser, server, { ...ON, new_conversation: { ok: false, error: "the earlier conversation could not be cleared: disk full" } });
    await waitForScreen(page, "conversation");
    page.on("dialog", (d) => void d.accept());
    await page.getByRole("button", { name: "New conversation" }).click();
    await waitForText(page, "[data-role=system]", "the earlier conversation could not be cleared: disk full");
    await page.close();
  });

  test("the starts-fresh line comes after the reply under way, or at once without one", async () => {
    const { page } = await openApp(browser, server, ON);
    await waitForScreen(page, "conversation");
    await emit(page, "velto-chat-note", { text: "starts fresh" });
    await waitForText(page, "[data-role=system]", "starts fresh");
    await send(page, "hello");
    await emit(page, "velto-chat-chunk", { text: "Hi there." });
    await emit(page, "velto-chat-note", { text: "fresh again" });
    await emit(page, "velto-status", { state: "IDLE", line: "turn done" });
    await page.locator("[data-role=system]").nth(1).waitFor();
    assert.deepEqual(await roles(page), ["system", "user", "agent", "system"]);
    await page.close();
  });
});

describe("copy and reset", () => {
  test("the copy button appears on the status that offers the failed prompt and stays until a copy succeeds", async () => {
    const { page } = await openApp(browser, server, {
      ...ON,
      copy_failed_prompt: { ok: false, error: "the prompt could not be handed to the clipboard" },
    });
    await waitForScreen(page, "conversation");
    const button = page.getByRole("button", { name: "Copy the prompt to paste by hand" });
    assert.equal(await button.count(), 0);
    // Words alone offer nothing: only the status's mark does.
    await emit(page, "velto-status", { state: "NEEDS-YOU", line: "copy the prompt with the button below", severity: "err" });
    await waitForText(page, "[data-testid=status-text]", "copy the prompt with the button below");
    assert.equal(await button.count(), 0);
    await emit(page, "velto-status", {
      state: "NEEDS-YOU", line: "delivery failed — copy the prompt and paste it by hand", severity: "err", failed_prompt: true,
    });
    await button.waitFor();
    await button.click();
    await page.waitForFunction(() => window.__stub.calls.some(([n]) => n === "copy_failed_prompt"));
    await page.waitForTimeout(50);
    assert.equal(await button.count(), 1);
    await setAnswer(page, "copy_failed_prompt", { ok: true });
    await button.click();
    await button.waitFor({ state: "detached" });
    await page.close();
  });

  test("reset asks first; cancel does nothing, OK resets and a failure becomes a system note", async () => {
    // A native side without the preview command: the plain question.
    const { page } = await openApp(browser, server, { ...ON, reset_preview: undefined, force_reset: { ok: false, error: "no snapshot yet" } });
    await waitForScreen(page, "conversation");
    const reset = page.getByRole("button", { name: "Return the workspace to the last snapshot" });
    const questions = [];
    let accept = false;
    page.on("dialog", (d) => {
      questions.push(`${d.type()}: ${d.message()}`);
      void (accept ? d.accept() : d.dismiss());
    });
    await reset.click();
    await page.waitForTimeout(50);
    assert.deepEqual(questions, [
      "confirm: Return the workspace to the last snapshot? Everything your team did since then is undone.",
    ]);
    assert.ok(!(await callNames(page)).includes("force_reset"));

    accept = true;
    await reset.click();
    await waitForText(page, "[data-role=system]", "no snapshot yet");
    assert.equal((await callNames(page)).filter((n) => n === "force_reset").length, 1);
    assert.ok(await reset.isEnabled());

    await setAnswer(page, "force_reset", { ok: true });
    await reset.click();
    await page.waitForFunction(() => window.__stub.calls.filter(([n]) => n === "force_reset").length === 2);
    await page.waitForTimeout(50);
    assert.equal(await page.locator("[data-role=system]").count(), 1);
    await page.close();
  });

  test("the question names what goes; after the reset Undo reset is offered until the next run starts", async () => {
    const paths = Array.from({ length: 10 }, (_, i) => `src/file-${i}.ts`);
    const { page } = await openApp(browser, server, {
      ...ON, reset_preview: { ok: true, total: 14, paths, snapshot: "abc1234", not_covered: [] }, force_reset: { ok: true, undo: true },
    });
    await waitForScreen(page, "conversation");
    const reset = page.getByRole("button", { name: "Return the workspace to the last snapshot" });
    const undo = page.getByRole("button", { name: "Undo reset" });
    const questions = [];
    page.on("dialog", (d) => {
      questions.push(d.message());
      void d.accept();
    });
    await reset.click();
    await undo.waitFor();
    assert.deepEqual(questions, [
      [
        "Return the workspace to the last snapshot? Everything your team did since then is undone.",
        "",
        "14 files will be deleted or changed back:",
        ...paths.map((p) => `• ${p}`),
        "… and 4 more",
      ].join("\n"),
    ]);
    assert.deepEqual((await callNames(page)).filter((n) => /reset/.test(n)), ["reset_preview", "force_reset"]);

    // Undo: a failure is a note and the offer stays; a success takes the offer away.
    await setAnswer(page, "undo_reset", { ok: false, error: "the undo point is gone\n" });
    await undo.click();
    await waitForText(page, "[data-role=system]", "the undo point is gone");
    assert.ok(await undo.isVisible());
    await setAnswer(page, "undo_reset", { ok: true });
    await undo.click();
    await undo.waitFor({ state: "detached" });
    assert.equal((await callNames(page)).filter((n) => n === "undo_reset").length, 2);

    // The offer ends when a run starts, or when the user sends a message.
    await reset.click();
    await undo.waitFor();
    await emit(page, "velto-status", { state: "THINKING", line: "asking" });
    await page.waitForTimeout(50);
    assert.ok(await undo.isVisible());
    await emit(page, "velto-status", { state: "DELIVERING", line: "starting a task" });
    await undo.waitFor({ state: "detached" });
    await emit(page, "velto-status", { state: "DONE", line: "done", severity: "ok" });
    await reset.click();
    await undo.waitFor();
    await send(page, "next task");
    await undo.waitFor({ state: "detached" });
    await page.close();
  });

  test("the question names what the snapshot does not cover and then promises no full undo", async () => {
    // A name can hold a line break or a direction override: shown escaped, it forges no line.
    const notCovered = ["big.log", "node_modules/", "sub/", "x\n• nothing else changes"];
    const paths = ["agent.txt", "report\u202Etxt.exe"];
    const { page } = await openApp(browser, server, {
      ...ON, reset_preview: { ok: true, total: 2, paths, snapshot: "abc1234", not_covered: notCovered },
      force_reset: { ok: true, undo: true },
    });
    await waitForScreen(page, "conversation");
    const questions = [];
    page.on("dialog", (d) => {
      questions.push(d.message());
      void d.dismiss();
    });
    await page.getByRole("button", { name: "Return the workspace to the last snapshot" }).click();
    await page.waitForFunction(() => window.__stub.calls.some(([n]) => n === "reset_preview"));
    await page.waitForTimeout(50);
    assert.deepEqual(questions, [
      [
        "Return the workspace to the last snapshot?",
        "",
        "2 files will be deleted or changed back:",
        "• agent.txt",
        "• report\\u{202e}txt.exe",
        "",
        "Changed since, but not covered by the snapshot, so left as it is:",
        "• big.log",
        "• node_modules/",
        "• sub/",
        "• x\\n• nothing else changes",
      ].join("\n"),
    ]);
    assert.ok(!(await callNames(page)).includes("force_reset"));
    await page.close();
  });

  test("a reset that stopped part way says so and still offers its undo", async () => {
    const error = "the reset stopped part way (Undo reset puts everything back): a.txt could not be written back";
    const { page } = await openApp(browser, server, {
      ...ON, reset_preview: { ok: true, total: 1, paths: ["a.txt"], snapshot: "abc1234", not_covered: [] },
      force_reset: { ok: false, error, undo: true },
    });
    await waitForScreen(page, "conversation");
    page.on("dialog", (d) => void d.accept());
    await page.getByRole("button", { name: "Return the workspace to the last snapshot" }).click();
    await waitForText(page, "[data-role=system]", error);
    await page.getByRole("button", { name: "Undo reset" }).waitFor();
    await page.close();
  });

  test("a preview that refuses or finds nothing to undo asks nothing and says why", async () => {
    const { page } = await openApp(browser, server, { ...ON, reset_preview: { ok: false, error: "no snapshot on record yet" } });
    await waitForScreen(page, "conversation");
    const questions = [];
    page.on("dialog", (d) => {
      questions.push(d.message());
      void d.accept();
    });
    const reset = page.getByRole("button", { name: "Return the workspace to the last snapshot" });
    await reset.click();
    await waitForText(page, "[data-role=system]", "no snapshot on record yet");
    await setAnswer(page, "reset_preview", { ok: true, total: 0, paths: [], snapshot: "abc1234", not_covered: [] });
    await reset.click();
    await page.waitForFunction(() => document.querySelectorAll("[data-role=system]").length === 2);
    assert.match(await page.locator("[data-role=system]").nth(1).textContent(), /^Nothing to undo/);
    assert.deepEqual(questions, []);
    assert.ok(!(await callNames(page)).includes("force_reset"));
    await page.close();
  });

});

describe("status line", () => {
  // The fade shrunk, so the tests wait for a fade, or for its moment to pass, in a blink.
  const timing = { statusFadeMs: 200 };

  test("shows the latest line with its severity and time; errors stay, the rest fade", async () => {
    const { page } = await openApp(browser, server, ON, { timing });
    await waitForScreen(page, "conversation");
    assert.equal(await page.locator("[data-testid=status-line]").count(), 0);
    const line = page.locator("[data-testid=status-line]");
    // The text's colour as red, green and blue, whatever notation the style sheet uses.
    const colour = () =>
      line.evaluate((el) => {
        const canvas = document.createElement("canvas");
        canvas.width = canvas.height = 1;
        const ctx = canvas.getContext("2d");
        ctx.fillStyle = getComputedStyle(el).color;
        ctx.fillRect(0, 0, 1, 1);
        return Array.from(ctx.getImageData(0, 0, 1, 1).data.slice(0, 3)).join(",");
      });
    const table = [
      ["IDLE", "the team server cannot be reached\n", "err", "the team server cannot be reached"],
      ["UPDATING", "installing version 1.5.0", "ok", "installing version 1.5.0"],
      ["WORKING", "working: Read file", undefined, "working: Read file"],
    ];
    const colours = [];
    for (const [state, text, severity, shown] of table) {
      await emit(page, "velto-status", severity === undefined ? { state, line: text } : { state, line: text, severity });
      await waitForText(page, "[data-testid=status-text]", shown);
      assert.equal(await line.getAttribute("data-severity"), severity ?? "");
      assert.match(await page.locator("[data-testid=status-time]").textContent(), /\d{1,2}:\d{2}/);
      colours.push(await colour());
    }
    // Red, green and muted grey.
    const [r, g, m] = colours.map((c) => c.split(",").map(Number));
    assert.ok(r[0] > 150 && r[1] < 100, `error colour ${colours[0]}`);
    assert.ok(g[1] > g[0] && g[1] > g[2], `ok colour ${colours[1]}`);
    assert.ok(Math.abs(m[0] - m[1]) < 10 && Math.abs(m[1] - m[2]) < 10, `muted colour ${colours[2]}`);

    // A neutral line fades; an error stays until the next status.
    await page.waitForFunction(() => document.querySelector("[data-testid=status-line]").dataset.faded === "true", null, { timeout: 15000 });
    await emit(page, "velto-status", { state: "IDLE", line: "the update failed: no space left", severity: "err" });
    await waitForText(page, "[data-testid=status-text]", "the update failed: no space left");
    assert.equal(await line.getAttribute("data-faded"), "false");
    await outlastStatusFade(page);
    assert.equal(await line.getAttribute("data-faded"), "false");
    await emit(page, "velto-status", { state: "IDLE", line: "VELTO is up to date", severity: "ok" });
    await waitForText(page, "[data-testid=status-text]", "VELTO is up to date");
    assert.equal(await line.getAttribute("data-severity"), "ok");
    await page.close();
  });

  test("a line that waits for the user stays, and a long address in it wraps instead of being cut", async () => {
    const { page } = await openApp(browser, server, ON, { timing });
    const line = "one step left: name your brand at 127.0.0.1:46983/account?machine=a-machine-with-a-rather-long-name-that-never-ends";
    await emit(page, "velto-status", { state: "PAUSED", line });
    await waitForText(page, "[data-testid=status-text]", line);
    const shown = await page.locator("[data-testid=status-text]").evaluate((el) => ({
      whole: el.scrollWidth <= el.clientWidth && el.getBoundingClientRect().right <= window.innerWidth,
      lines: Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)),
    }));
    assert.ok(shown.whole && shown.lines > 1, JSON.stringify(shown));
    await outlastStatusFade(page);
    assert.equal(await page.locator("[data-testid=status-line]").getAttribute("data-faded"), "false");
    await page.close();
  });
});

describe("welcome", () => {
  test("the welcome screen shows the application's icon", async () => {
    const { page } = await openApp(browser, server, OFF);
    await waitForScreen(page, "welcome");
    const icon = page.locator("[data-testid=app-icon]");
    await page.waitForFunction(() => {
      const img = document.querySelector("[data-testid=app-icon]");
      return img && img.complete && img.naturalWidth > 0;
    });
    const src = await icon.getAttribute("src");
    // Served by the page itself, as the window's policy wants.
    assert.match(src, /^(\.\/|\/|http:\/\/127\.0\.0\.1:\d+\/)assets\/velto-[\w-]+\.svg$/);
    const box = await icon.boundingBox();
    assert.ok(box.width >= 40 && box.height >= 40, JSON.stringify(box));
    await page.screenshot({ path: join(artifacts, "page-welcome.png") });
    await page.close();
  });
});

describe("settings", () => {
  const SAVED = {
    ...OFF.get_settings, workspace: "/home/u/work", gateway_key_set: true, gateway_key_hint: "…9f2c",
    gateway_url: "https://gateway.example.test/v1", model: "small-model", linked: true, email: "me@example.com",
    model_in_use: "small-model (your settings) at https://gateway.example.test/v1 (your settings), key from your settings",
  };

  test("the gear opens the settings; Save sends what changed and a new key, never showing the saved one", async () => {
    const { page, errors } = await openApp(browser, server, { ...OFF, get_settings: SAVED });
    await waitForScreen(page, "welcome");
    await page.getByRole("button", { name: "Settings" }).click();
    await waitForScreen(page, "settings");
    const field = (name) => page.locator(`[name=${name}]`);
    await page.waitForFunction(() => document.querySelector("[name=model]")?.value === "small-model");
    assert.equal(await field("workspace").inputValue(), "/home/u/work");
    assert.equal(await field("gateway_url").inputValue(), "https://gateway.example.test/v1");
    assert.equal(await field("endpoint_url").inputValue(), "http://127.0.0.1:8787");
    assert.equal(await field("gateway_key").inputValue(), "");
    assert.equal(await field("gateway_key").getAttribute("type"), "password");
    assert.match(await field("gateway_key").getAttribute("placeholder"), /…9f2c/);
    await waitForText(page, "[data-testid=account-state]", "Your account me@example.com is linked.");
    await waitForText(page, "[data-testid=model-in-use]", `In use: ${SAVED.model_in_use}`);
    assert.equal(await page.locator("[data-testid=no-model]").count(), 0);
    assert.equal(await page.locator("[data-testid=workspace-default]").count(), 0, "a chosen folder is not the default");

    await field("model").fill("local-model");
    await field("gateway_url").fill("http://127.0.0.1:11434/v1 ");
    await field("gateway_key").fill("sk-new-key");
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator("[data-testid=settings-saved]").waitFor();
    const saves = (await calls(page)).filter(([n]) => n === "save_settings");
    assert.deepEqual(saves, [["save_settings", { settings: {
      endpoint_url: "http://127.0.0.1:8787", gateway_key: "sk-new-key", gateway_url: "http://127.0.0.1:11434/v1", model: "local-model",
      notifications: true,
    } }]]);
    assert.ok(!(await callNames(page)).includes("set_workspace"), "the workspace did not change");

    // The desktop notifications switch, shown as saved and sent when changed.
    await setAnswer(page, "get_settings", { ...SAVED, notifications: false });
    await page.getByRole("button", { name: "Close settings" }).click();
    await page.getByRole("button", { name: "Settings" }).click();
    await page.waitForFunction(() => document.querySelector("[name=notifications]")?.checked === false);
    await field("notifications").check();
    await page.getByRole("button", { name: "Save" }).click();
    await page.waitForFunction(() => document.querySelector("[data-testid=settings-saved]"));
    assert.equal((await calls(page)).filter(([n]) => n === "save_settings").at(-1)[1].settings.notifications, true);

    // Remove clears the key; a failed save is said as one sentence in the view.
    await setAnswer(page, "save_settings", { ok: false, error: "the settings file could not be written\n" });
    await page.getByRole("button", { name: "Remove" }).click();
    await page.getByRole("button", { name: "Save" }).click();
    await waitForText(page, "[data-testid=settings-error]", "the settings file could not be written");
    assert.equal((await calls(page)).filter(([n]) => n === "save_settings").at(-1)[1].settings.gateway_key, "");

    await page.getByRole("button", { name: "Close settings" }).click();
    await waitForScreen(page, "welcome");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a fresh machine: not linked though a token is set, the default folder shown as such, the defaults named, no model said", async () => {
    const NO_MODEL = "The agent has no model to think with yet: give it an AI gateway key, or the address of a model server that needs none (such as http://127.0.0.1:11434/v1).";
    const FRESH = {
      ...OFF.get_settings, workspace: "", linked: false, no_model: NO_MODEL,
      model_in_use: "vendor/model-1 (VELTO's default) at https://gateway.example.test/v1 (the agent's default), no key",
    };
    const { page, errors } = await openApp(browser, server, { ...OFF, get_config: config({ token: "" }), get_settings: FRESH });
    await page.getByRole("button", { name: "Settings" }).click();
    await waitForScreen(page, "settings");
    const field = (name) => page.locator(`[name=${name}]`);
    await page.waitForFunction(() => document.querySelector("[name=workspace]")?.value === "/home/u/VELTO-Workspace");
    await waitForText(page, "[data-testid=workspace-default]", "The default folder, made a repository for you; choose another to work elsewhere.");
    await waitForText(page, "[data-testid=account-state]", "Your account is not linked yet: switch the agent on and press Connect.");
    await waitForText(page, "[data-testid=no-model]", NO_MODEL);
    await waitForText(page, "[data-testid=model-in-use]", `In use: ${FRESH.model_in_use}`);
    assert.equal(await field("gateway_url").getAttribute("placeholder"), "the agent's default: https://gateway.example.test/v1");
    assert.equal(await field("model").getAttribute("placeholder"), "VELTO's default: vendor/model-1");
    assert.equal(await field("workspace").getAttribute("placeholder"), "the default: /home/u/VELTO-Workspace");

    // Saving leaves the default folder as it is: it is not chosen just because it was shown.
    await field("gateway_url").fill("http://127.0.0.1:11434/v1");
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator("[data-testid=settings-saved]").waitFor();
    assert.ok(!(await callNames(page)).includes("set_workspace"));
    // Once the reloaded settings have a model, the sentence goes.
    await setAnswer(page, "get_settings", { ...FRESH, gateway_url: "http://127.0.0.1:11434/v1", no_model: "" });
    await page.getByRole("button", { name: "Save" }).click();
    await page.waitForFunction(() => !document.querySelector("[data-testid=no-model]"));
    // Another folder typed in is set; the default note goes with it.
    await field("workspace").fill("/home/u/elsewhere");
    assert.equal(await page.locator("[data-testid=workspace-default]").count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the agent setting: zeph or a command line of one's own, tested by name and version, saved with its variables masked", async () => {
    const OWN = { ...SAVED, agent: { program: "/opt/agents/bin/acp", args: ["--stdio"], env: [{ name: "API_KEY", hint: "…abcd" }] } };
    const { page, errors } = await openApp(browser, server, {
      ...OFF, get_settings: OWN, test_agent: { ok: true, name: "Codex", version: "0.16.0", line: "Codex 0.16.0 answers and is ready" },
    });
    await page.getByRole("button", { name: "Settings" }).click();
    await waitForScreen(page, "settings");
    const field = (name) => page.locator(`[name=${name}]`);
    await page.waitForFunction(() => document.querySelector("[name=agent_program]")?.value === "/opt/agents/bin/acp");
    assert.equal(await field("agent_args").inputValue(), "--stdio");
    // A saved variable shows by name and hint only; its value never reached the page.
    await waitForText(page, "[data-testid=agent-variables] li span", "API_KEY saved …abcd");
    assert.equal(await field("agent_env").inputValue(), "");

    // Test runs the command line as it stands in the form.
    await field("agent_args").fill("--stdio\n--verbose\n");
    await field("agent_env").fill("MODEL_URL=http://127.0.0.1:9/v1?a=b\n");
    await page.getByRole("button", { name: "Test" }).click();
    await waitForText(page, "[data-testid=agent-test]", "Codex 0.16.0 answers and is ready");
    const agent = { program: "/opt/agents/bin/acp", args: ["--stdio", "--verbose"], env: { API_KEY: null, MODEL_URL: "http://127.0.0.1:9/v1?a=b" } };
    assert.deepEqual((await calls(page)).filter(([n]) => n === "test_agent"), [["test_agent", { agent }]]);

    // A failed test is one sentence; a line that is no variable is said before anything is sent.
    await setAnswer(page, "test_agent", { ok: false, error: "the agent did not answer: acp exited with status 2\n" });
    await page.getByRole("button", { name: "Test" }).click();
    await waitForText(page, "[data-testid=agent-test]", "the agent did not answer: acp exited with status 2");
    await field("agent_env").fill("not a variable");
    await page.getByRole("button", { name: "Save" }).click();
    await waitForText(page, "[data-testid=settings-error]", '"not a variable" is not a variable: write NAME=value, one a line.');
    assert.equal((await calls(page)).filter(([n]) => n === "save_settings").length, 0);

    // Removing the saved variable and saving sends the command line without it.
    await field("agent_env").fill("");
    await page.getByRole("button", { name: "Remove API_KEY" }).click();
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator("[data-testid=settings-saved]").waitFor();
    const saved = (await calls(page)).filter(([n]) => n === "save_settings").at(-1)[1].settings;
    assert.deepEqual(saved.agent, { program: "/opt/agents/bin/acp", args: ["--stdio", "--verbose"], env: {} });

    // Back to zeph: the built-in agent, no command line.
    await page.getByLabel("zeph (built in)").check();
    assert.equal(await field("agent_program").count(), 0);
    await page.getByRole("button", { name: "Save" }).click();
    await page.waitForFunction(() => window.__stub.calls.filter(([n]) => n === "save_settings").length === 2);
    assert.deepEqual((await calls(page)).filter(([n]) => n === "save_settings").at(-1)[1].settings.agent, { program: "" });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("an unchanged agent setting is not sent with the other settings", async () => {
    const { page } = await openApp(browser, server, { ...OFF, get_settings: { ...SAVED, agent: { program: "", args: [], env: [] } } });
    await page.getByRole("button", { name: "Settings" }).click();
    await waitForScreen(page, "settings");
    await page.waitForFunction(() => document.querySelector("[name=model]")?.value === "small-model");
    await page.locator("[name=model]").fill("other-model");
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator("[data-testid=settings-saved]").waitFor();
    const saved = (await calls(page)).filter(([n]) => n === "save_settings").at(-1)[1].settings;
    assert.equal(saved.model, "other-model");
    assert.ok(!("agent" in saved));
    await page.close();
  });

  test("Choose… sets the chosen folder, asking before it is made a repository", async () => {
    const { page } = await openApp(browser, server, {
      ...ON,
      choose_folder: { path: "/home/u/plain" },
      set_workspace: { ok: false, needs_repository: true, error: "this folder is not a git repository yet" },
    });
    await waitForScreen(page, "conversation");
    await page.getByRole("button", { name: "Settings" }).click();
    await page.waitForFunction(() => document.querySelector("[name=workspace]")?.value === "/home/u/VELTO-Workspace");
    const questions = [];
    let accept = false;
    page.on("dialog", (d) => {
      questions.push(d.message());
      void (accept ? d.accept() : d.dismiss());
    });
    const workspaceCalls = async () => (await calls(page)).filter(([n]) => n === "set_workspace").map(([, a]) => a);

    // Declined: nothing is set.
    await page.getByRole("button", { name: "Choose…" }).click();
    await page.waitForFunction(() => window.__stub.calls.some(([n]) => n === "set_workspace"));
    await page.waitForTimeout(100);
    assert.deepEqual(await workspaceCalls(), [{ path: "/home/u/plain", init: false }]);
    assert.equal(questions.length, 1);
    assert.match(questions[0], /^\/home\/u\/plain is not a git repository yet/);
    assert.equal(await page.locator("[name=workspace]").inputValue(), "/home/u/VELTO-Workspace");

    // Accepted: asked again with init, and the resolved path is shown.
    accept = true;
    await page.evaluate(() => {
      const stub = window.__stub;
      const original = stub.answers.set_workspace;
      stub.answers = new Proxy(stub.answers, {
        get: (t, k) => (k === "set_workspace" && stub.calls.at(-1)[1].init === true ? { ok: true, path: "/home/u/plain" } : k === "set_workspace" ? original : t[k]),
      });
    });
    await page.getByRole("button", { name: "Choose…" }).click();
    await page.waitForFunction(() => document.querySelector("[name=workspace]")?.value === "/home/u/plain");
    assert.deepEqual((await workspaceCalls()).slice(1), [{ path: "/home/u/plain", init: false }, { path: "/home/u/plain", init: true }]);
    await page.locator("[data-testid=settings-saved]").waitFor();

    // A folder that cannot be used: its sentence in the view.
    await page.evaluate(() => {
      const stub = window.__stub;
      stub.answers = { ...stub.answers, set_workspace: { ok: false, error: "that folder cannot be written" } };
    });
    await page.getByRole("button", { name: "Choose…" }).click();
    await waitForText(page, "[data-testid=settings-error]", "that folder cannot be written");
    await page.close();
  });
});

describe("agent Markdown", () => {
  const hostile = [
    "<script>window.__pwned = 'script'; window.velto.invoke('stop_backend')</script>",
    "<img src=x onerror=\"window.__pwned='img'; window.velto.invoke('stop_backend')\">",
    "[click me](javascript:window.velto.invoke('stop_backend'))",
    "[data link](data:text/html,<script>parent.__pwned='data'</script>)",
    "<svg onload=\"window.__pwned='svg'\"><circle r=5 /></svg>",
    "<iframe src=\"javascript:parent.__pwned='iframe'\"></iframe>",
    "<a href=\"javascript:window.__pwned='a'\">raw link</a>",
    "<math><mi xlink:href=\"javascript:alert(1)\">x</mi></math>",
    "<div style=\"position:fixed;inset:0\" onmouseover=\"window.__pwned='hover'\">cover</div>",
    "![pic](https://127.0.0.1:9/tracker.png \"t\")",
    "[safe](https://example.test/page) and [mail](mailto:team@example.test) and <https://example.test/auto>",
    "[inside](index.html) [relative](#top)",
    "```mermaid\ngraph TD\n  A[\"<img src=x onerror=window.__pwned='mermaid'>\"] --> B\n  click A href \"javascript:window.__pwned='click'\"\n```",
  ].join("\n\n");

  test("hostile agent messages run no script, call no command and keep only safe links", async () => {
    const { page, errors } = await openApp(browser, server, ON);
    await waitForScreen(page, "conversation");
    await send(page, "show me");
    await emit(page, "velto-chat-chunk", { text: hostile });
    await emit(page, "velto-status", { state: "DONE", line: "done" });
    await page.getByRole("button", { name: "Send" }).waitFor();
    await page.locator("[data-role=agent] .velto-diagram[data-drawn]").waitFor({ timeout: 15000 });
    await page.locator("[data-role=agent]").hover();
    await page.waitForTimeout(200);

    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    // The only other call: the read of the last task's outcome from the history.
    assert.deepEqual((await callNames(page)).filter((n) => n !== "get_history"), ["backend_status", "get_config", "get_conversation", "send_message"]);
    const agent = page.locator("[data-role=agent]");
    assert.equal(await agent.locator(":not(.velto-diagram) > svg, script, iframe, math, img, object, embed, foreignObject, [onerror], [onload], [onmouseover], [onclick]").count(), 0);
    assert.equal(await agent.locator(".velto-markdown [style]:not(.velto-diagram [style])").count(), 0);
    const hrefs = await agent.locator("a[href], [*|href]").evaluateAll((as) =>
      as.map((a) => a.getAttribute("href") ?? a.getAttributeNS("http://www.w3.org/1999/xlink", "href")),
    );
    assert.deepEqual(hrefs, ["https://example.test/page", "mailto:team@example.test", "https://example.test/auto"]);
    const rels = await agent.locator("a[href]").evaluateAll((as) => as.map((a) => a.getAttribute("rel")));
    assert.ok(rels.every((r) => r === "noopener noreferrer"));
    // Raw HTML is shown as the text it is.
    assert.ok((await agent.textContent()).includes("<script>window.__pwned = 'script'"));
    // Clicking what was a javascript: link does nothing.
    await agent.getByText("click me").click();
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("hostile Markdown streamed in small pieces is just as harmless while it streams and after", async () => {
    const { page, errors } = await openApp(browser, server, ON);
    await waitForScreen(page, "conversation");
    await send(page, "show me");
    for (const piece of hostile.match(/[\s\S]{1,7}/g)) {
      await emit(page, "velto-chat-chunk", { text: piece });
      if (piece.includes(">")) await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
    }
    await emit(page, "velto-status", { state: "DONE", line: "done" });
    await page.getByRole("button", { name: "Send" }).waitFor();
    await page.locator("[data-role=agent] .velto-diagram[data-drawn]").waitFor({ timeout: 15000 });
    await page.locator("[data-role=agent]").hover();
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    // The only other call: the read of the last task's outcome from the history.
    assert.deepEqual((await callNames(page)).filter((n) => n !== "get_history"), ["backend_status", "get_config", "get_conversation", "send_message"]);
    const agent = page.locator("[data-role=agent]");
    assert.equal(await agent.locator(":not(.velto-diagram) > svg, script, iframe, math, img, object, embed, foreignObject, [onerror], [onload], [onmouseover], [onclick]").count(), 0);
    const hrefs = await agent.locator("a[href], [*|href]").evaluateAll((as) =>
      as.map((a) => a.getAttribute("href") ?? a.getAttributeNS("http://www.w3.org/1999/xlink", "href")),
    );
    assert.deepEqual(hrefs, ["https://example.test/page", "mailto:team@example.test", "https://example.test/auto"]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a reply streamed in pieces ends as the same page as the reply rendered at once", async () => {
    const reply = [
      "# Plan", "", "Some *text* with `code`, a [link](https://example.test/x) and **bold", "words**.", "",
      "1. one", "2. two", "", "   more of two", "", "- a", "- b", "", "- c", "",
      "| a | b |", "| --- | :-: |", "| 1 | 2 |", "", "> quoted", "lazily", "", "```python", "def f(x):", "", "    return x", "```",
      "Title", "---", "", "    indented code", "", "<b>raw</b> & more", "", "Last line.",
    ].join("\n");
    const render = async (pieces) => {
      const { page } = await openApp(browser, server, ON);
      await waitForScreen(page, "conversation");
      await send(page, "go");
      for (const [i, piece] of pieces.entries()) {
        await emit(page, "velto-chat-chunk", { text: piece });
        // Halfway, the heading is finished: mark its element, which must never be rendered again.
        if (i === Math.floor(pieces.length / 2))
          await page.waitForFunction(() => {
            const h1 = document.querySelector("[data-role=agent] .velto-blocks h1");
            if (h1) h1.dataset.seen = "once";
            return Boolean(h1);
          });
      }
      await emit(page, "velto-status", { state: "DONE", line: "done" });
      await page.getByRole("button", { name: "Send" }).waitFor();
      // Finished, the last block sits in the last group of finished blocks.
      await page.waitForFunction(
        () => document.querySelector("[data-role=agent] .velto-markdown")?.lastElementChild?.lastElementChild?.textContent === "Last line.",
      );
      const kept = await page.locator("[data-role=agent] h1[data-seen=once]").count();
      await page.evaluate(() => document.querySelector("[data-role=agent] h1")?.removeAttribute("data-seen"));
      const html = await page.locator("[data-role=agent] .velto-markdown").innerHTML();
      await page.close();
      return { html, kept };
    };
    const once = (await render([reply])).html;
    const streamed = await render(reply.match(/[\s\S]{1,3}/g));
    assert.equal(streamed.kept, 1, "the finished heading was rendered again as more text came");
    assert.equal(streamed.html, once);
    assert.ok(once.includes("<table>") && once.includes("hljs-keyword") && once.includes("&lt;b&gt;raw"), once);
  });

  test("in a window that shows no frames a reply still shows as it streams, and a long one whole at its end", async () => {
    // The test's own waits poll on a timer: they cannot wait for frames either.
    const { page } = await openApp(browser, server, ON, { frames: false });
    const until = (test, arg, timeout = 5000) => page.waitForFunction(test, arg, { timeout, polling: 50 });
    await until(() => document.querySelector("textarea") !== null);
    await send(page, "go");
    const shows = (text) => until((t) => document.querySelector("[data-role=agent]")?.textContent.trim() === t, text);
    await emit(page, "velto-chat-chunk", { text: "Hello **from** " });
    await shows("Hello from");
    await emit(page, "velto-chat-chunk", { text: "the agent\n\n" });
    await shows("Hello from the agent");
    // More than one slice of the Markdown view's work, all at once at the end.
    const paragraphs = Array.from({ length: 600 }, (_, i) => `Paragraph **${i}** with \`code\` and a [link](https://example.test/${i}).`);
    await emit(page, "velto-chat-chunk", { text: paragraphs.join("\n\n") });
    await emit(page, "velto-status", { state: "DONE", line: "done" });
    await until(() => document.querySelectorAll("[data-role=agent] p").length === 601, null, 20000);
    assert.equal(await page.locator("[data-role=agent] p").last().textContent(), "Paragraph 599 with code and a link.");
    await page.close();
  });

  test("a reply with code, a table and a diagram renders, the diagram library loading only then", async () => {
    const { page, errors } = await openApp(browser, server, ON);
    const loaded = () => server.requests.filter((u) => /mermaid/.test(u)).length;
    const before = loaded();
    await waitForScreen(page, "conversation");
    await send(page, "plan the week");
    const reply = [
      "## This week",
      "",
      "| Day | Task |",
      "| --- | --- |",
      "| Mon | Draft the newsletter |",
      "| Tue | Ship the *landing page* |",
      "",
      "```ts",
      "export function greet(name: string): string {",
      "  return `hello ${name}`; // friendly",
      "}",
      "```",
      "",
      "```mermaid",
      "graph TD",
      "  A[Draft] --> B[Review]",
      "  B --> C[Publish]",
      "```",
      "",
      "Done soon.",
    ].join("\n");
    // Up to the middle of the diagram: no diagram yet, so no diagram library either.
    const cut = reply.indexOf("  B --> C");
    for (const piece of reply.slice(0, cut).match(/[\s\S]{1,17}/g)) await emit(page, "velto-chat-chunk", { text: piece });
    await page.waitForFunction(() => document.querySelector("[data-role=agent]")?.textContent.includes("A[Draft]"));
    await page.waitForTimeout(200);
    assert.equal(loaded(), before, "the diagram library loaded before any diagram was complete");
    for (const piece of reply.slice(cut).match(/[\s\S]{1,17}/g)) await emit(page, "velto-chat-chunk", { text: piece });
    await emit(page, "velto-status", { state: "DONE", line: "done" });
    await page.locator("[data-role=agent] .velto-diagram svg").waitFor({ timeout: 15000 });
    assert.ok(loaded() > before);
    const box = await page.locator("[data-role=agent] .velto-diagram svg").boundingBox();
    assert.ok(box.height > 100 && box.width > 50, `the diagram is drawn with a size, not ${JSON.stringify(box)}`);
    assert.ok((await page.locator("[data-role=agent] .velto-diagram svg rect").count()) >= 3);
    const agent = page.locator("[data-role=agent]");
    assert.equal(await agent.locator("table td").count(), 4);
    assert.ok((await agent.locator("pre code .hljs-keyword").count()) >= 2);
    assert.ok((await agent.locator(".velto-diagram svg").textContent()).includes("Review"));
    await page.screenshot({ path: join(artifacts, "page-conversation-markdown.png") });
    assert.deepEqual(errors, []);
    await page.close();
  });
});
