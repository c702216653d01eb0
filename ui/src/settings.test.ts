import { describe, expect, it } from "vitest";
import {
  StatusOrder,
  contextCounter,
  formatDuration,
  formatStartTime,
  languageOptions,
  opacityLabel,
  parseAliases,
  progressLook,
  progressPercent,
  readConsent,
  recapFileName,
  recapText,
  recapsShown,
  systemPromptHint,
  updateReducer,
  usedTodayText,
  writeConsent,
  type PastMeeting,
  type UpdateAction,
  type UpdateInfo,
  type UpdateState,
} from "./settings";

const meeting = (patch: Partial<PastMeeting>): PastMeeting => ({
  id: "m1",
  status: "ended",
  language: "en",
  mode: "meeting",
  billedSeconds: 61,
  chargedMicros: 0,
  startedAt: "2026-12-13T18:42:07Z",
  summary: "Agreed on the plan.",
  ...patch,
});

describe("form texts", () => {
  it.each([
    ["Al, , Alexander ,", ["Al", "Alexander"]],
    ["", []],
    [" , ,", []],
    ["Sam", ["Sam"]],
  ])("aliases %j", (text, aliases) => expect(parseAliases(text)).toEqual(aliases));

  it.each([
    ["", "0 chars", false],
    ["  abc \n", "3 chars", false],
    [" ".repeat(5) + "x".repeat(6000) + "\n", "6,000 chars", false],
    ["x".repeat(6001), "6,001 chars · only the first 6,000 are sent", true],
    // two UTF-16 units per character outside the basic plane
    ["😀".repeat(3001), "6,002 chars · only the first 6,000 are sent", true],
  ])("counter of %#", (value, text, over) =>
    expect(contextCounter(value, "en-US")).toEqual({ text, over }),
  );

  it.each([
    [0.5, "Rivivud transparency — 50% opaque"],
    [0.155, "Rivivud transparency — 16% opaque"],
    [1, "Rivivud transparency — 100% opaque"],
  ])("opacity %f", (x, label) => expect(opacityLabel(x)).toBe(label));

  it.each([
    ["custom", "Used verbatim in Custom mode. {name} is replaced with your name."],
    ["meeting", "Ignored in Meeting mode — switch Mode to “Custom prompt” to use it."],
    ["interview", "Ignored in Interview mode — switch Mode to “Custom prompt” to use it."],
  ])("system prompt hint in %s mode", (mode, hint) => expect(systemPromptHint(mode)).toBe(hint));

  it("offers only the configured language without a list", () => {
    expect(languageOptions([], "de")).toEqual([{ code: "de", label: "de" }]);
    const list = [{ code: "en", label: "English" }];
    expect(languageOptions(list, "de")).toEqual(list);
  });

  it("rounds the minutes used today", () =>
    expect(
      usedTodayText({ secondsUsedToday: 89, dailySecondsCap: 14400 } as Parameters<
        typeof usedTodayText
      >[0]),
    ).toBe("Used today: 1 of 240 minutes."));
});

describe("recaps", () => {
  it.each([
    [0, "0s"],
    [59, "59s"],
    [60, "1m 0s"],
    [61, "1m 1s"],
    [3725, "62m 5s"],
  ])("duration of %i s", (s, text) => expect(formatDuration(s)).toBe(text));

  it.each([
    ["2026-12-13T18:42:07Z", "meeting-2026-12-13-18-42.txt"],
    [null, "meeting-meeting.txt"],
    [undefined, "meeting-meeting.txt"],
    ["2026-01-02", "meeting-2026-01-02.txt"],
  ])("file name for %s", (startedAt, name) => expect(recapFileName(startedAt)).toBe(name));

  it.each([
    ["2026-12-13T18:42:07Z", "Dec 13, 06:42 PM"],
    [null, "—"],
    ["not a date", "—"],
  ])("start time %s", (startedAt, text) => expect(formatStartTime(startedAt, "en-US")).toBe(text));

  it.each([
    [
      meeting({}),
      "Meeting — Dec 13, 06:42 PM\nDuration: 1m 1s\nMode: meeting   Language: en\n\nAgreed on the plan.\n",
    ],
    [
      meeting({ startedAt: null, summary: null, billedSeconds: 5 }),
      "Meeting — —\nDuration: 5s\nMode: meeting   Language: en\n\n(no recap)\n",
    ],
  ])("recap text %#", (m, text) => expect(recapText(m, "en-US")).toBe(text));

  it("lists only meetings with a summary, in the order answered", () => {
    const rows = recapsShown([
      meeting({ id: "a", summary: null }),
      meeting({ id: "b" }),
      meeting({ id: "c", summary: "" }),
      meeting({ id: "d", summary: undefined }),
      meeting({ id: "e" }),
    ]);
    expect(rows.map((m) => m.id)).toEqual(["b", "e"]);
  });
});

