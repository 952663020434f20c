// The settings view: where the agent works, how it reaches its model, and the team server.
// Neither secret comes back to the page (get_config answers both empty); of the gateway key only
// whether one is set and its last characters.
import { FolderOpen, X } from "lucide-preact";
import { useEffect, useState } from "preact/hooks";
import { invoke, textOf } from "../bridge";
import { oneLine } from "../labels";
import { AgentSetting, agentDraftOf, agentObjectOf, type AgentDraft } from "./AgentSetting";

interface Loaded {
  workspace: string;
  endpoint_url: string;
  gateway_url: string;
  model: string;
  gateway_key_set: boolean;
  gateway_key_hint: string;
  token_set: boolean;
  agent: AgentDraft;
  notifications: boolean;
}

export const MAKE_REPOSITORY_QUESTION = (path: string) =>
  `${path} is not a git repository yet. Make it one, so that VELTO can take a snapshot before each task?`;

const field =
  "h-8 w-full rounded-md border border-border bg-background px-2 text-[12px] outline-none focus:border-foreground";
const label = "flex flex-col gap-1 text-[11px] text-muted-foreground";

function errorOf(e: unknown): string {
  return oneLine(e instanceof Error ? e.message : String(e));
}

// Sets the workspace, asking first when the folder must be made a repository. Returns the
// resolved path, null when the user said no, or throws the failure sentence.
async function setWorkspace(path: string): Promise<string | null> {
  let res = await invoke<Record<string, unknown>>("set_workspace", { path, init: false });
  if (res && res.ok !== true && res.needs_repository === true) {
    if (!window.confirm(MAKE_REPOSITORY_QUESTION(path))) return null;
    res = await invoke<Record<string, unknown>>("set_workspace", { path, init: true });
  }
  if (!res || res.ok !== true) throw new Error(textOf(res, "error") || "the workspace could not be set");
  return textOf(res, "path") || path;
}

