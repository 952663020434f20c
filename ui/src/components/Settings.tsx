// The settings view: where the agent works, how it reaches its model, and the team server.
// The gateway key never comes back to the page; only whether one is set and its last characters.
import { FolderOpen, X } from "lucide-preact";
import { useEffect, useState } from "preact/hooks";
import { invoke, type Args, type Reply } from "../bridge";
import { oneLine } from "../labels";
import { TextField } from "./TextField";

type Loaded = Reply<"get_settings">;

export const MAKE_REPOSITORY_QUESTION = (path: string) =>
  `${path} is not a git repository yet. Make it one, so that VELTO can take a snapshot before each task?`;

function errorOf(e: unknown): string {
  return oneLine(e instanceof Error ? e.message : String(e));
}

// Sets the workspace, asking first when the folder must be made a repository. Returns the
// resolved path, null when the user said no, or throws the failure sentence.
async function setWorkspace(path: string): Promise<string | null> {
  let res = await invoke("set_workspace", { path, init: false });
  if (!res.ok && res.needs_repository) {
    if (!window.confirm(MAKE_REPOSITORY_QUESTION(path))) return null;
    res = await invoke("set_workspace", { path, init: true });
  }
  if (!res.ok) throw new Error(res.error || "the workspace could not be set");
  return res.path || path;
}

export function SettingsScreen({ onClose }: { onClose: () => void }) {
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [workspace, setWorkspaceText] = useState("");
  const [endpoint, setEndpoint] = useState("");
  const [gatewayUrl, setGatewayUrl] = useState("");
  const [model, setModel] = useState("");
  const [key, setKey] = useState("");
  const [clearKey, setClearKey] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [saved, setSaved] = useState("");

  const load = async () => {
    try {
      const next = await invoke("get_settings");
      setLoaded(next);
      setWorkspaceText(next.workspace);
      setEndpoint(next.endpoint_url);
      setGatewayUrl(next.gateway_url);
      setModel(next.model);
      setKey("");
      setClearKey(false);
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
      const { path } = await invoke("choose_folder");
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
    setBusy(true);
    try {
      const path = workspace.trim();
      if (path && path !== loaded.workspace) {
        const set = await setWorkspace(path);
        if (set === null) return;
        setWorkspaceText(set);
      }
      const settings: Args<"save_settings">["settings"] = {
        endpoint_url: endpoint.trim(),
        gateway_url: gatewayUrl.trim(),
        model: model.trim(),
      };
      if (key.trim()) settings.gateway_key = key.trim();
      else if (clearKey) settings.gateway_key = "";
      const res = await invoke("save_settings", { settings });
      if (!res.ok) throw new Error(res.error || "the settings could not be saved");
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
          <TextField label="Workspace folder (where the agent works)" name="workspace" value={workspace} onInput={setWorkspaceText}>
            <button
              type="button"
              disabled={busy}
              class="inline-flex h-8 shrink-0 items-center gap-1 rounded-md border border-border px-2 text-[12px] text-foreground hover:bg-muted disabled:opacity-40"
              onClick={() => void choose()}
            >
              <FolderOpen size={13} aria-hidden="true" /> Choose…
            </button>
          </TextField>
          <TextField
            label="AI gateway key"
            name="gateway_key"
            secret
            value={key}
            placeholder={keyPlaceholder}
            onInput={(value) => {
              setKey(value);
              setClearKey(false);
            }}
          >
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
          </TextField>
          <TextField
            label="AI gateway address"
            name="gateway_url"
            value={gatewayUrl}
            placeholder="the agent's default"
            onInput={setGatewayUrl}
          />
          <TextField label="Model" name="model" value={model} placeholder="the agent's default" onInput={setModel} />
          <TextField label="Team server address" name="endpoint_url" value={endpoint} onInput={setEndpoint} />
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
