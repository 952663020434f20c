// The status words of the native side as the page names them.
export const STATUS_LABELS: Record<string, string> = {
  IDLE: "ready",
  DONE: "done",
  off: "off",
  WORKING: "working…",
  THINKING: "thinking…",
  DELIVERING: "starting…",
  ERROR: "needs you",
  "NEEDS-YOU": "needs you",
  PAUSED: "paused",
  UPDATING: "updating…",
};

// These three are quiet: the header shows nothing for them.
const QUIET = new Set(["IDLE", "DONE", "off"]);

export function headerLabel(status: string): string {
  return QUIET.has(status) ? "" : (STATUS_LABELS[status] ?? "");
}
