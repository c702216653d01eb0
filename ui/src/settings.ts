// The settings view's logic without the page: records, texts by state, formats and the
// update panel's states.

export interface Config {
  serviceUrl: string;
  accountEmail: string;
  userName: string;
  aliases: string[];
  hotkey: string;
  systemPrompt: string;
  mode: string;
  roleContext: string;
  cvContext: string;
  suppressEcho: boolean;
  rivivudOpacity: number;
  language: string;
}

export interface Language {
  code: string;
  label: string;
}

export interface Account {
  id: number;
  name: string;
  email: string;
  balanceMicros: number;
  balanceAmount: number;
  currency: string;
  currencySymbol: string;
  remainingMinutes: number;
  suspended: boolean;
  dailySecondsCap: number;
  secondsUsedToday: number;
}

export interface ServiceStatus {
  signedIn: boolean;
  serviceUrl: string;
  account: Account | null;
  error: string | null;
  meetingActive: boolean;
}

export interface PermissionStatus {
  screen: boolean;
  mic: boolean;
}

export interface PastMeeting {
  id: string;
  status: string;
  language: string;
  mode: string;
  billedSeconds: number;
  chargedMicros: number;
  startedAt?: string | null;
  endedAt?: string | null;
  summary?: string | null;
  summaryAt?: string | null;
}

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  notes: string | null;
  date: string | null;
}

export const CONSENT_KEY = "nevloRivivud.consentAck";
export const CONTEXT_LIMIT = 6000;
export const RECAPS_LIMIT = 20;
export const COPIED_MS = 1500;
export const LOW_ACCOUNT_MINUTES = 10;
export const UNKNOWN_PROGRESS_PERCENT = 8;

export const DOCUMENT_FILTER = {
  name: "Documents",
  extensions: ["pdf", "docx", "doc", "rtf", "odt", "txt", "md", "markdown", "html", "htm"],
};

export function parseAliases(text: string): string[] {
  return text
    .split(",")
    .map((part) => part.trim())
    .filter((part) => part !== "");
}

export const MODES = ["meeting", "interview", "custom"] as const;

const MODE_NAMES: Record<string, string> = {
  meeting: "Meeting",
  interview: "Interview",
  custom: "Custom prompt",
};

export function modeName(mode: string): string {
  return MODE_NAMES[mode] ?? mode;
}

const MODE_HINTS: Record<string, string> = {
  meeting: "Concise answers for an ordinary work meeting.",
  interview:
    "You are the candidate. Answers draw on your CV and the role below, with concrete examples — and never invent employers, titles or credentials that aren't in your CV.",
  custom: "Use the system prompt you write below, verbatim.",
};

export function modeHint(mode: string): string {
  return MODE_HINTS[mode] ?? "";
}

export function systemPromptHint(mode: string): string {
  return mode === "custom"
    ? "Used verbatim in Custom mode. {name} is replaced with your name."
    : `Ignored in ${modeName(mode)} mode — switch Mode to “Custom prompt” to use it.`;
}

export function opacityLabel(opacity: number): string {
  return `Rivivud transparency — ${Math.round(opacity * 100)}% opaque`;
}

// With no language list, the one configured language.
export function languageOptions(list: readonly Language[], configured: string): Language[] {
  return list.length > 0 ? [...list] : [{ code: configured, label: configured }];
}

// Counts UTF-16 units of the trimmed text, as the page measures text length.
export function contextCounter(value: string, locale?: string): { text: string; over: boolean } {
  const n = value.trim().length;
  const over = n > CONTEXT_LIMIT;
  const count = `${n.toLocaleString(locale)} chars`;
  const notice = over ? ` · only the first ${CONTEXT_LIMIT.toLocaleString(locale)} are sent` : "";
  return { text: count + notice, over };
}

export function signedIn(status: ServiceStatus | null): status is ServiceStatus & {
  account: Account;
} {
  return status !== null && status.signedIn && status.account != null;
}

export function lowBalance(account: Account): boolean {
  return account.remainingMinutes < LOW_ACCOUNT_MINUTES;
}

export function balanceText(account: Account): string {
  return `${account.currencySymbol}${account.balanceAmount.toFixed(2)}`;
}

