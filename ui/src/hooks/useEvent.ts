import { useEffect, useRef } from "preact/hooks";
import { listen, type EventName, type Payload } from "../bridge";

// Listens to a native event while the component is shown. The handler may be a new function at
// every render; the subscription stays the same.
export function useEvent<E extends EventName>(event: E, handler: (payload: Payload<E>) => void) {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => listen(event, (payload) => latest.current(payload)), [event]);
}
