// The page's shared types: the contract's words and the few shapes several parts pass around.
import type { UIMessage } from "ai";
import type { Gate, Mode, PageState, Severity, State } from "./generated/contract";

export type { Gate, Mode, Severity, State };

// The header's state: the supervisor's, or one the page sets by itself.
export type Status = State | PageState;

// A sign-in waiting for the browser.
export interface LinkWait {
  url: string;
  // A browser was started with the address.
  opened: boolean;
}

// A finished message from outside any reply: words of the agent, or a note of the application.
export interface OutOfBandMessage {
  text: string;
  system: boolean;
}

// The latest status line under the header.
export interface StatusLineState {
  line: string;
  severity: Severity;
  // The line waits for the user (a gate, a missing model): it stays like an error does.
  waits: boolean;
  at: Date;
  // Counts the lines, so the same text twice still starts afresh.
  seq: number;
}

// Appends a system note to the conversation: its id and its text.
export type Note = (id: string, text: string) => void;

export function noteMessage(id: string, text: string, system: boolean): UIMessage {
  return { id, role: "assistant", metadata: system ? { system: true } : undefined, parts: [{ type: "text", text }] };
}
