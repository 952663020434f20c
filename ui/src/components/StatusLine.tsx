import { useEffect, useState } from "preact/hooks";
import { timing } from "../timing";
import type { Severity, StatusLineState } from "../types";

const LOOK: Record<Severity, string> = {
  "": "text-muted-foreground",
  err: "text-red-600",
  ok: "text-green-700",
};

function clock(at: Date): string {
  return at.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
}

// The latest status line under the header: errors and lines that wait for the user stay until the
// next status, the rest fade. A long line (an address) wraps rather than being cut.
export function StatusLine({ status }: { status: StatusLineState | null }) {
  // The line that faded, by its number: a new line is never drawn faded, not even for one frame.
  const [fadedSeq, setFadedSeq] = useState(-1);
  const seq = status?.seq ?? 0;
  const fades = status !== null && status.severity !== "err" && !status.waits;
  useEffect(() => {
    if (!fades) return;
    const timer = setTimeout(() => setFadedSeq(seq), timing.statusFadeMs);
    return () => clearTimeout(timer);
  }, [seq, fades]);
  const faded = fades && fadedSeq === seq;
  if (!status || !status.line) return null;
  const { severity } = status;
  return (
    <div
      data-testid="status-line"
      data-severity={severity}
      data-faded={faded ? "true" : "false"}
      role={severity === "err" ? "alert" : "status"}
      class={`flex shrink-0 items-baseline gap-2 border-b border-border px-3 py-1 text-[11px] transition-opacity duration-700 ${
        faded ? "opacity-0" : "opacity-100"
      } ${LOOK[severity]}`}
    >
      <span data-testid="status-text" class="min-w-0 flex-1 whitespace-normal break-words [overflow-wrap:anywhere]">
        {status.line}
      </span>
      <time data-testid="status-time" class="shrink-0 tabular-nums text-muted-foreground" dateTime={status.at.toISOString()}>
        {clock(status.at)}
      </time>
    </div>
  );
}
