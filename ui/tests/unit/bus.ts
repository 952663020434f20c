import type { CommandName, EventName, Payload, Reply, VeltoBridge } from "../../src/bridge";

// The native side as the page sees it: commands answered at once, events delivered in order (as
// given, so a test may send what the native side never would).
export class Bus implements Pick<VeltoBridge, "invoke" | "listen"> {
  handlers = new Map<string, Set<(p: unknown) => void>>();
  calls: Array<[string, unknown]> = [];
  async invoke<K extends CommandName>(name: K, args?: unknown): Promise<Reply<K>> {
    this.calls.push([name, args]);
    return { ok: true } as Reply<K>;
  }
  listen<E extends EventName>(event: E, handler: (p: Payload<E>) => void) {
    const h = handler as (p: unknown) => void;
    if (!this.handlers.has(event)) this.handlers.set(event, new Set());
    this.handlers.get(event)!.add(h);
    return () => void this.handlers.get(event)!.delete(h);
  }
  emit(event: string, payload: Record<string, unknown> = {}) {
    for (const h of this.handlers.get(event) ?? []) h(payload);
  }
}
