// The look shared by both views: style variables on the document's root element.

export interface StyleTarget {
  setProperty(name: string, value: string): void;
}

export const INITIAL_OVERLAY_ALPHA = 0.72;
export const INITIAL_PANEL_ALPHA = 0.66;

// The variables as the page starts with them.
export const STYLE_VARIABLES: Record<string, string> = {
  "--overlay-alpha": ".72",
  "--panel-alpha": ".66",
  "--bg": "rgba(18, 20, 24, var(--overlay-alpha))",
  "--bg-solid": "#14161a",
  "--panel": "rgba(30, 34, 42, var(--panel-alpha))",
  "--panel-strong": "rgba(30, 34, 42, .92)",
  "--border": "rgba(255, 255, 255, .1)",
  "--text": "#e8eaed",
  "--text-dim": "rgba(232, 234, 237, .6)",
  "--accent": "#6ea8fe",
  "--on": "#4ade80",
  "--off": "rgba(255, 255, 255, .22)",
  "--err": "#f87171",
  "--font": '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif',
};

export const AMBER = "#fbbf24";
export const AMBER_SOFT = "#ffb454";

export function applyStyleVariables(target: StyleTarget): void {
  for (const [name, value] of Object.entries(STYLE_VARIABLES)) target.setProperty(name, value);
}

// The panel's alpha follows the overlay's, so panels stay readable on a faint overlay.
export function panelAlpha(x: number): number {
  return Math.min(1, x * 0.92 + 0.08);
}

// Only backgrounds use these variables, so text stays fully opaque.
export function applyOpacity(target: StyleTarget, x: number): void {
  target.setProperty("--overlay-alpha", String(x));
  target.setProperty("--panel-alpha", String(panelAlpha(x)));
}
