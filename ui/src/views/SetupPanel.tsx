import { useEffect, useState } from "preact/hooks";
import { invoke } from "../bridge";
import { readConsent, writeConsent, type PermissionStatus } from "../settings";

function keep(command: string, set: (status: PermissionStatus) => void) {
  invoke<PermissionStatus>(command)
    .then(set)
    .catch(() => undefined);
}

function Item(props: { granted: boolean | null; name: string; text: string; missing: string }) {
  const granted = props.granted === true;
  const state = props.granted === null ? "checking…" : granted ? "granted" : props.missing;
  return (
    <li class={granted ? "granted" : ""}>
      <span class={granted ? "dot on" : "dot err"} />
      <span>
        <b>{props.name}</b>
        {props.text} <span class="dim">{state}</span>
      </span>
    </li>
  );
}

// First run: the permissions and the recording-consent notice.
export function SetupPanel(props: { onComplete: () => void }) {
  const [status, setStatus] = useState<PermissionStatus | null>(null);
  const [acknowledged, setAcknowledged] = useState(() => readConsent());

  useEffect(() => keep("check_permissions", setStatus), []);
  useEffect(() => {
    if (status?.screen && status.mic && acknowledged) props.onComplete();
  }, [status, acknowledged]);

  const requestAccess = () => keep("request_screen_access", setStatus);
  const acknowledge = () => {
    writeConsent();
    setAcknowledged(true);
  };
  const screenMissing = status !== null && !status.screen;

  return (
    <div class="setup-panel">
      <h2>Setup</h2>
      <h3>Permissions</h3>
      <p>Vantrel needs these permissions to work.</p>
      <ul class="permissions">
        <Item
          granted={status && status.screen}
          name="Screen Recording"
          text=" — required to capture meeting (system) audio and to read the screen."
          missing="missing"
        />
        <Item
          granted={status && status.mic}
          name="Microphone"
          text=" — required to capture your own voice so replies stay speaker-tagged."
          missing="not asked yet"
        />
      </ul>
      <div class="actions">
        {screenMissing && (
          <>
            <button type="button" class="primary" onClick={requestAccess}>
              Allow screen recording
            </button>
            <button
              type="button"
              onClick={() => invoke("open_screen_privacy_settings").catch(() => undefined)}
            >
              Open System Settings
            </button>
          </>
        )}
        <button type="button" onClick={() => keep("check_permissions", setStatus)}>
          Re-check
        </button>
      </div>
      <h3>Consent notice</h3>
      <div class="notice">
        Recording meetings may require participants’ consent depending on your jurisdiction. You are
        responsible for obtaining any consent required where you and the other participants are
        located.
      </div>
      {acknowledged ? (
        <div class="ok">Acknowledged.</div>
      ) : (
        <button type="button" class="primary" onClick={acknowledge}>
          I understand and acknowledge
        </button>
      )}
    </div>
  );
}
