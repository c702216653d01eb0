import { useEffect } from "preact/hooks";
import { invoke } from "../bridge";
import { applyOpacity } from "../theme";

interface ConfigAnswer {
  mode: string;
  rivivudOpacity: number | null;
}

// The overlay's frame: its opacity follows the configuration; its content comes with its view.
export function RivivudView() {
  useEffect(() => {
    invoke<ConfigAnswer>("get_config")
      .then((config) => {
        if (typeof config.rivivudOpacity === "number") {
          applyOpacity(document.documentElement.style, config.rivivudOpacity);
        }
      })
      .catch(() => undefined);
  }, []);
  return (
    <div class="rivivud-panel">
      <header class="rivivud-header" data-drag-region>
        <span class="rivivud-title" data-drag-region>
          rivivud
        </span>
      </header>
    </div>
  );
}
