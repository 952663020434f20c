// The built page in headless Chromium with a stub bridge: boot, screens, gates, header, modes,
// chat, copy, reset, held messages and hostile agent Markdown.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  OFF, ON, artifacts, callNames, calls, emit, openApp, release, screen, setAnswer, startBrowser, startServer,
  statusLabel, waitForScreen, waitForText,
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

// Sends `text` through the prompt box with Enter.
async function send(page, text) {
  const box = page.getByPlaceholder("Message your agent…");
  await box.fill(text);
  await box.press("Enter");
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
    assert.equal(await statusLabel(page), "");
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
  test("labels each status word, and shows nothing for ready, done and off", async () => {
    const { page } = await openApp(browser, server, ON);
    await waitForScreen(page, "conversation");
    const table = [
      ["WORKING", "working…"], ["THINKING", "thinking…"], ["DELIVERING", "starting…"], ["ERROR", "needs you"],
      ["NEEDS-YOU", "needs you"], ["PAUSED", "paused"], ["UPDATING", "updating…"], ["IDLE", ""], ["DONE", ""],
      ["SOMETHING-NEW", ""],
    ];
    for (const [state, label] of table) {
      await emit(page, "velto-status", { state, line: "x", severity: "" });
      await waitForText(page, "[data-testid=status-label]", label);
    }
    // A status without a state changes nothing.
    await emit(page, "velto-status", { state: "WORKING", line: "working: edit" });
    await emit(page, "velto-status", { line: "no state" });
    await waitForText(page, "[data-testid=status-label]", "working…");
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

  test("already running still switches the page on; any other error changes nothing", async () => {
    const { page } = await openApp(browser, server, { ...OFF, set_mode: { error: "no endpoint is set" } });
    await page.getByRole("button", { name: "Work quietly" }).click();
    await page.waitForFunction(() => window.__stub.calls.some(([n]) => n === "set_mode"));
    await page.waitForTimeout(100);
    assert.equal(await screen(page), "welcome");
    assert.equal(await page.locator("[role=alert], [data-role=system]").count(), 0);

    await setAnswer(page, "set_mode", { error: "already running" });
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

  test("the background description names the brand's domain when it is known", async () => {
    const { page } = await openApp(browser, server, { ...ON, get_config: { mode: "background", domain: "acme.test" } });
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
    assert.ok(await page.getByText("Connect your account").isVisible());
    assert.ok(await page.getByText("One click in the browser — that is all. No keys, no setup.").isVisible());
    await page.getByRole("button", { name: "Connect" }).click();
    await waitForText(page, "[data-testid=link-note]", "finish sign-in in the browser that just opened…");
    assert.ok((await callNames(page)).includes("begin_link"));
    await emit(page, "velto-link-state", { state: "error", detail: "the link expired" });
    await waitForText(page, "[data-testid=link-note]", "the link expired");
    await emit(page, "velto-link-state", { state: "error" });
    await waitForText(page, "[data-testid=link-note]", "something went wrong — try again");
    await emit(page, "velto-link-state", { state: "linked" });
    await waitForScreen(page, "conversation");
    assert.deepEqual(await agentText(page), ["kept"]);
    await page.close();
  });

  test("brand: the brand screen opens the account page; an unknown gate empties the body", async () => {
    const { page } = await openApp(browser, server, OFF);
    await emit(page, "velto-gate", { needs: "brand" });
    await waitForScreen(page, "brand");
    assert.ok(await page.getByText("Name your brand").isVisible());
    assert.ok(await page.getByText("Tell us which brand your team works for, in the browser.").isVisible());
    await page.getByRole("button", { name: "Set your brand" }).click();
    await page.waitForFunction(() => window.__stub.calls.some(([n]) => n === "open_account"));
    await emit(page, "velto-gate", { needs: "payment" });
    await waitForScreen(page, "empty");
    await emit(page, "velto-gate", {});
    await waitForScreen(page, "welcome");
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
    await release(page, "send_message", true);
    await page.waitForTimeout(50);
    await emit(page, "velto-chat-chunk", { text: "Here is **bold**" });
    await emit(page, "velto-status", { state: "WORKING", line: "working: Read file" });
    await emit(page, "velto-chat-chunk", { text: " and `code`." });
    await page.locator("[data-role=agent] strong").waitFor();
    await waitForText(page, "[data-testid=status-label]", "working…");
    assert.ok(await page.getByRole("button", { name: "Return the workspace to the last snapshot" }).isDisabled());
    assert.equal(await page.locator("[data-testid=thinking]").count(), 0);
    await emit(page, "velto-status", { state: "IDLE", line: "turn done" });
    await page.getByRole("button", { name: "Send" }).waitFor();
    assert.deepEqual(await agentText(page), ["Here is bold and code."]);
    assert.ok(await page.getByRole("button", { name: "Return the workspace to the last snapshot" }).isEnabled());
    await page.close();
  });

  test("stop leaves the rest of the reply to arrive later as its own message", async () => {
    const { page } = await openApp(browser, server, ON);
    await waitForScreen(page, "conversation");
    await send(page, "go");
    await page.getByRole("button", { name: "Stop" }).waitFor();
    await emit(page, "velto-chat-chunk", { text: "first" });
    await page.locator("[data-role=agent]").waitFor();
    await page.getByRole("button", { name: "Stop" }).click();
    await page.getByRole("button", { name: "Send" }).waitFor();
    await emit(page, "velto-chat-chunk", { text: "after " });
    await emit(page, "velto-chat-chunk", { text: "stop" });
    await emit(page, "velto-status", { state: "DONE", line: "done" });
    await page.waitForFunction(() => document.querySelectorAll("[data-role=agent]").length === 2);
    assert.deepEqual(await agentText(page), ["first", "after stop"]);
    await page.close();
  });

  test("an ERROR during a reply stops it without a message; outside a reply it is a system note", async () => {
    const { page } = await openApp(browser, server, ON);
    await waitForScreen(page, "conversation");
    await send(page, "go");
    await emit(page, "velto-chat-chunk", { text: "partial" });
    await emit(page, "velto-status", { state: "ERROR", line: "the agent stopped answering" });
    await page.getByRole("button", { name: "Send" }).waitFor();
    assert.deepEqual(await agentText(page), ["partial"]);
    assert.equal(await page.locator("[data-role=system]").count(), 0);
    assert.ok(await page.getByRole("button", { name: "Return the workspace to the last snapshot" }).isDisabled());

    await emit(page, "velto-status", { state: "ERROR", line: "" });
    await waitForText(page, "[data-role=system]", "something went wrong");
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
    await page.waitForFunction(() => document.querySelectorAll("[data-role]").length === 3);
    const shown = await page.locator("[data-role]").evaluateAll((els) => els.map((e) => `${e.dataset.role}: ${e.textContent.trim()}`));
    assert.deepEqual(shown, ["agent: while you were away", "system: a task failed", "agent: second thought"]);
    await page.close();
  });
});

describe("copy and reset", () => {
  test("the copy button appears on a status about copying the prompt and stays until a copy succeeds", async () => {
    const { page } = await openApp(browser, server, { ...ON, copy_failed_prompt: false });
    await waitForScreen(page, "conversation");
    const button = page.getByRole("button", { name: "Copy the prompt to paste by hand" });
    assert.equal(await button.count(), 0);
    await emit(page, "velto-status", { state: "NEEDS-YOU", line: "delivery failed — copy the prompt and paste it by hand" });
    await button.waitFor();
    await button.click();
    await page.waitForFunction(() => window.__stub.calls.some(([n]) => n === "copy_failed_prompt"));
    await page.waitForTimeout(50);
    assert.equal(await button.count(), 1);
    await setAnswer(page, "copy_failed_prompt", true);
    await button.click();
    await button.waitFor({ state: "detached" });
    await page.close();
  });

  test("reset asks first; cancel does nothing, OK resets and a failure becomes a system note", async () => {
    const { page } = await openApp(browser, server, { ...ON, force_reset: { ok: false, error: "no snapshot yet" } });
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
    assert.deepEqual(await callNames(page), ["backend_status", "get_config", "send_message"]);
    const agent = page.locator("[data-role=agent]");
    assert.equal(await agent.locator(":not(.velto-diagram) > svg, script, iframe, math, img, object, embed, foreignObject, [onerror], [onload], [onmouseover], [onclick]").count(), 0);
    assert.equal(await agent.locator(".velto-markdown > :not(.velto-diagram) [style], .velto-markdown > [style]").count(), 0);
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