describe("update panel", () => {
  const info: UpdateInfo = { version: "0.3.0", currentVersion: "0.2.4", notes: null, date: null };
  const states: Record<string, UpdateState> = {
    idle: { kind: "idle" },
    checking: { kind: "checking" },
    current: { kind: "current" },
    available: { kind: "available", info },
    installing: { kind: "installing", info, percent: null },
    error: { kind: "error", text: "offline" },
  };

  it.each(Object.keys(states))("update:available while %s", (name) => {
    const next = updateReducer(states[name]!, { type: "event-available", info });
    expect(next).toEqual(name === "idle" ? { kind: "available", info } : states[name]);
  });

  it.each<[string, UpdateAction, UpdateState]>([
    ["checked with an update", { type: "checked", info }, { kind: "available", info }],
    ["checked with none", { type: "checked", info: null }, { kind: "current" }],
    ["failed", { type: "failed", text: "offline" }, { kind: "error", text: "offline" }],
    ["install", { type: "install", info }, { kind: "installing", info, percent: null }],
  ])("%s", (_name, action, next) => expect(updateReducer(states.checking!, action)).toEqual(next));

  it.each([
    [50, 200, 25],
    [300, 200, 100],
    [10, null, null],
    [10, 0, null],
  ])("progress %i of %s", (downloaded, total, percent) => {
    expect(progressPercent(downloaded, total)).toBe(percent);
    const next = updateReducer(states.installing!, { type: "event-progress", downloaded, total });
    expect(next).toMatchObject({ kind: "installing", percent });
    expect(updateReducer(states.idle!, { type: "event-progress", downloaded, total })).toEqual(
      states.idle,
    );
  });

  it.each([
    [null, 8, ""],
    [33.4, 33.4, " 33%"],
    [100, 100, " 100%"],
  ])("bar at %s", (percent, width, text) => expect(progressLook(percent)).toEqual({ width, text }));
});

describe("status answer order", () => {
  it.each<[string, (o: StatusOrder) => boolean[], boolean[]]>([
    [
      "answers in order are all shown",
      (o) => {
        const a = o.ask();
        const b = o.ask();
        return [o.accept(a), o.accept(b)];
      },
      [true, true],
    ],
    [
      "a late older answer is dropped",
      (o) => {
        const a = o.ask();
        const b = o.ask();
        return [o.accept(b), o.accept(a)];
      },
      [true, false],
    ],
    [
      "a status asked before a sign-in answer is dropped",
      (o) => {
        const a = o.ask();
        o.accountChanged();
        return [o.accept(a)];
      },
      [false],
    ],
    [
      "a status asked after a sign-in answer is shown",
      (o) => {
        o.accountChanged();
        return [o.accept(o.ask())];
      },
      [true],
    ],
  ])("%s", (_name, steps, shown) => expect(steps(new StatusOrder())).toEqual(shown));
});

describe("consent flag", () => {
  const storage = (items: Record<string, string>) =>
    ({
      getItem: (key: string) => items[key] ?? null,
      setItem: (key: string, value: string) => {
        items[key] = value;
      },
    }) as unknown as Storage;
  const broken = () => {
    throw new Error("storage unavailable");
  };

  it.each([
    [{ "nevloRivivud.consentAck": "true" }, true],
    [{ "nevloRivivud.consentAck": "yes" }, false],
    [{}, false],
  ])("reads %o as %s", (items, ack) => expect(readConsent(() => storage(items))).toBe(ack));

  it("a failing storage reads as not acknowledged and ignores writes", () => {
    expect(readConsent(broken)).toBe(false);
    expect(() => writeConsent(broken)).not.toThrow();
    const items: Record<string, string> = {};
    writeConsent(() => storage(items));
    expect(items).toEqual({ "nevloRivivud.consentAck": "true" });
  });
});
