import { useEffect, useRef } from "preact/hooks";
import { listen } from "./bridge";

// Listens from the first render to removal, once: the handler may change between renders
// without a new subscription (re-subscribing per render would hear each event twice).
export function useEvent<T>(event: string, handler: (payload: T) => void): void {
  const current = useRef(handler);
  current.current = handler;
  useEffect(() => listen<T>(event, (payload) => current.current(payload)), [event]);
}
