import { RotateCcw, Undo2 } from "lucide-preact";
import type { ResetControls as Controls } from "../hooks/useReset";

// Under the prompt box: "Undo reset" while it is offered, and the round arrow that resets.
export function ResetControls({ reset, disabled }: { reset: Controls; disabled: boolean }) {
  return (
    <div class="flex items-center justify-end gap-1">
      {reset.undoOffered && (
        <button
          type="button"
          disabled={reset.resetting}
          class="inline-flex h-6 items-center gap-1 rounded-md border border-border px-2 text-[11px] hover:bg-muted disabled:opacity-40"
          onClick={() => void reset.undo()}
        >
          <Undo2 size={12} aria-hidden="true" /> Undo reset
        </button>
      )}
      <button
        type="button"
        aria-label="Return the workspace to the last snapshot"
        title="Return the workspace to the last snapshot"
        disabled={disabled}
        class="inline-flex h-6 w-6 items-center justify-center rounded-md text-muted-foreground hover:bg-muted disabled:opacity-40"
        onClick={() => void reset.reset()}
      >
        <RotateCcw size={13} aria-hidden="true" />
      </button>
    </div>
  );
}
