import { useEffect, useRef, useState } from "preact/hooks";
import { errorText, invoke } from "../bridge";
import {
  COPIED_MS,
  RECAPS_LIMIT,
  formatDuration,
  formatStartTime,
  recapFileName,
  recapText,
  recapsShown,
  type PastMeeting,
} from "../settings";
import { useEvent } from "../useEvent";
import { useShown } from "../useShown";

// The link's object URL outlives the click long enough for the shell to read it.
const DOWNLOAD_URL_LIFETIME_MS = 60_000;

function download(name: string, text: string) {
  const url = URL.createObjectURL(new Blob([text], { type: "text/plain;charset=utf-8" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), DOWNLOAD_URL_LIFETIME_MS);
}

// The summaries of recent meetings, one open at a time, each to copy or save as text. They load
// when first shown and again whenever the account panel turns signed in or out (the first
// load may run before the stored sign-in is read, or before a sign-in in this window), each
// time the window is shown again, and when a summary has been saved. Loads may overlap and
// answer in any order: only the newest one's answer is shown, and it alone ends the spinner.
export function MeetingRecaps(props: { signedIn: boolean }) {
  const [meetings, setMeetings] = useState<PastMeeting[] | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const newestLoad = useRef(0);

  const load = () => {
    const ticket = ++newestLoad.current;
    const newest = () => ticket === newestLoad.current;
    setError(null);
    setLoading(true);
    invoke<PastMeeting[]>("recent_meetings", { limit: RECAPS_LIMIT })
      .then((list) => {
        if (newest()) setMeetings(list);
      })
      .catch((failure) => {
        if (!newest()) return;
        setMeetings([]);
        setError(errorText(failure));
      })
      .finally(() => {
        if (newest()) setLoading(false);
      });
  };
  useEffect(load, [props.signedIn]);
  // A meeting ended while the window was hidden, or while it is open, brings a new recap.
  useShown(load);
  useEvent("summary:saved", load);
  useEffect(() => () => clearTimeout(copyTimer.current), []);

  // Each copy restarts the one timer that clears the mark.
  const copy = (meeting: PastMeeting) =>
    navigator.clipboard
      .writeText(recapText(meeting))
      .then(() => {
        setCopied(meeting.id);
        clearTimeout(copyTimer.current);
        copyTimer.current = setTimeout(() => setCopied(null), COPIED_MS);
      })
      .catch(() => undefined);

  const rows = recapsShown(meetings ?? []);
  return (
    <div class="recaps">
      <div class="recaps-head">
        <span class="hint">
          Recaps of your recent meetings, kept on your account so you can read them here or on the
          website. Transcripts are never stored — only these summaries.
        </span>
        <button type="button" onClick={load}>
          Refresh
        </button>
      </div>
      {error !== null && <div class="error outside-text">{error}</div>}
      {loading && (
        <div class="loading">
          <span class="spinner" /> Loading…
        </div>
      )}
      {!loading && rows.length === 0 && (
        <div class="hint">
          No recaps yet. Press ⏹ in the overlay at the end of a meeting and the summary will appear
          here.
        </div>
      )}
      {rows.map((meeting) => {
        const isOpen = open === meeting.id;
        return (
          <div key={meeting.id} class="recap">
            <button
              type="button"
              class="recap-row"
              onClick={() => setOpen(isOpen ? null : meeting.id)}
            >
              <span>{formatStartTime(meeting.startedAt)}</span>{" "}
              <span class="dim outside-text">
                {`${formatDuration(meeting.billedSeconds)} · ${meeting.mode} · ${meeting.language}`}
              </span>
              <span class="caret">{isOpen ? "▾" : "▸"}</span>
            </button>
            {isOpen && (
              <div>
                <div class="recap-summary outside-text" dir="auto">
                  {meeting.summary}
                </div>
                <div class="actions">
                  <button type="button" onClick={() => copy(meeting)}>
                    {copied === meeting.id ? "Copied" : "Copy"}
                  </button>
                  <button
                    type="button"
                    onClick={() => download(recapFileName(meeting.startedAt), recapText(meeting))}
                  >
                    Save as .txt
                  </button>
                </div>
              </div>
            )}
          </div>
        );
      })}
    </div>
  );
}
