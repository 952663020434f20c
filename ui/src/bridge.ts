// The page's only door to the native side: `window.velto`, put in place by the window shell
// before any page script runs (and by a stub in the page tests). Calls and events are typed by the
// page contract, and what comes back is read as it declares, so no component picks values apart.
import { decode } from "./decode";
import { SCHEMA, type Commands, type Events } from "./generated/contract";

export type Unlisten = () => void;

export type CommandName = keyof Commands;
export type Args<K extends CommandName> = Commands[K]["args"];
export type Reply<K extends CommandName> = Commands[K]["reply"];
export type EventName = keyof Events;
export type Payload<E extends EventName> = Events[E];
// A command without arguments may be called without them.
type ArgList<K extends CommandName> = {} extends Args<K> ? [args?: Args<K>] : [args: Args<K>];

export interface VeltoBridge {
  invoke<K extends CommandName>(name: K, ...args: ArgList<K>): Promise<Reply<K>>;
  listen<E extends EventName>(event: E, handler: (payload: Payload<E>) => void): Unlisten;
}

// What the window shell offers: names and JSON, nothing more.
interface NativeBridge {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
}

declare global {
  interface Window {
    velto?: NativeBridge;
  }
}

function native(): NativeBridge {
  const b = window.velto;
  if (!b) throw new Error("the native bridge is missing");
  return b;
}

export async function invoke<K extends CommandName>(name: K, ...[args]: ArgList<K>): Promise<Reply<K>> {
  const answer = await native().invoke(name, (args ?? {}) as Record<string, unknown>);
  const reply = decode<Reply<K>>(SCHEMA, SCHEMA.replies[name], answer);
  if (reply === undefined) throw new Error(`the answer to ${name} could not be read`);
  return reply;
}

// A payload that cannot be read as declared is dropped (and said on the console).
export function listen<E extends EventName>(event: E, handler: (payload: Payload<E>) => void): Unlisten {
  return native().listen(event, (raw) => {
    const payload = decode<Payload<E>>(SCHEMA, SCHEMA.payloads[event], raw);
    if (payload === undefined) console.warn(`dropped a ${event} event that could not be read`, raw);
    else handler(payload);
  });
}

export const bridge: VeltoBridge = { invoke, listen };
