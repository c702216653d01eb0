import { useState } from "preact/hooks";
import { errorText, invoke, openFile } from "../bridge";
import { DOCUMENT_FILTER, contextCounter } from "../settings";

type FieldState = { kind: "idle" } | { kind: "loading" } | { kind: "error"; text: string };

// A long context text with import from a document, clear and a length counter.
export function ContextField(props: {
  label: string;
  hint: string;
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
}) {
  const [state, setState] = useState<FieldState>({ kind: "idle" });
  const counter = contextCounter(props.value);

  const importFile = async () => {
    setState({ kind: "loading" });
    try {
      const path = await openFile([DOCUMENT_FILTER]);
      if (path) props.onChange(await invoke<string>("load_context_file", { path }));
      setState({ kind: "idle" });
    } catch (failure) {
      setState({ kind: "error", text: errorText(failure) });
    }
  };

  return (
    <div class="field">
      <label class="field">
        <span class="field-label">{props.label}</span>
        <span class="hint">{props.hint}</span>
        <textarea
          rows={8}
          value={props.value}
          placeholder={props.placeholder}
          onInput={(event) => props.onChange(event.currentTarget.value)}
        />
      </label>
      <div class="field-actions">
        <button type="button" disabled={state.kind === "loading"} onClick={importFile}>
          {state.kind === "loading" ? "Reading…" : "Import from file…"}
        </button>
        {props.value.trim() !== "" && (
          <button type="button" class="quiet" onClick={() => props.onChange("")}>
            Clear
          </button>
        )}
        <span class={counter.over ? "counter over" : "counter"}>{counter.text}</span>
      </div>
      {state.kind === "error" && (
        <div class="error outside-text">{`Could not read that file: ${state.text}`}</div>
      )}
    </div>
  );
}
