// The status words of the native side as the page names them.
import type { Gate, Mode, Status } from "./types";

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

// What the header says the agent is doing now. Waiting is never "thinking": the quiet agent
// listens for tasks, the agent in the chat is ready for the user.
export interface Doing {
  running: boolean;
  mode: Mode | "";
  status: Status;
  gate: Gate | "";
  // The task a run works on, as the last status named it.
  task: string;
  // The prompt the agent could not deliver waits to be pasted by hand.
  promptWaits: boolean;
  // The page could not read the native side at boot.
  bootFailed: boolean;
}

export function doingLabel(d: Doing): string {
  if (d.bootFailed) return "needs you";
  // Off is said on the right of the header.
  if (!d.running) return "";
  if (d.gate === "link") return "needs you: connect your account";
  if (d.gate === "brand") return "needs you: name your brand";
  if (d.status === "UPDATING") return STATUS_LABELS.UPDATING;
  if (d.task) return `working on: ${oneLine(d.task)}`;
  if (d.promptWaits || d.status === "NEEDS-YOU") return "needs you: paste the prompt by hand";
  // A step of the agent outside any task: the chat's turn.
  if (d.status === "WORKING") return "working on: your message";
  if (d.status === "PAUSED" || d.gate) return "paused by your team";
  return d.mode === "background" ? "listening for tasks" : "ready for you";
}

// A line from the native side as one clean sentence: trailing white space and new lines go, and
// a line break inside becomes a space.
export function oneLine(text: string): string {
  return text.trim().replace(/\s*[\r\n]+\s*/g, " ");
}
