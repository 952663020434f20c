// The settings view's values and what it does with them: load them, choose or type the workspace
// folder (asking before a folder is made a repository), and save. Neither secret comes back to the
// page (get_config answers both empty); of the gateway key only whether one is set and its last
// characters, of the agent's variables only their names and hints.
import { useEffect, useState } from "preact/hooks";
import { invoke, type Args, type Reply } from "../bridge";
import { agentDraftOf, agentObjectOf, type AgentDraft } from "../components/AgentSetting";
import { oneLine } from "../labels";

export type LoadedSettings = Reply<"get_settings">;

const MAKE_REPOSITORY_QUESTION = (path: string) =>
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

// What the user edits, as the inputs show it.
export interface SettingsFields {
  workspace: string;
  endpoint: string;
  gatewayUrl: string;
  model: string;
  // A new gateway key; empty keeps the saved one unless `clearKey`.
  key: string;
  clearKey: boolean;
  agent: AgentDraft;
  notifications: boolean;
}

const NO_FIELDS: SettingsFields = {
  workspace: "",
  endpoint: "",
  gatewayUrl: "",
  model: "",
  key: "",
  clearKey: false,
  agent: agentDraftOf(null),
  notifications: true,
};

// The folder the agent works in: the one chosen, else the default.
export const workspaceInUse = (loaded: LoadedSettings) => loaded.workspace || loaded.default_workspace;

const fieldsOf = (loaded: LoadedSettings): SettingsFields => ({
  workspace: workspaceInUse(loaded),
  endpoint: loaded.endpoint_url,
  gatewayUrl: loaded.gateway_url,
  model: loaded.model,
  key: "",
  clearKey: false,
  agent: agentDraftOf(loaded.agent),
  notifications: loaded.notifications,
});

export function useSettings() {
  const [loaded, setLoaded] = useState<LoadedSettings | null>(null);
  const [fields, setFields] = useState<SettingsFields>(NO_FIELDS);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [saved, setSaved] = useState("");

  const edit = (change: Partial<SettingsFields>) => setFields((f) => ({ ...f, ...change }));

  const load = async () => {
    try {
      const next = await invoke("get_settings");
      setLoaded(next);
      setFields(fieldsOf(next));
    } catch (e) {
      setError(errorOf(e));
    }
  };
  useEffect(() => {
    void load();
  }, []);

  // Runs one action of the view: its outcome, or its failure, is what the view says next.
  const act = async (action: () => Promise<string | null>) => {
    setError("");
    setSaved("");
    try {
      const said = await action();
      if (said) setSaved(said);
    } catch (e) {
      setError(errorOf(e));
    } finally {
      setBusy(false);
    }
  };

  const choose = () =>
    act(async () => {
      const { path } = await invoke("choose_folder");
      if (!path) return null;
      setBusy(true);
      const set = await setWorkspace(path);
      if (set === null) return null;
      edit({ workspace: set });
      setLoaded((l) => (l ? { ...l, workspace: set } : l));
      return "Workspace set.";
    });

  const save = () =>
    act(async () => {
      if (!loaded) return null;
      const agentSetting = agentObjectOf(fields.agent);
      if ("error" in agentSetting) throw new Error(agentSetting.error);
      setBusy(true);
      const path = fields.workspace.trim();
      if (path && path !== workspaceInUse(loaded)) {
        const set = await setWorkspace(path);
        if (set === null) return null;
        edit({ workspace: set });
      }
      const settings: Args<"save_settings">["settings"] = {
        endpoint_url: fields.endpoint.trim(),
        gateway_url: fields.gatewayUrl.trim(),
        model: fields.model.trim(),
        notifications: fields.notifications,
      };
      if (fields.key.trim()) settings.gateway_key = fields.key.trim();
      else if (fields.clearKey) settings.gateway_key = "";
      // Sent only when changed: the saved command line stays as it is otherwise.
      const before = agentObjectOf(agentDraftOf(loaded.agent));
      if (JSON.stringify(agentSetting) !== JSON.stringify(before)) settings.agent = agentSetting.agent;
      const res = await invoke("save_settings", { settings });
      if (!res.ok) throw new Error(res.error || "the settings could not be saved");
      await load();
      return "Saved. They apply from the next round.";
    });

  return { loaded, fields, edit, busy, error, saved, choose, save };
}
