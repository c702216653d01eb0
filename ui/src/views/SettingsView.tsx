import { useEffect, useState } from "preact/hooks";
import { invoke } from "../bridge";

interface LanguageEntry {
  code: string;
  label: string;
}

// The settings window's frame; its content comes with its view.
export function SettingsView() {
  const [, setLanguages] = useState<LanguageEntry[]>([]);
  useEffect(() => {
    invoke<LanguageEntry[]>("list_languages")
      .then(setLanguages)
      .catch(() => undefined);
  }, []);
  return (
    <div class="settings-panel">
      <h1>settings</h1>
    </div>
  );
}