export function SettingsScreen({ onClose }: { onClose: () => void }) {
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [workspace, setWorkspaceText] = useState("");
  const [endpoint, setEndpoint] = useState("");
  const [gatewayUrl, setGatewayUrl] = useState("");
  const [model, setModel] = useState("");
  const [key, setKey] = useState("");
  const [clearKey, setClearKey] = useState(false);
  const [agent, setAgent] = useState<AgentDraft>(agentDraftOf(null));
  const [notify, setNotify] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [saved, setSaved] = useState("");

  const load = async () => {
    try {
      const s = await invoke<Record<string, unknown>>("get_settings");
      const next: Loaded = {
        workspace: textOf(s, "workspace"),
        endpoint_url: textOf(s, "endpoint_url"),
        gateway_url: textOf(s, "gateway_url"),
        model: textOf(s, "model"),
        gateway_key_set: Boolean(s && s.gateway_key_set === true),
        gateway_key_hint: textOf(s, "gateway_key_hint"),
        token_set: Boolean(s && s.token_set === true),
        agent: agentDraftOf(s && s.agent),
        notifications: !(s && s.notifications === false),
      };
      setLoaded(next);
      setWorkspaceText(next.workspace);
      setEndpoint(next.endpoint_url);
      setGatewayUrl(next.gateway_url);
      setModel(next.model);
      setNotify(next.notifications);
      setKey("");
      setClearKey(false);
      setAgent(next.agent);
    } catch (e) {
      setError(errorOf(e));
    }
  };
  useEffect(() => {
    void load();
  }, []);

  const choose = async () => {
    setError("");
    setSaved("");
    try {
      const res = await invoke<Record<string, unknown>>("choose_folder");
      const path = textOf(res, "path");
      if (!path) return;
      setBusy(true);
      const set = await setWorkspace(path);
      if (set !== null) {
        setWorkspaceText(set);
        setLoaded((l) => (l ? { ...l, workspace: set } : l));
        setSaved("Workspace set.");
      }
    } catch (e) {
      setError(errorOf(e));
    } finally {
      setBusy(false);
    }
  };

  const save = async (e: Event) => {
    e.preventDefault();
    if (!loaded) return;
    setError("");
    setSaved("");
    const agentSetting = agentObjectOf(agent);
    if ("error" in agentSetting) {
      setError(agentSetting.error);
      return;
    }
    setBusy(true);
    try {
      const path = workspace.trim();
      if (path && path !== loaded.workspace) {
        const set = await setWorkspace(path);
        if (set === null) return;
        setWorkspaceText(set);
      }
      const settings: Record<string, unknown> = {
        endpoint_url: endpoint.trim(),
        gateway_url: gatewayUrl.trim(),
        model: model.trim(),
        notifications: notify,
      };
      if (key.trim()) settings.gateway_key = key.trim();
      else if (clearKey) settings.gateway_key = "";
      // Sent only when changed: the saved command line stays as it is otherwise.
      if (JSON.stringify(agentSetting) !== JSON.stringify(agentObjectOf(loaded.agent))) settings.agent = agentSetting.agent;
      const res = await invoke<Record<string, unknown>>("save_settings", { settings });
      if (!res || res.ok !== true) throw new Error(textOf(res, "error") || "the settings could not be saved");
      await load();
      setSaved("Saved. They apply from the next round.");
    } catch (err) {
      setError(errorOf(err));
    } finally {
      setBusy(false);
    }
  };

  const keyPlaceholder =
    loaded && loaded.gateway_key_set && !clearKey
      ? `saved ${loaded.gateway_key_hint || "•••"}`.trim()
      : "not set (AI_GATEWAY_API_KEY is used if set)";

  return (
    <section data-screen="settings" class="flex min-h-0 flex-1 flex-col overflow-y-auto">
      <div class="flex items-center justify-between px-4 pb-1 pt-3">
        <h2 class="text-[15px] font-medium">Settings</h2>
        <button
          type="button"
          aria-label="Close settings"
          class="inline-flex h-6 w-6 items-center justify-center rounded-md text-muted-foreground hover:bg-muted"
          onClick={onClose}
        >
          <X size={14} aria-hidden="true" />
        </button>
      </div>
      {loaded === null ? (
        <p class="px-4 text-[12px] text-muted-foreground">{error ? "" : "loading…"}</p>
      ) : (
        <form class="flex flex-col gap-3 px-4 py-2" onSubmit={(e) => void save(e)}>
          <div class={label}>
            <label for="settings-workspace">Workspace folder (where the agent works)</label>
            <div class="flex gap-1.5">
              <input
                id="settings-workspace"
                name="workspace"
                class={field}
                value={workspace}
                spellcheck={false}
                onInput={(e) => setWorkspaceText((e.target as HTMLInputElement).value)}
              />
              <button
                type="button"
                disabled={busy}
                class="inline-flex h-8 shrink-0 items-center gap-1 rounded-md border border-border px-2 text-[12px] text-foreground hover:bg-muted disabled:opacity-40"
                onClick={() => void choose()}
              >
                <FolderOpen size={13} aria-hidden="true" /> Choose…
              </button>
            </div>
          </div>
          <div class={label}>
            <label for="settings-gateway-key">AI gateway key</label>
            <div class="flex gap-1.5">
              <input
                id="settings-gateway-key"
                name="gateway_key"
                type="password"
                autocomplete="off"
                class={field}
                value={key}
                placeholder={keyPlaceholder}
                onInput={(e) => {
                  setKey((e.target as HTMLInputElement).value);
                  setClearKey(false);
                }}
              />
              {loaded.gateway_key_set && !clearKey && (
                <button
                  type="button"
                  class="h-8 shrink-0 rounded-md border border-border px-2 text-[12px] text-foreground hover:bg-muted"
                  onClick={() => {
                    setKey("");
                    setClearKey(true);
                  }}
                >
                  Remove
                </button>
              )}
            </div>
          </div>
          <label class={label}>
            AI gateway address
            <input
              name="gateway_url"
              class={field}
              value={gatewayUrl}
              spellcheck={false}
              placeholder="the agent's default"
              onInput={(e) => setGatewayUrl((e.target as HTMLInputElement).value)}
            />
          </label>
          <label class={label}>
            Model
            <input
              name="model"
              class={field}
              value={model}
              spellcheck={false}
              placeholder="the agent's default"
              onInput={(e) => setModel((e.target as HTMLInputElement).value)}
            />
          </label>
          <label class={label}>
            Team server address
            <input
              name="endpoint_url"
              class={field}
              value={endpoint}
              spellcheck={false}
              onInput={(e) => setEndpoint((e.target as HTMLInputElement).value)}
            />
          </label>
          <AgentSetting draft={agent} onChange={setAgent} busy={busy} />
          <label class="flex items-center gap-2 text-[11px] text-muted-foreground">
            <input
              type="checkbox"
              name="notifications"
              checked={notify}
              onChange={(e) => setNotify((e.target as HTMLInputElement).checked)}
            />
            Tell me on the desktop when a task ends or the agent needs me
          </label>
          <p data-testid="account-state" class="text-[11px] text-muted-foreground">
            {loaded.token_set ? "Your account is linked." : "Your account is not linked yet."}
          </p>
          <div class="flex items-center gap-2">
            <button
              type="submit"
              disabled={busy}
              class="inline-flex h-8 items-center rounded-lg bg-foreground px-4 text-[12px] font-medium text-background hover:opacity-90 disabled:opacity-40"
            >
              Save
            </button>
            {saved && (
              <span data-testid="settings-saved" class="text-[11px] text-green-700">
                {saved}
              </span>
            )}
          </div>
        </form>
      )}
      {error && (
        <p data-testid="settings-error" role="alert" class="px-4 pb-3 text-[12px] text-red-600">
          {error}
        </p>
      )}
    </section>
  );
}
