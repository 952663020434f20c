import { Moon, Power, Settings, Sparkles } from "lucide-preact";
import { headerLabel } from "../labels";
import type { Mode, Status } from "../types";

interface Props {
  running: boolean;
  mode: Mode | "";
  status: Status;
  onChoose: (mode: Mode) => void;
  onTurnOff: () => void;
  settingsOpen: boolean;
  onSettings: () => void;
}

function ModeButton(props: { active: boolean; onClick: () => void; children: preact.ComponentChildren }) {
  const look = props.active
    ? "bg-foreground text-background border-foreground"
    : "bg-transparent text-foreground border-border hover:bg-muted";
  return (
    <button
      type="button"
      class={`inline-flex h-6 items-center gap-1 rounded-md border px-2 text-[11px] ${look}`}
      aria-pressed={props.active}
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}

function SettingsButton({ open, onClick }: { open: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      aria-label="Settings"
      title="Settings"
      aria-pressed={open}
      class={`inline-flex h-6 w-6 shrink-0 items-center justify-center rounded-md hover:bg-muted ${
        open ? "bg-muted text-foreground" : "text-muted-foreground"
      }`}
      onClick={onClick}
    >
      <Settings size={14} aria-hidden="true" />
    </button>
  );
}

export function Header({ running, mode, status, onChoose, onTurnOff, settingsOpen, onSettings }: Props) {
  return (
    <header class="flex h-10 shrink-0 items-center gap-2 border-b border-border px-3">
      <span data-testid="status-label" class="min-w-0 flex-1 truncate text-[12px] text-muted-foreground">
        {headerLabel(status, running)}
      </span>
      {running ? (
        <div class="flex shrink-0 items-center gap-1">
          <ModeButton active={mode === "foreground"} onClick={() => onChoose("foreground")}>
            <Sparkles size={12} aria-hidden="true" /> with me
          </ModeButton>
          <ModeButton active={mode === "background"} onClick={() => onChoose("background")}>
            <Moon size={12} aria-hidden="true" /> quietly
          </ModeButton>
          <button
            type="button"
            aria-label="Turn off"
            title="Turn off"
            class="inline-flex h-6 w-6 items-center justify-center rounded-md text-green-600 hover:bg-muted"
            onClick={onTurnOff}
          >
            <Power size={14} aria-hidden="true" />
          </button>
        </div>
      ) : (
        <span class="shrink-0 text-[12px] text-muted-foreground">off</span>
      )}
      <SettingsButton open={settingsOpen} onClick={onSettings} />
    </header>
  );
}
