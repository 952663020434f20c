// The page's only door to the native side: `window.velto`, put in place by the window shell
// before any page script runs (and by a stub in the page tests).

export type Unlisten = () => void;

export interface VeltoBridge {
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, handler: (payload: Record<string, unknown>) => void): Unlisten;
}

declare global {
  interface Window {
    velto?: VeltoBridge;
  }
}

function bridge(): VeltoBridge {
  const b = window.velto;
  if (!b) throw new Error("the native bridge is missing");
  return b;
}

export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke<T>(name, args);
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen(event: string, handler: (payload: Record<string, unknown>) => void): Unlisten {
  return bridge().listen(event, (payload) => handler(payload && typeof payload === "object" ? payload : {}));
}

// A member of an event payload or command answer read as text; anything else is empty.
export function textOf(obj: unknown, key: string): string {
  if (!obj || typeof obj !== "object") return "";
  const v = (obj as Record<string, unknown>)[key];
  return typeof v === "string" ? v : "";
}
