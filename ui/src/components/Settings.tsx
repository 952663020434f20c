// The settings view: where the agent works, how it reaches its model, and the team server. What
// it loads and saves lives in useSettings; this only lays it out.
import { FolderOpen, X } from "lucide-preact";
import { useSettings, workspaceInUse } from "../hooks/useSettings";
import { AgentSetting } from "./AgentSetting";
import { TextField } from "./TextField";

export function SettingsScreen({ onClose }: { onClose: () => void }) {
  const { loaded, fields, edit, busy, error, saved, choose, save } = useSettings();
  const { key, clearKey } = fields;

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
        <form class="flex flex-col gap-3 px-4 py-2" onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}>
          <TextField
            label="Workspace folder (where the agent works)"
            name="workspace"
            value={fields.workspace}
            placeholder={`the default: ${loaded.default_workspace}`}
            onInput={(workspace) => edit({ workspace })}
          >
            <button
              type="button"
              disabled={busy}
              class="inline-flex h-8 shrink-0 items-center gap-1 rounded-md border border-border px-2 text-[12px] text-foreground hover:bg-muted disabled:opacity-40"
              onClick={() => void choose()}
            >
              <FolderOpen size={13} aria-hidden="true" /> Choose…
            </button>
          </TextField>
          {!loaded.workspace && fields.workspace === workspaceInUse(loaded) && (
            <p data-testid="workspace-default" class="-mt-2 text-[11px] text-muted-foreground">
              The default folder, made a repository for you; choose another to work elsewhere.
            </p>
          )}
          {loaded.no_model && (
            <p data-testid="no-model" role="alert" class="text-[12px] text-red-600">
              {loaded.no_model}
            </p>
          )}
          <TextField
            label="AI gateway key"
            name="gateway_key"
            secret
            value={key}
            placeholder={keyPlaceholder}
            onInput={(value) => edit({ key: value, clearKey: false })}
          >
            {loaded.gateway_key_set && !clearKey && (
              <button
                type="button"
                class="h-8 shrink-0 rounded-md border border-border px-2 text-[12px] text-foreground hover:bg-muted"
                onClick={() => edit({ key: "", clearKey: true })}
              >
                Remove
              </button>
            )}
          </TextField>
          <TextField
            label="AI gateway address"
            name="gateway_url"
            value={fields.gatewayUrl}
            placeholder={`the agent's default: ${loaded.default_gateway_url}`}
            onInput={(gatewayUrl) => edit({ gatewayUrl })}
          />
          <TextField
            label="Model"
            name="model"
            value={fields.model}
            placeholder={`VELTO's default: ${loaded.default_model}`}
            onInput={(model) => edit({ model })}
          />
          <p data-testid="model-in-use" class="-mt-2 break-words text-[11px] text-muted-foreground [overflow-wrap:anywhere]">
            In use: {loaded.model_in_use}
          </p>
          <TextField label="Team server address" name="endpoint_url" value={fields.endpoint} onInput={(endpoint) => edit({ endpoint })} />
          <AgentSetting draft={fields.agent} onChange={(agent) => edit({ agent })} busy={busy} />
          <label class="flex items-center gap-2 text-[11px] text-muted-foreground">
            <input
              type="checkbox"
              name="notifications"
              checked={fields.notifications}
              onChange={(e) => edit({ notifications: (e.target as HTMLInputElement).checked })}
            />
            Tell me on the desktop when a task ends or the agent needs me
          </label>
          <p data-testid="account-state" class="break-words text-[11px] text-muted-foreground [overflow-wrap:anywhere]">
            {loaded.linked
              ? loaded.email
                ? `Your account ${loaded.email} is linked.`
                : "Your account is linked."
              : "Your account is not linked yet: switch the agent on and press Connect."}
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
