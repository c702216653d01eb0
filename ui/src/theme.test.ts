import { describe, expect, it } from "vitest";
import { applyOpacity, applyStyleVariables, panelAlpha, STYLE_VARIABLES } from "./theme";

function recorder() {
  const values = new Map<string, string>();
  return { values, target: { setProperty: (name: string, value: string) => values.set(name, value) } };
}

describe("opacity rule", () => {
  it.each([
    [0.5, "0.5", "0.54"],
    [1, "1", "1"],
    [0.15, "0.15", String(0.15 * 0.92 + 0.08)],
    [0.72, "0.72", String(0.72 * 0.92 + 0.08)],
  ])("x = %s", (x, overlay, panel) => {
    const { values, target } = recorder();
    applyOpacity(target, x);
    expect(values.get("--overlay-alpha")).toBe(overlay);
    expect(values.get("--panel-alpha")).toBe(panel);
  });

  it("never lets the panel exceed full opacity", () => {
    expect(panelAlpha(2.5)).toBe(1);
  });
});

describe("style variables", () => {
  it("start at the load values and derive backgrounds from the alphas", () => {
    const { values, target } = recorder();
    applyStyleVariables(target);
    expect(values.get("--overlay-alpha")).toBe(".72");
    expect(values.get("--panel-alpha")).toBe(".66");
    expect(values.get("--bg")).toBe("rgba(18, 20, 24, var(--overlay-alpha))");
    expect(values.get("--panel")).toBe("rgba(30, 34, 42, var(--panel-alpha))");
    expect(Object.keys(STYLE_VARIABLES)).toHaveLength(14);
  });
});
