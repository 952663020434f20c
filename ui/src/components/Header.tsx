import { History, Moon, Power, Settings, Sparkles, SquarePen } from "lucide-preact";
import type { Mode } from "../types";

interface Props {
  running: boolean;
  mode: Mode | "";
  // What the agent is doing now, in words.
  label: string;
  onChoose: (mode: Mode) => void;
  onTurnOff: () => void;
  settingsOpen: boolean;
  onSettings: () => void;
  historyOpen: boolean;
  onHistory: () => void;
  onNewConversation: () => void;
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

function ViewButton(props: { name: string; open: boolean; onClick: () => void; children: preact.ComponentChildren }) {
  return (
    <button
      type="button"
      aria-label={props.name}
      title={props.name}
      aria-pressed={props.open}
      class={`inline-flex h-6 w-6 shrink-0 items-center justify-center rounded-md hover:bg-muted ${
        props.open ? "bg-muted text-foreground" : "text-muted-foreground"
      }`}
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}

export function Header({
  running,
  mode,
  label,
  onChoose,
  onTurnOff,
  settingsOpen,
  onSettings,
  historyOpen,
  onHistory,
  onNewConversation,
}: Props) {
  return (
    <header class="flex min-h-10 shrink-0 items-center gap-2 border-b border-border px-3 py-1">
      {/* Wraps rather than cuts: a gate's words are what the user has to do next. */}
      <span data-testid="status-label" class="min-w-0 flex-1 break-words text-[12px] leading-tight text-muted-foreground">
        {label}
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
      <ViewButton name="New conversation" open={false} onClick={onNewConversation}>
        <SquarePen size={14} aria-hidden="true" />
      </ViewButton>
      <ViewButton name="History" open={historyOpen} onClick={onHistory}>
        <History size={14} aria-hidden="true" />
      </ViewButton>
      <ViewButton name="Settings" open={settingsOpen} onClick={onSettings}>
        <Settings size={14} aria-hidden="true" />
      </ViewButton>
    </header>
  );
}
