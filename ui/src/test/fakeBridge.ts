// A scripted stand-in for the shell's bridge: each command answers a value, fails with a
// text, or is held until the test releases it; calls and subscriptions are recorded.
import { act } from "@testing-library/preact";
import type { ShellBridge } from "../bridge";

type Handler = (payload: unknown) => void;
type Script = (args: Record<string, unknown>) => unknown;

export interface Held {
  resolve(value: unknown): Promise<void>;
  reject(text: string): Promise<void>;
}

export interface FakeBridge {
  calls: Array<[string, Record<string, unknown>]>;
  subscriptions: Map<string, number>;
  answer(command: string, value: unknown): void;
  fail(command: string, text: string): void;
  script(command: string, script: Script): void;
  hold(command: string): Held[];
  emit(event: string, payload: unknown): Promise<void>;
  openFile: (options: unknown) => Promise<string | null>;
  named(command: string): Array<Record<string, unknown>>;
}

// Lets answered promises, the renders they cause and the effects of those renders run; an
// effect may invoke again, hence a few rounds.
export async function settle(): Promise<void> {
  for (let round = 0; round < 3; round += 1) {
    await act(async () => {
      for (let i = 0; i < 10; i += 1) await Promise.resolve();
    });
  }
}

export function installBridge(label = "rivivud"): FakeBridge {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const handlers = new Map<string, Set<Handler>>();
  const subscriptions = new Map<string, number>();
  const scripts = new Map<string, Script>();
  const holds = new Map<string, Held[]>();

  const fake: FakeBridge = {
    calls,
    subscriptions,
    answer: (command, value) => scripts.set(command, () => value),
    fail: (command, text) =>
      scripts.set(command, () => {
        throw text;
      }),
    script: (command, script) => scripts.set(command, script),
    hold: (command) => {
      const list: Held[] = [];
      holds.set(command, list);
      return list;
    },
    emit: async (event, payload) => {
      await act(() => {
        for (const handler of [...(handlers.get(event) ?? [])]) handler(payload);
      });
    },
    openFile: async () => null,
    named: (command) => calls.filter(([name]) => name === command).map(([, args]) => args),
  };

  const bridge: ShellBridge = {
    label,
    version: "0.2.4",
    invoke(command, args = {}) {
      calls.push([command, args]);
      const held = holds.get(command);
      if (held) {
        return new Promise((resolve, reject) => {
          held.push({
            resolve: (value) => act(() => resolve(value)).then(settle),
            reject: (text) => act(() => reject(text)).then(settle),
          });
        });
      }
      const script = scripts.get(command);
      try {
        return Promise.resolve(script ? script(args) : null);
      } catch (failure) {
        return Promise.reject(failure);
      }
    },
    listen(event, handler) {
      const set = handlers.get(event) ?? new Set();
      handlers.set(event, set);
      set.add(handler);
      subscriptions.set(event, (subscriptions.get(event) ?? 0) + 1);
      return () => {
        set.delete(handler);
      };
    },
    openFile: (options) => fake.openFile(options),
  };
  Object.defineProperty(window, "__VANTREL__", { value: bridge, configurable: true });
  return fake;
}

// Text that would run script if it were ever parsed as markup.
export const HOSTILE = `<img src=x onerror="document.title='owned'">`;
