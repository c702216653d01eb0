export type ViewName = "settings" | "rivivud";

// The settings window shows the settings view; every other window the overlay.
export function viewForLabel(label: string): ViewName {
  return label === "settings" ? "settings" : "rivivud";
}
