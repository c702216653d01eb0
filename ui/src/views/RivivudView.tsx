import { useEffect, useRef, useState } from "preact/hooks";
import { errorText, invoke } from "../bridge";
import {
  captureButton,
  captureClick,
  clickThroughButton,
  modeLabel,
  type CaptureState,
  type StatusPayload,
} from "../overlay";
import { applyOpacity } from "../theme";
import { useEvent } from "../useEvent";
import { AnswerStack } from "./AnswerStack";
import { StatusBar } from "./StatusBar";
import { TranscriptTicker } from "./TranscriptTicker";

interface ViewState extends CaptureState {
  clickThrough: boolean;
  mode: string | null;
  ending: boolean;
  error: string | null;
}

const INITIAL: ViewState = {
  clickThrough: false,
  mode: null,
  paused: false,
  meetingActive: false,
  starting: false,
  ending: false,
  error: null,
};

// An opacity that is not a number changes nothing.
function applyConfigLook(payload: { mode?: unknown; rivivudOpacity?: unknown }) {
  if (typeof payload.rivivudOpacity === "number") {
    applyOpacity(document.documentElement.style, payload.rivivudOpacity);
  }
}

function ignore(command: string, args?: Record<string, unknown>) {
  invoke(command, args).catch(() => undefined);
}

// The overlay: header with the meeting controls, error banner, transcript, answers, status.
export function RivivudView() {
  const [state, setState] = useState<ViewState>(INITIAL);
  // Clicks read and write this synchronously, so a second click before the next render
  // already sees the first one's change.
  const live = useRef(state);
  const change = (patch: Partial<ViewState>) => {
    live.current = { ...live.current, ...patch };
    setState(live.current);
  };

  useEffect(() => {
    invoke<{ mode: string; rivivudOpacity: unknown }>("get_config")
      .then((config) => {
        change({ mode: config.mode });
        applyConfigLook(config);
      })
      .catch(() => undefined);
  }, []);
  useEvent<{ mode: string; rivivudOpacity: unknown }>("config:updated", (payload) => {
    change({ mode: payload.mode });
    applyConfigLook(payload);
  });
  useEvent<{ opacity: unknown }>("rivivud:opacity", (payload) =>
    applyConfigLook({ rivivudOpacity: payload.opacity }),
  );
  useEvent<StatusPayload>("status:update", (payload) => {
    change({
      paused: payload.paused,
      meetingActive: payload.meetingActive,
      ...(payload.meetingActive ? { error: null } : {}),
    });
  });

  const toggleClickThrough = () => {
    const enabled = !live.current.clickThrough;
    change({ clickThrough: enabled });
    ignore("set_click_through", { enabled });
  };

  const toggleCapture = () => {
    const step = captureClick(live.current);
    if (!step) return;
    const remembered = live.current.paused;
    change({ starting: step.starting, paused: step.paused, error: null });
    invoke("set_capture", { running: step.running })
      .then(() => change({ starting: false }))
      .catch((failure) =>
        change({ starting: false, paused: remembered, error: errorText(failure) }),
      );
  };

  const endMeeting = () => {
    change({ ending: true, error: null });
    invoke("end_session")
      .then(() => change({ ending: false }))
      .catch((failure) => change({ ending: false, error: errorText(failure) }));
  };

  const capture = captureButton(state);
  const clickThrough = clickThroughButton(state.clickThrough);
  return (
    <div class="rivivud-panel">
      <header class="rivivud-header" data-drag-region>
        <span class="rivivud-title" data-drag-region>
          Vantrel
          {state.mode !== null && (
            <span
              class="mode-pill"
              data-drag-region
              title={`Answer mode: ${modeLabel(state.mode)}`}
            >
              {modeLabel(state.mode)}
            </span>
          )}
        </span>
        <span class="header-buttons">
          <button
            type="button"
            class={state.clickThrough ? "hb accent" : "hb"}
            title={clickThrough.tooltip}
            onClick={toggleClickThrough}
          >
            {clickThrough.label}
          </button>
          <button
            type="button"
            class={capture.warn ? "hb warn" : "hb"}
            title={capture.tooltip}
            onClick={toggleCapture}
          >
            {capture.label}
          </button>
          <button
            type="button"
            class="hb"
            title="End meeting and summarise the whole transcript"
            disabled={state.ending}
            onClick={endMeeting}
          >
            {state.ending ? "…" : "⏹"}
          </button>
          <button
            type="button"
            class="hb"
            title="Trigger an answer now"
            onClick={() => ignore("trigger_manual")}
          >
            ⚡
          </button>
          <button
            type="button"
            class="hb"
            title="Move to next display"
            onClick={() => ignore("move_to_next_display")}
          >
            ⧉
          </button>
          <button type="button" class="hb" title="Settings" onClick={() => ignore("open_settings")}>
            ⚙
          </button>
        </span>
      </header>
      {state.error !== null && (
        <div class="banner" role="alert">
          <span class="outside-text">{state.error}</span>
          <button
            type="button"
            class="icon"
            title="Dismiss"
            onClick={() => change({ error: null })}
          >
            ×
          </button>
        </div>
      )}
      <div class="rivivud-body">
        <TranscriptTicker />
        <AnswerStack mode={state.mode} />
      </div>
      <StatusBar />
    </div>
  );
}
