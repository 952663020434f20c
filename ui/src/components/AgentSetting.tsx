// Which agent VELTO runs: the built-in zeph, or the user's own ACP agent as a command line
// (program, arguments, extra variables). Saved variables come back only as names and hints; the
// page sends null for one it keeps, so its value never travels to the page and back.
import { useState } from "preact/hooks";
import { invoke, type Reply } from "../bridge";
import { oneLine } from "../labels";

export interface SavedVariable {
  name: string;
  hint: string;
}

export interface AgentDraft {
  own: boolean;
  program: string;
  // One argument a line.
  args: string;
  kept: SavedVariable[];
  // New variables, NAME=value a line.
  added: string;
}

export type AgentSettingObject = { program: string; args?: string[]; env?: Record<string, string | null> };

export type AgentView = Reply<"get_settings">["agent"];

export function agentDraftOf(view: AgentView | null): AgentDraft {
  const program = view?.program ?? "";
  const kept = (view?.env ?? []).filter((e) => e.name !== "").map(({ name, hint }) => ({ name, hint }));
  return { own: program !== "", program, args: (view?.args ?? []).join("\n"), kept, added: "" };
}

const VARIABLE_LINE = /^([A-Za-z_][A-Za-z0-9_]*)=(.*)$/s;

// The object save_settings and test_agent take, or the sentence that says what is wrong.
export function agentObjectOf(draft: AgentDraft): { agent: AgentSettingObject } | { error: string } {
  if (!draft.own) return { agent: { program: "" } };
  const program = draft.program.trim();
  if (!program) return { error: "Name the agent's program, or choose zeph." };
  const args = draft.args.split("\n").filter((a) => a.trim() !== "");
  const env: Record<string, string | null> = {};
  for (const v of draft.kept) env[v.name] = null;
  for (const line of draft.added.split("\n")) {
    if (!line.trim()) continue;
    const m = VARIABLE_LINE.exec(line.trim());
    if (!m) return { error: `"${oneLine(line).slice(0, 40)}" is not a variable: write NAME=value, one a line.` };
    env[m[1]] = m[2];
  }
  return { agent: { program, args, env } };
}

const field =
  "w-full rounded-md border border-border bg-background px-2 text-[12px] outline-none focus:border-foreground";

export function AgentSetting({
  draft, onChange, busy,
}: { draft: AgentDraft; onChange: (d: AgentDraft) => void; busy: boolean }) {
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; line: string } | null>(null);
  const change = (d: Partial<AgentDraft>) => {
    setResult(null);
    onChange({ ...draft, ...d });
  };

  const test = async () => {
    const made = agentObjectOf(draft);
    if ("error" in made) {
      setResult({ ok: false, line: made.error });
      return;
    }
    setTesting(true);
    setResult(null);
    try {
      const res = await invoke("test_agent", { agent: made.agent });
      if (res.ok) setResult({ ok: true, line: oneLine(res.line) || "The agent answers." });
      else setResult({ ok: false, line: oneLine(res.error) || "The agent did not answer." });
    } catch (e) {
      setResult({ ok: false, line: oneLine(e instanceof Error ? e.message : String(e)) });
    } finally {
      setTesting(false);
    }
  };

  return (
    <fieldset data-testid="agent-setting" class="flex flex-col gap-1.5 text-[11px] text-muted-foreground">
      <legend class="pb-1">Agent</legend>
      <label class="flex items-center gap-1.5 text-foreground">
        <input type="radio" name="agent-kind" checked={!draft.own} onChange={() => change({ own: false })} />
        zeph (built in)
      </label>
      <label class="flex items-center gap-1.5 text-foreground">
        <input type="radio" name="agent-kind" checked={draft.own} onChange={() => change({ own: true })} />
        Another ACP agent
      </label>
      {draft.own && (
        <div class="flex flex-col gap-1.5 pl-5">
          <label class="flex flex-col gap-1">
            Program (a full path, or a name on PATH)
            <input
              name="agent_program"
              class={`${field} h-8`}
              value={draft.program}
              spellcheck={false}
              onInput={(e) => change({ program: (e.target as HTMLInputElement).value })}
            />
          </label>
          <label class="flex flex-col gap-1">
            Arguments, one a line
            <textarea
              name="agent_args"
              rows={2}
              class={`${field} py-1`}
              value={draft.args}
              spellcheck={false}
              onInput={(e) => change({ args: (e.target as HTMLTextAreaElement).value })}
            />
          </label>
          {draft.kept.length > 0 && (
            <ul data-testid="agent-variables" class="flex flex-col gap-1">
              {draft.kept.map((v) => (
                <li key={v.name} class="flex items-center gap-1.5 text-foreground">
                  <span class="min-w-0 flex-1 truncate font-mono">
                    {v.name} <span class="text-muted-foreground">saved {v.hint || "•••"}</span>
                  </span>
                  <button
                    type="button"
                    aria-label={`Remove ${v.name}`}
                    class="h-6 shrink-0 rounded-md border border-border px-2 text-[11px] hover:bg-muted"
                    onClick={() => change({ kept: draft.kept.filter((k) => k.name !== v.name) })}
                  >
                    Remove
                  </button>
                </li>
              ))}
            </ul>
          )}
          <label class="flex flex-col gap-1">
            {draft.kept.length > 0 ? "More variables, NAME=value a line" : "Variables, NAME=value a line"}
            <textarea
              name="agent_env"
              rows={2}
              autocomplete="off"
              class={`${field} py-1 font-mono`}
              value={draft.added}
              spellcheck={false}
              onInput={(e) => change({ added: (e.target as HTMLTextAreaElement).value })}
            />
          </label>
        </div>
      )}
      <div class="flex items-center gap-2">
        <button
          type="button"
          disabled={busy || testing}
          class="h-7 shrink-0 rounded-md border border-border px-3 text-[12px] text-foreground hover:bg-muted disabled:opacity-40"
          onClick={() => void test()}
        >
          {testing ? "Testing…" : "Test"}
        </button>
        {result && (
          <span
            data-testid="agent-test"
            role={result.ok ? "status" : "alert"}
            class={`min-w-0 break-words text-[11px] ${result.ok ? "text-green-700" : "text-red-600"}`}
          >
            {result.line}
          </span>
        )}
      </div>
    </fieldset>
  );
}
