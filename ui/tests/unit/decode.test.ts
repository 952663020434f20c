import { describe, expect, it } from "vitest";
import { decode } from "../../src/decode";
import { SCHEMA } from "../../src/generated/contract";

const payload = (event: keyof typeof SCHEMA.payloads, value: unknown) => decode(SCHEMA, SCHEMA.payloads[event], value);
const reply = (command: keyof typeof SCHEMA.replies, value: unknown) => decode(SCHEMA, SCHEMA.replies[command], value);

describe("reading what the native side sends", () => {
  const cases: Array<{ name: string; read: () => unknown; expected: unknown }> = [
    {
      name: "a status as declared stays as it is",
      read: () => payload("velto-status", { state: "IDLE", line: "ready", severity: "ok" }),
      expected: { state: "IDLE", line: "ready", severity: "ok" },
    },
    {
      name: "a status's mark for the failed prompt is kept",
      read: () => payload("velto-status", { state: "NEEDS-YOU", line: "x", severity: "err", failed_prompt: true }),
      expected: { state: "NEEDS-YOU", line: "x", severity: "err", failed_prompt: true },
    },
    {
      name: "tool progress comes without a severity",
      read: () => payload("velto-status", { state: "WORKING", line: "working: Read" }),
      expected: { state: "WORKING", line: "working: Read" },
    },
    {
      name: "a status without a state, or with one nobody declared, is not read at all",
      read: () => [payload("velto-status", { line: "no state" }), payload("velto-status", { state: "LATER", line: "x" })],
      expected: [undefined, undefined],
    },
    {
      name: "a line that is no text reads as empty; an unknown severity and undeclared members go",
      read: () => payload("velto-status", { state: "ERROR", line: 5, severity: "warn", extra: true }),
      expected: { state: "ERROR", line: "" },
    },
    {
      name: "a history entry keeps its reset when it has one, and gets none when it has none",
      read: () =>
        reply("get_history", {
          entries: [
            { kind: "task", title: "a", channel: "background", state: "done", sentence: "", started_at: 1, finished_at: 2, files: [], reset: { at: 3 } },
            { kind: "chat", title: "b", channel: "", state: "failed", sentence: "why", started_at: 1, finished_at: 2, files: [] },
          ],
        }),
      expected: {
        entries: [
          { kind: "task", title: "a", channel: "background", state: "done", sentence: "", started_at: 1, finished_at: 2, files: [], reset: { at: 3 } },
          { kind: "chat", title: "b", channel: "", state: "failed", sentence: "why", started_at: 1, finished_at: 2, files: [] },
        ],
      },
    },
    {
      name: "a gate without needs is passed; a gate the server names is kept whatever it is",
      read: () => [payload("velto-gate", {}), payload("velto-gate", { needs: "payment" }), payload("velto-gate", null)],
      expected: [{ needs: "" }, { needs: "payment" }, { needs: "" }],
    },
    {
      name: "a link error without detail reads with an empty one; an unknown link state is not read",
      read: () => [
        payload("velto-link-state", { state: "error" }),
        payload("velto-link-state", { state: "waiting", url: "http://x" }),
        payload("velto-link-state", { state: "sideways" }),
      ],
      expected: [{ state: "error", detail: "" }, { state: "waiting", url: "http://x", opened: false }, undefined],
    },
    {
      name: "a chunk that is no object is an empty chunk",
      read: () => payload("velto-chat-chunk", "text"),
      expected: { text: "" },
    },
    {
      name: "answers read as the alternative they fit",
      read: () => [
        reply("set_mode", { ok: true, mode: "background" }),
        reply("force_reset", { ok: false, error: "no snapshot yet", undo: true }),
        reply("choose_folder", { path: null }),
        reply("stop_backend", null),
      ],
      expected: [{ ok: true, mode: "background" }, { ok: false, error: "no snapshot yet", undo: true }, { path: null }, null],
    },
    {
      name: "a command that may fail answers ok with what it did, or not ok with the sentence that says why",
      read: () => [
        reply("save_config", { ok: true }),
        reply("save_config", { ok: false, error: "the settings could not be saved" }),
        reply("copy_text", { ok: true }),
        reply("set_mode", { ok: false, error: "set the endpoint URL in settings first" }),
        reply("set_workspace", { ok: false, error: "not yet a repository", needs_repository: true }),
      ],
      expected: [
        { ok: true },
        { ok: false, error: "the settings could not be saved" },
        { ok: true },
        { ok: false, error: "set the endpoint URL in settings first" },
        { ok: false, error: "not yet a repository", needs_repository: true },
      ],
    },
    {
      name: "a refusal without its sentence reads with an empty one; members of the other outcome go",
      read: () => [reply("undo_reset", { ok: false }), reply("set_mode", { ok: false, error: "no", mode: "background" })],
      expected: [{ ok: false, error: "" }, { ok: false, error: "no" }],
    },
    {
      name: "an answer in none of the one style's shapes is not read: no ok, a bare boolean, or null for a command that may fail",
      read: () => [
        reply("set_mode", { error: "already running" }),
        reply("copy_text", true),
        reply("save_config", null),
        reply("start_backend", { ok: "yes" }),
      ],
      expected: [undefined, undefined, undefined, undefined],
    },
    {
      name: "items of another kind leave a list; a mode nobody declared reads as none",
      read: () => [
        reply("reset_preview", { ok: true, paths: ["a.md", 7], snapshot: "abc", total: 2 }),
        reply("get_config", { mode: "sideways", domain: "acme.test" }),
      ],
      expected: [
        { ok: true, paths: ["a.md"], snapshot: "abc", total: 2, not_covered: [] },
        {
          logged_in: false, email: "", endpoint_url: "", token: "", gateway_key: "", domain: "acme.test", machine: "",
          workspace: "", mode: "", notifications: false,
        },
      ],
    },
    {
      name: "an answer of another kind altogether is not read",
      read: () => [reply("send_message", "yes"), reply("view_manual", { text: 1 }), reply("begin_link", {})],
      expected: [undefined, { text: "" }, undefined],
    },
  ];

  it.each(cases)("$name", ({ read, expected }) => {
    expect(read()).toEqual(expected);
  });
});
