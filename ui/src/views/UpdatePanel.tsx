import { useReducer } from "preact/hooks";
import { errorText, invoke } from "../bridge";
import { progressLook, updateReducer, type UpdateInfo } from "../settings";
import { useEvent } from "../useEvent";

// The version, the update check and the install with its progress.
export function UpdatePanel(props: { version: string }) {
  const [state, dispatch] = useReducer(updateReducer, { kind: "idle" });
  useEvent<UpdateInfo>("update:available", (info) => dispatch({ type: "event-available", info }));
  useEvent<{ downloaded: number; total: number | null }>("update:progress", (p) =>
    dispatch({ type: "event-progress", downloaded: p.downloaded, total: p.total }),
  );

  const check = () => {
    dispatch({ type: "check" });
    invoke<UpdateInfo | null>("update_check")
      .then((info) => dispatch({ type: "checked", info }))
      .catch((failure) => dispatch({ type: "failed", text: errorText(failure) }));
  };
  const install = (info: UpdateInfo) => {
    dispatch({ type: "install", info });
    invoke("update_install").catch((failure) =>
      dispatch({ type: "failed", text: errorText(failure) }),
    );
  };

  return (
    <div class="box update">
      <div class="update-row">
        <span>{`Version ${props.version}`}</span>
        {state.kind !== "installing" && (
          <button type="button" disabled={state.kind === "checking"} onClick={check}>
            {state.kind === "checking" ? "Checking…" : "Check for updates"}
          </button>
        )}
      </div>
      {state.kind === "current" && <div class="ok">You're on the latest version.</div>}
      {state.kind === "available" && (
        <div>
          <div class="outside-text">{`Version ${state.info.version} is available.`}</div>
          {state.info.notes != null && <div class="notes outside-text">{state.info.notes}</div>}
          <button type="button" class="primary" onClick={() => install(state.info)}>
            Install and restart
          </button>
          <div class="hint">The app restarts to finish.</div>
        </div>
      )}
      {state.kind === "installing" && <Installing info={state.info} percent={state.percent} />}
      {state.kind === "error" && <div class="error outside-text">{state.text}</div>}
    </div>
  );
}

function Installing(props: { info: UpdateInfo; percent: number | null }) {
  const look = progressLook(props.percent);
  return (
    <div>
      <div class="outside-text">
        <span class="spinner" />
        {` Installing ${props.info.version}…${look.text}`}
      </div>
      <div class="progress">
        <div class="progress-fill" style={{ width: `${look.width}%` }} />
      </div>
      <div class="hint">Don't quit — the app relaunches on its own.</div>
    </div>
  );
}
