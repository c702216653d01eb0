// Typed client of the script interface that the shell injects into every webview.

export type Unlisten = () => void;

export interface FileFilter {
  name: string;
  extensions: string[];
}

// What the shell puts on `window.__VANTREL__`.
export interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
  label: string;
  version: string;
  openFile(options: { filters?: FileFilter[] }): Promise<string | null>;
}

declare global {
  interface Window {
    __VANTREL__?: ShellBridge;
  }
}

function bridge(): ShellBridge {
  const found = typeof window === "undefined" ? undefined : window.__VANTREL__;
  if (!found) throw new Error("the shell bridge is not available");
  return found;
}

// Resolves with the command's JSON answer; rejects with its error text.
export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke(command, args) as Promise<T>;
}

export function listen<T>(event: string, handler: (payload: T) => void): Unlisten {
  return bridge().listen(event, (payload) => handler(payload as T));
}

export function windowLabel(): string {
  return bridge().label;
}

export function appVersion(): string {
  return bridge().version;
}

// The path of the chosen file, or null when the dialog was cancelled.
export function openFile(filters: FileFilter[] = []): Promise<string | null> {
  return bridge().openFile({ filters });
}

// The text shown for a failed command: a text unchanged, an error's message, else its text form.
export function errorText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}
