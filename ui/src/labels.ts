// The status words of the native side as the page names them.
import type { Status } from "./types";

export const STATUS_LABELS: Record<Status, string> = {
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

// These two are quiet: the header shows nothing for them (and "off" is said on the right).
const QUIET = new Set<Status>(["DONE", "off"]);

// "ready" only while the agent is on: with it off the header already says "off".
export function headerLabel(status: Status, running: boolean): string {
  if (QUIET.has(status) || (status === "IDLE" && !running)) return "";
  return STATUS_LABELS[status];
}

// A line from the native side as one clean sentence: trailing white space and new lines go, and
// a line break inside becomes a space.
export function oneLine(text: string): string {
  return text.trim().replace(/\s*[\r\n]+\s*/g, " ");
}
