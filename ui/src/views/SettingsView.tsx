import { useEffect, useState } from "preact/hooks";
import { appVersion, errorText, invoke } from "../bridge";
import {
  MODES,
  languageOptions,
  modeHint,
  modeName,
  opacityLabel,
  parseAliases,
  readConsent,
  systemPromptHint,
  type Config,
  type Language,
} from "../settings";
import { AccountPanel } from "./AccountPanel";
import { ContextField } from "./ContextField";
import { MeetingRecaps } from "./MeetingRecaps";
import { SetupPanel } from "./SetupPanel";
import { UpdatePanel } from "./UpdatePanel";

type SaveStatus =
  { kind: "idle" } | { kind: "saving" } | { kind: "saved" } | { kind: "error"; text: string };

function versionText(): string {
  try {
    return appVersion() ?? "";
  } catch {
    return "";
  }
}

function Field(props: { label: string; hint?: string; children: preact.ComponentChildren }) {
  return (
    <label class="field">
      <span class="field-label">{props.label}</span>
      {props.children}
      {props.hint !== undefined && <span class="hint">{props.hint}</span>}
    </label>
  );
}

// The settings window: setup, account, recaps, updates and the configuration form.
export function SettingsView() {
  const [config, setConfig] = useState<Config | null>(null);
  const [aliasesText, setAliasesText] = useState("");
  const [loadError, setLoadError] = useState<string | null>(null);
  const [save, setSave] = useState<SaveStatus>({ kind: "idle" });
  const [showSetup, setShowSetup] = useState(() => !readConsent());
  const [languages, setLanguages] = useState<Language[]>([]);
  const [version] = useState(versionText);
  // As the account panel shows it, so the recaps follow the account.
  const [signedIn, setSignedIn] = useState(false);

  useEffect(() => {
    invoke<Config>("get_config")
      .then((answer) => {
        setConfig(answer);
        setAliasesText(answer.aliases.join(", "));
      })
      .catch((failure) => setLoadError(errorText(failure)));
    invoke<Language[]>("list_languages")
      .then((list) => setLanguages(Array.isArray(list) ? list : []))
      .catch(() => setLanguages([]));
  }, []);

  if (loadError !== null) {
    return (
      <div class="settings-panel">
        <div class="error outside-text">{`Failed to load config: ${loadError}`}</div>
      </div>
    );
  }
  if (config === null) {
    return (
      <div class="settings-panel">
        <span class="spinner" /> Loading…
      </div>
    );
  }

  const edit = <K extends keyof Config>(key: K, value: Config[K]) => {
    setConfig((current) => (current ? { ...current, [key]: value } : current));
    setSave({ kind: "idle" });
  };
  // Not a form field: no change of the save status.
  const setAccountEmail = (email: string) =>
    setConfig((current) => (current ? { ...current, accountEmail: email } : current));

  const submit = (event: Event) => {
    event.preventDefault();
    setSave({ kind: "saving" });
    invoke("set_config", { config })
      .then(() => setSave({ kind: "saved" }))
      .catch((failure) => setSave({ kind: "error", text: errorText(failure) }));
  };

  const preview = (opacity: number) => {
    edit("rivivudOpacity", opacity);
    invoke("preview_rivivud_opacity", { opacity }).catch(() => undefined);
  };

  return (
    <div class="settings-panel">
      <h1>Settings</h1>
      {showSetup && <SetupPanel onComplete={() => setShowSetup(false)} />}
      <h2 class="section">Account</h2>
      <AccountPanel
        serviceUrl={config.serviceUrl}
        onAccountEmail={setAccountEmail}
        onSignedIn={setSignedIn}
      />
      <h2 class="section">Meeting recaps</h2>
      <MeetingRecaps signedIn={signedIn} />
      <h2 class="section">Updates</h2>
      <UpdatePanel version={version} />
      <h2 class="section">Preferences</h2>
      <form class="settings-form" onSubmit={submit}>
        <Field label="Your name">
          <input
            type="text"
            value={config.userName}
            onInput={(e) => edit("userName", e.currentTarget.value)}
          />
        </Field>
        <Field label="Aliases (comma-separated)">
          <input
            type="text"
            placeholder="Al, Alexander"
            value={aliasesText}
            onInput={(e) => {
              setAliasesText(e.currentTarget.value);
              edit("aliases", parseAliases(e.currentTarget.value));
            }}
          />
        </Field>
        <Field label="Hotkey">
          <input
            type="text"
            placeholder="CmdOrCtrl+Shift+Space"
            value={config.hotkey}
            onInput={(e) => edit("hotkey", e.currentTarget.value)}
          />
        </Field>
        <Field
          label="Spoken language"
          hint="The language of the meeting. Sets what the transcriber listens for and the language answers come back in. Applies on save — the transcription sockets reconnect, no restart needed."
        >
          <select value={config.language} onChange={(e) => edit("language", e.currentTarget.value)}>
            {languageOptions(languages, config.language).map((language) => (
              <option key={language.code} value={language.code}>
                {language.label}
              </option>
            ))}
          </select>
        </Field>
        <Field
          label={opacityLabel(config.rivivudOpacity)}
          hint="Fades the overlay background only; text stays fully readable. The overlay updates as you drag, and Save keeps it."
        >
          <input
            type="range"
            min={0.15}
            max={1}
            step={0.01}
            value={config.rivivudOpacity}
            onInput={(e) => preview(Number(e.currentTarget.value))}
          />
          <span class="slider-ends">
            <span>see-through</span>
            <span>solid</span>
          </span>
        </Field>
        <label class="field check">
          <input
            type="checkbox"
            checked={config.suppressEcho}
            onChange={(e) => edit("suppressEcho", e.currentTarget.checked)}
          />
          <span>
            <span class="field-label">Ignore meeting audio heard by the microphone</span>
            <span class="hint">
              Without headphones your mic also picks up the other speakers, so every sentence gets
              transcribed twice. This drops the microphone copy. Turn it off if your own speech is
              ever wrongly discarded.
            </span>
          </span>
        </label>
        <Field label="Mode" hint={modeHint(config.mode)}>
          <select value={config.mode} onChange={(e) => edit("mode", e.currentTarget.value)}>
            {MODES.map((mode) => (
              <option key={mode} value={mode}>
                {modeName(mode)}
              </option>
            ))}
          </select>
        </Field>
        <ContextField
          label="Role / job description"
          hint="What the role is about. Used to aim answers at what this job asks for."
          placeholder="Paste the job description, or import the file you were sent…"
          value={config.roleContext}
          onChange={(value) => edit("roleContext", value)}
        />
        <ContextField
          label="Your CV"
          hint="Your background, so answers cite your real experience instead of generic advice. Imported PDF, Word, RTF and text files are converted to plain text here."
          placeholder="Paste your CV, or import the PDF/DOCX…"
          value={config.cvContext}
          onChange={(value) => edit("cvContext", value)}
        />
        <Field label="System prompt" hint={systemPromptHint(config.mode)}>
          <textarea
            rows={5}
            class={config.mode === "custom" ? "" : "inactive"}
            value={config.systemPrompt}
            onInput={(e) => edit("systemPrompt", e.currentTarget.value)}
          />
        </Field>
        <Field
          label="Service URL"
          hint="Where this app signs in and gets its transcription tokens. Change it only if you are running your own server. Save, then sign in again. Clear the field to go back to the hosted service."
        >
          <input
            type="text"
            placeholder="Leave blank for the hosted service"
            value={config.serviceUrl}
            onInput={(e) => edit("serviceUrl", e.currentTarget.value)}
          />
        </Field>
        <div class="actions">
          <button type="submit" class="primary" disabled={save.kind === "saving"}>
            {save.kind === "saving" ? "Saving…" : "Save"}
          </button>
          {save.kind === "saved" && <span class="ok">Saved.</span>}
          {save.kind === "error" && <span class="error outside-text">{`Error: ${save.text}`}</span>}
        </div>
      </form>
    </div>
  );
}
