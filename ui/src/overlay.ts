// The overlay's logic without the page: event payloads, the lists the components keep, and the
// texts that depend on state.

export interface Segment {
  id: string;
  speaker: string;
  text: string;
  isFinal: boolean;
  tsMs: number;
}

export interface StatusPayload {
  audio: boolean;
  stt: boolean;
  nameListening: boolean;
  paused: boolean;
  meetingActive: boolean;
}

export interface AnswerStart {
  triggerId: string;
  trigger: string;
  heard?: string | null;
  segments: number;
  ocrChars: number;
  screenPreview?: string | null;
}

export interface Answer extends AnswerStart {
  text: string;
  done: boolean;
  error: string | null;
  // Ended by a newer answer or by the end of the meeting before its text was whole.
  cancelled: boolean;
  time: number;
  collapsed: boolean;
  showContext: boolean;
}

export const TICKER_LINES = 6;
export const STACK_ANSWERS = 6;
export const LOW_MINUTES = 10;

// An interim result and its final form share an id and occupy one line. A segment with empty
// text withdraws the line of its id (speech-to-text never sends empty text; the app sends it
// when a line turned out to be echo of the other side).
export function addSegment(list: readonly Segment[], segment: Segment): Segment[] {
  if (segment.text === "") return list.filter((line) => line.id !== segment.id);
  const at = list.findIndex((line) => line.id === segment.id);
  const next = at >= 0 ? list.map((line, i) => (i === at ? segment : line)) : [...list, segment];
  return next.slice(-TICKER_LINES);
}

export function speakerLabel(speaker: string): string {
  return speaker === "me" ? "Me:" : "Them:";
}

export type AnswerAction =
  | { type: "start"; payload: AnswerStart; now: number }
  | { type: "token"; triggerId: string; token: string }
  | { type: "done"; triggerId: string; error: string | null | undefined; cancelled?: boolean }
  | { type: "meetingStarted" }
  | { type: "toggleCollapsed"; triggerId: string }
  | { type: "toggleContext"; triggerId: string }
  | { type: "dismiss"; triggerId: string };

function update(list: readonly Answer[], id: string, change: (answer: Answer) => Answer): Answer[] {
  return list.map((answer) => (answer.triggerId === id ? change(answer) : answer));
}

// Newest first; a new answer collapses the others. Tokens for an unknown id are dropped.
export function answersReducer(list: readonly Answer[], action: AnswerAction): Answer[] {
  switch (action.type) {
    case "start": {
      const fresh: Answer = {
        ...action.payload,
        text: "",
        done: false,
        error: null,
        cancelled: false,
        time: action.now,
        collapsed: false,
        showContext: false,
      };
      const collapsed = list.map((answer) => ({ ...answer, collapsed: true }));
      return [fresh, ...collapsed].slice(0, STACK_ANSWERS);
    }
    case "token":
      return update(list, action.triggerId, (a) => ({ ...a, text: a.text + action.token }));
    case "done":
      return update(list, action.triggerId, (a) => ({
        ...a,
        done: true,
        error: action.error ?? null,
        cancelled: action.cancelled === true,
      }));
    case "meetingStarted":
      return [];
    case "toggleCollapsed":
      return update(list, action.triggerId, (a) => ({ ...a, collapsed: !a.collapsed }));
    case "toggleContext":
      return update(list, action.triggerId, (a) => ({ ...a, showContext: !a.showContext }));
    case "dismiss":
      return list.filter((answer) => answer.triggerId !== action.triggerId);
  }
}

const TRIGGER_LABELS: Record<string, string> = {
  name: "name",
  question: "question",
  hotkey: "hotkey",
  summary: "meeting summary",
};

export function triggerLabel(trigger: string): string {
  return TRIGGER_LABELS[trigger] ?? trigger;
}

const NOTHING_TO_ANSWER = new Set(["-", "–", "—"]);

export function nothingToAnswer(answer: Pick<Answer, "done" | "text">): boolean {
  return answer.done && NOTHING_TO_ANSWER.has(answer.text.trim());
}

export type AnswerBody = "error" | "thinking" | "nothing" | "text";

export function answerBody(answer: Pick<Answer, "done" | "text" | "error">): AnswerBody {
  if (answer.error) return "error";
  if (!answer.done && answer.text === "") return "thinking";
  if (nothingToAnswer(answer)) return "nothing";
  return "text";
}

export function showsCaution(mode: string | null, answer: Answer): boolean {
  return (
    mode === "interview" &&
    answer.trigger !== "summary" &&
    answer.done &&
    !answer.error &&
    !nothingToAnswer(answer)
  );
}

// "context · 1 transcript line · no screen text", after the toggle's caret.
export function contextLine(segments: number, ocrChars: number): string {
  const lines = `${segments} transcript ${segments === 1 ? "line" : "lines"}`;
  const screen = ocrChars > 0 ? `${ocrChars} chars of screen text` : "no screen text";
  return ` context · ${lines} · ${screen}`;
}

// Hours and minutes in the local format, two digits each.
export function clockTime(ms: number, locale?: string): string {
  return new Date(ms).toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" });
}

const MODE_LABELS: Record<string, string> = {
  meeting: "Meeting",
  interview: "Interview",
  custom: "Custom prompt",
};

export function modeLabel(mode: string): string {
  return MODE_LABELS[mode] ?? mode;
}

export interface CaptureState {
  starting: boolean;
  paused: boolean;
  meetingActive: boolean;
}

export function capturing(state: Pick<CaptureState, "paused" | "meetingActive">): boolean {
  return state.meetingActive && !state.paused;
}

export interface ButtonLook {
  label: string;
  tooltip: string;
  warn: boolean;
}

export function captureButton(state: CaptureState): ButtonLook {
  const on = capturing(state);
  const warn = !on;
  if (state.starting) return { label: "…", tooltip: "Starting the meeting…", warn };
  if (on) return { label: "⏸", tooltip: "Pause listening", warn };
  if (state.meetingActive) return { label: "▶", tooltip: "Resume listening", warn };
  return { label: "▶", tooltip: "Start a meeting — nothing is transcribed until you do", warn };
}

export function clickThroughButton(on: boolean): ButtonLook {
  return on
    ? { label: "⇎", tooltip: "Click-through ON — clicks pass through", warn: false }
    : { label: "⇱", tooltip: "Click-through OFF", warn: false };
}

// What a capture click does: nothing while starting, else the new running value and the
// optimistic state shown until the answer.
export function captureClick(
  state: CaptureState,
): { running: boolean; starting: boolean; paused: boolean } | null {
  if (state.starting) return null;
  const running = !capturing(state);
  return { running, starting: running && !state.meetingActive, paused: !running };
}

export interface Billing {
  minutes: number | null;
  stopReason: string | null;
}

export const NO_STATUS: StatusPayload = {
  audio: false,
  stt: false,
  nameListening: false,
  paused: false,
  meetingActive: false,
};

// A report without `stop` (the account refresh's) clears a stop reason too.
export function billingUpdate(
  billing: Billing,
  payload: { remainingMinutes: number; stop?: boolean },
): Billing {
  return {
    minutes: payload.remainingMinutes,
    stopReason: payload.stop === true ? billing.stopReason : null,
  };
}

export function minutesLeftText(minutes: number): string {
  return `${minutes} min left`;
}

export function lowMinutes(minutes: number): boolean {
  return minutes < LOW_MINUTES;
}