export function usedTodayText(account: Account): string {
  const used = Math.round(account.secondsUsedToday / 60);
  const cap = Math.round(account.dailySecondsCap / 60);
  return `Used today: ${used} of ${cap} minutes.`;
}

// Status answers may come back in any order, and a sign-in, registration or sign-out answer
// outdates every status asked before it arrived: an answer older than what is shown is dropped.
export class StatusOrder {
  private sent = 0;
  private shown = 0;

  // The ticket of a status request about to be sent.
  ask(): number {
    return ++this.sent;
  }

  // Whether a status answer with this ticket may be shown.
  accept(ticket: number): boolean {
    if (ticket < this.shown) return false;
    this.shown = ticket;
    return true;
  }

  // A sign-in, registration or sign-out answered.
  accountChanged(): void {
    this.shown = ++this.sent;
  }
}

export function recapsShown(meetings: readonly PastMeeting[]): PastMeeting[] {
  return meetings.filter((meeting) => meeting.summary != null && meeting.summary !== "");
}

// 61 seconds: "1m 1s"; 59 seconds: "59s".
export function formatDuration(seconds: number): string {
  if (seconds >= 60) return `${Math.floor(seconds / 60)}m ${seconds % 60}s`;
  return `${seconds}s`;
}

export function formatStartTime(startedAt: string | null | undefined, locale?: string): string {
  if (!startedAt) return "—";
  const date = new Date(startedAt);
  if (Number.isNaN(date.getTime())) return "—";
  return date.toLocaleString(locale, {
    day: "numeric",
    month: "short",
    hour: "2-digit",
    minute: "2-digit",
  });
}

export function recapFileName(startedAt: string | null | undefined): string {
  const stem = startedAt ? startedAt.slice(0, 16) : "meeting";
  return `meeting-${stem.replace(/[:T]/g, "-")}.txt`;
}

export function recapText(meeting: PastMeeting, locale?: string): string {
  return [
    `Meeting — ${formatStartTime(meeting.startedAt, locale)}`,
    `Duration: ${formatDuration(meeting.billedSeconds)}`,
    `Mode: ${meeting.mode}   Language: ${meeting.language}`,
    "",
    meeting.summary || "(no recap)",
    "",
  ].join("\n");
}

export type UpdateState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "current" }
  | { kind: "available"; info: UpdateInfo }
  | { kind: "installing"; info: UpdateInfo; percent: number | null }
  | { kind: "error"; text: string };

export type UpdateAction =
  | { type: "event-available"; info: UpdateInfo }
  | { type: "event-progress"; downloaded: number; total: number | null }
  | { type: "check" }
  | { type: "checked"; info: UpdateInfo | null }
  | { type: "install"; info: UpdateInfo }
  | { type: "failed"; text: string };

export function progressPercent(downloaded: number, total: number | null): number | null {
  if (!total) return null;
  return Math.min(100, (downloaded / total) * 100);
}

export function updateReducer(state: UpdateState, action: UpdateAction): UpdateState {
  switch (action.type) {
    case "event-available":
      return state.kind === "idle" ? { kind: "available", info: action.info } : state;
    case "event-progress":
      return state.kind === "installing"
        ? { ...state, percent: progressPercent(action.downloaded, action.total) }
        : state;
    case "check":
      return { kind: "checking" };
    case "checked":
      return action.info ? { kind: "available", info: action.info } : { kind: "current" };
    case "install":
      return { kind: "installing", info: action.info, percent: null };
    case "failed":
      return { kind: "error", text: action.text };
  }
}

// The filled part of the bar, and the text after "Installing {}…" (none while unknown).
export function progressLook(percent: number | null): { width: number; text: string } {
  if (percent === null) return { width: UNKNOWN_PROGRESS_PERCENT, text: "" };
  return { width: percent, text: ` ${Math.round(percent)}%` };
}

// Any failure to read counts as not acknowledged; a failure to write is ignored.
export function readConsent(storage: () => Storage = () => window.localStorage): boolean {
  try {
    return storage().getItem(CONSENT_KEY) === "true";
  } catch {
    return false;
  }
}

export function writeConsent(storage: () => Storage = () => window.localStorage): void {
  try {
    storage().setItem(CONSENT_KEY, "true");
  } catch {
    // not stored: the notice shows again next time
  }
}
