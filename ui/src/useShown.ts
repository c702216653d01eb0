import { useEffect, useRef } from "preact/hooks";

// Calls `handler` each time the page's window is shown again after being hidden (the settings
// window is hidden, not closed, and starts hidden): WebKit reports it as the document turning
// visible. Like `useEvent`, the handler may change between renders without a new listener.
export function useShown(handler: () => void): void {
  const current = useRef(handler);
  current.current = handler;
  useEffect(() => {
    const changed = () => {
      if (document.visibilityState === "visible") current.current();
    };
    document.addEventListener("visibilitychange", changed);
    return () => document.removeEventListener("visibilitychange", changed);
  }, []);
}
