import { afterEach, describe, expect, it } from "vitest";
import { errorText, invoke, listen, windowLabel, type ShellBridge } from "./bridge";
import { viewForLabel } from "./views/pick";

function install(bridge: Partial<ShellBridge>) {
  (globalThis as { window?: unknown }).window = { __VANTREL__: bridge };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("bridge client", () => {
  it("passes the command and its arguments and resolves with the answer", async () => {
    const calls: unknown[] = [];
    install({
      invoke: async (command, args) => {
        calls.push([command, args]);
        return { ok: true };
      },
    });
    await expect(invoke("set_capture", { running: true })).resolves.toEqual({ ok: true });
    expect(calls).toEqual([["set_capture", { running: true }]]);
  });

  it("rejects with the command's error text unchanged", async () => {
    install({ invoke: () => Promise.reject("sidecar not running") });
    await expect(invoke("set_capture", { running: true })).rejects.toBe("sidecar not running");
  });

  it("hands payloads to the listener and returns the unlisten function", () => {
    let handler: ((payload: unknown) => void) | undefined;
    let unlistened = false;
    install({
      listen: (_event, h) => {
        handler = h;
        return () => {
          unlistened = true;
        };
      },
    });
    const seen: unknown[] = [];
    const unlisten = listen<{ opacity: number }>("rivivud:opacity", (p) => seen.push(p.opacity));
    handler?.({ opacity: 0.5 });
    unlisten();
    expect(seen).toEqual([0.5]);
    expect(unlistened).toBe(true);
  });

  it("fails plainly outside the shell", () => {
    expect(() => windowLabel()).toThrow("the shell bridge is not available");
  });
});

describe("error text", () => {
  it.each([
    ["a text", "no meeting is running", "no meeting is running"],
    ["an error", new Error("boom"), "boom"],
    ["anything else", 42, "42"],
  ])("%s", (_label, failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});

describe("view by label", () => {
  it.each([
    ["settings", "settings"],
    ["rivivud", "rivivud"],
    ["other", "rivivud"],
    ["Settings", "rivivud"],
  ])("%s", (label, view) => {
    expect(viewForLabel(label)).toBe(view);
  });
});
