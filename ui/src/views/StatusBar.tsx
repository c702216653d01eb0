import { useState } from "preact/hooks";
import { invoke } from "../bridge";
import {
  NO_STATUS,
  billingUpdate,
  lowMinutes,
  minutesLeftText,
  type Billing,
  type StatusPayload,
} from "../overlay";
import { useEvent } from "../useEvent";

function Light(props: { on: boolean; label: string }) {
  return (
    <>
      <span class={props.on ? "light on" : "light"} />
      {props.label}
    </>
  );
}

// Capture, speech-to-text and name-listening lights, the minutes left and a billing stop.
export function StatusBar() {
  const [status, setStatus] = useState<StatusPayload>(NO_STATUS);
  const [billing, setBilling] = useState<Billing>({ minutes: null, stopReason: null });
  useEvent<StatusPayload>("status:update", setStatus);
  useEvent<{ remainingMinutes: number; stop?: boolean }>("billing:update", (payload) =>
    setBilling((current) => billingUpdate(current, payload)),
  );
  useEvent<{ reason: string }>("billing:stopped", (payload) =>
    setBilling((current) => ({ ...current, stopReason: payload.reason })),
  );

  const toggleName = () => {
    const enabled = !status.nameListening;
    setStatus((current) => ({ ...current, nameListening: enabled }));
    invoke("set_name_listening", { enabled }).catch(() => undefined);
  };

  return (
    <div class="status-bar">
      {status.meetingActive && status.paused && (
        <span class="paused-label" title="Capture paused — nothing is being recorded">
          paused
        </span>
      )}
      {status.meetingActive && !status.paused && (
        <span class="status-item" title="Audio capture">
          <Light on={status.audio} label="audio" />
        </span>
      )}
      {!status.meetingActive && (
        <span class="not-started" title="No meeting running — press ▶ in the header to start one">
          not started
        </span>
      )}
      <span class="status-item" title="Speech-to-text">
        <Light on={status.stt} label="stt" />
      </span>
      <button
        type="button"
        class="status-item light-button"
        title="Toggle listening for your name"
        onClick={toggleName}
      >
        <Light on={status.nameListening} label="name" />
      </button>
      {billing.minutes !== null && (
        <span
          class={lowMinutes(billing.minutes) ? "minutes low" : "minutes"}
          title="Meeting time left on your balance"
        >
          {minutesLeftText(billing.minutes)}
        </span>
      )}
      {billing.stopReason !== null && (
        <span class="stop-reason outside-text">{billing.stopReason}</span>
      )}
    </div>
  );
}
