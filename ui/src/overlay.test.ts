import { describe, expect, it } from "vitest";
import {
  addSegment,
  answerBody,
  answersReducer,
  billingUpdate,
  captureButton,
  captureClick,
  clickThroughButton,
  contextLine,
  lowMinutes,
  showsCaution,
  speakerLabel,
  triggerLabel,
  type Answer,
  type AnswerStart,
  type Segment,
} from "./overlay";

const seg = (id: string, text = id, isFinal = true): Segment => ({
  id,
  speaker: "them",
  text,
  isFinal,
  tsMs: 0,
});

const start = (triggerId: string, trigger = "question"): AnswerStart => ({
  triggerId,
  trigger,
  heard: null,
  segments: 1,
  ocrChars: 0,
  screenPreview: null,
});

const answer = (patch: Partial<Answer>): Answer => ({
  ...start("a"),
  text: "",
  done: false,
  error: null,
  cancelled: false,
  time: 0,
  collapsed: false,
  showContext: false,
  ...patch,
});

describe("ticker list", () => {
  it("replaces a segment with the same id in place: interim then final is one line", () => {
    let list = addSegment([], seg("a", "hel", false));
    list = addSegment(list, seg("b"));
    list = addSegment(list, seg("a", "hello", true));
    expect(list.map((s) => [s.id, s.text, s.isFinal])).toEqual([
      ["a", "hello", true],
      ["b", "b", true],
    ]);
  });

  it.each<[string, string[], string[]]>([
    ["removes the line of its id", ["a", "b", "c"], ["a", "c"]],
    ["leaves the list as it is when no line has its id", ["a", "c"], ["a", "c"]],
    ["empties a list of that one line", ["b"], []],
  ])("a segment with empty text %s", (_why, ids, left) => {
    const list = ids.reduce<Segment[]>((acc, id) => addSegment(acc, seg(id, id, false)), []);
    const next = addSegment(list, { ...seg("b", ""), speaker: "me" });
    expect(next.map((s) => s.id)).toEqual(left);
  });

  it("a removal frees a place: six lines stay after it and a new one", () => {
    let list = ["1", "2", "3", "4", "5", "6"].reduce<Segment[]>(
      (acc, id) => addSegment(acc, seg(id)),
      [],
    );
    list = addSegment(list, seg("3", ""));
    list = addSegment(list, seg("7"));
    expect(list.map((s) => s.id)).toEqual(["1", "2", "4", "5", "6", "7"]);
  });

  it("keeps the last six: a seventh pushes the oldest out", () => {
    const list = ["1", "2", "3", "4", "5", "6", "7"].reduce<Segment[]>(
      (acc, id) => addSegment(acc, seg(id)),
      [],
    );
    expect(list.map((s) => s.id)).toEqual(["2", "3", "4", "5", "6", "7"]);
  });

  it.each([
    ["me", "Me:"],
    ["them", "Them:"],
    ["someone", "Them:"],
  ])("speaker %s reads %s", (speaker, label) => expect(speakerLabel(speaker)).toBe(label));
});

describe("answer list", () => {
  const run = (...actions: Parameters<typeof answersReducer>[1][]) =>
    actions.reduce<Answer[]>((list, action) => answersReducer(list, action), []);

  it("puts a new answer first, expanded, and collapses the others", () => {
    const list = run(
      { type: "start", payload: start("a"), now: 1 },
      { type: "start", payload: start("b"), now: 2 },
    );
    expect(list.map((a) => [a.triggerId, a.collapsed, a.time])).toEqual([
      ["b", false, 2],
      ["a", true, 1],
    ]);
  });

  it("keeps six: a seventh pushes the oldest out", () => {
    const ids = ["1", "2", "3", "4", "5", "6", "7"];
    const list = run(...ids.map((id) => ({ type: "start" as const, payload: start(id), now: 0 })));
    expect(list.map((a) => a.triggerId)).toEqual(["7", "6", "5", "4", "3", "2"]);
  });

  it("appends tokens to the matching answer and drops tokens of an unknown id", () => {
    const list = run(
      { type: "start", payload: start("a"), now: 0 },
      { type: "token", triggerId: "a", token: "Hel" },
      { type: "token", triggerId: "zzz", token: "lost" },
      { type: "token", triggerId: "a", token: "lo" },
      { type: "done", triggerId: "a", error: null },
    );
    expect(list).toHaveLength(1);
    expect(list[0]).toMatchObject({ text: "Hello", done: true, error: null, cancelled: false });
  });

  it.each([
    ["completed", { error: null }, null, false],
    ["failed", { error: "relay down" }, "relay down", false],
    ["cancelled", { error: null, cancelled: true }, null, true],
  ])("a %s answer ends", (_name, payload, error, cancelled) => {
    const list = run(
      { type: "start", payload: start("a"), now: 0 },
      { type: "token", triggerId: "a", token: "Half a sen" },
      { type: "done", triggerId: "a", ...payload },
    );
    expect(list[0]).toMatchObject({ text: "Half a sen", done: true, error, cancelled });
  });

  it.each([
    ["meeting:started empties", { type: "meetingStarted" as const }, []],
    ["✕ removes one", { type: "dismiss" as const, triggerId: "a" }, ["b"]],
  ])("%s", (_name, action, ids) => {
    const list = run(
      { type: "start", payload: start("a"), now: 0 },
      { type: "start", payload: start("b"), now: 0 },
      action,
    );
    expect(list.map((a) => a.triggerId)).toEqual(ids);
  });

  it("expands a collapsed answer and flips its context", () => {
    const list = run(
      { type: "start", payload: start("a"), now: 0 },
      { type: "start", payload: start("b"), now: 0 },
      { type: "toggleCollapsed", triggerId: "a" },
      { type: "toggleContext", triggerId: "a" },
    );
    expect(list[1]).toMatchObject({ triggerId: "a", collapsed: false, showContext: true });
  });
});

describe("answer body", () => {
  it.each<[string, Partial<Answer>, string, boolean]>([
    // name, answer, body, caution in interview mode
    ["error wins", { done: true, text: "partial", error: "relay down" }, "error", false],
    ["nothing yet", { done: false, text: "" }, "thinking", false],
    ["streaming", { done: false, text: "So" }, "text", false],
    ["em dash", { done: true, text: " — " }, "nothing", false],
    ["en dash", { done: true, text: "–" }, "nothing", false],
    ["hyphen", { done: true, text: "\n-\n" }, "nothing", false],
    ["two dashes", { done: true, text: "--" }, "text", true],
    ["dash while streaming", { done: false, text: "—" }, "text", false],
    ["done answer", { done: true, text: "I led the migration." }, "text", true],
    ["summary", { done: true, text: "Notes", trigger: "summary" }, "text", false],
    ["empty done", { done: true, text: "" }, "text", true],
  ])("%s", (_name, patch, body, caution) => {
    const a = answer(patch);
    expect(answerBody(a)).toBe(body);
    expect(showsCaution("interview", a)).toBe(caution);
    expect(showsCaution("meeting", a)).toBe(false);
    expect(showsCaution(null, a)).toBe(false);
  });

  it.each([
    [1, 0, " context · 1 transcript line · no screen text"],
    [0, 0, " context · 0 transcript lines · no screen text"],
    [12, 1234, " context · 12 transcript lines · 1234 chars of screen text"],
  ])("context of %i lines and %i chars", (segments, ocr, text) =>
    expect(contextLine(segments, ocr)).toBe(text),
  );

  it.each([
    ["name", "name"],
    ["question", "question"],
    ["hotkey", "hotkey"],
    ["summary", "meeting summary"],
  ])("trigger %s is labelled %s", (trigger, label) => expect(triggerLabel(trigger)).toBe(label));
});

describe("header buttons", () => {
  it.each([
    // starting, paused, active → label, tooltip, amber
    [true, false, false, "…", "Starting the meeting…", true],
    [false, false, true, "⏸", "Pause listening", false],
    [false, true, true, "▶", "Resume listening", true],
    [false, false, false, "▶", "Start a meeting — nothing is transcribed until you do", true],
    [false, true, false, "▶", "Start a meeting — nothing is transcribed until you do", true],
  ])("capture: starting %s paused %s active %s", (starting, paused, active, label, tip, warn) =>
    expect(captureButton({ starting, paused, meetingActive: active })).toEqual({
      label,
      tooltip: tip,
      warn,
    }),
  );

  it.each([
    // state → what a click sends and shows at once
    [{ starting: true, paused: false, meetingActive: false }, null],
    [
      { starting: false, paused: false, meetingActive: false },
      { running: true, starting: true, paused: false },
    ],
    [
      { starting: false, paused: true, meetingActive: true },
      { running: true, starting: false, paused: false },
    ],
    [
      { starting: false, paused: false, meetingActive: true },
      { running: false, starting: false, paused: true },
    ],
  ])("capture click from %o", (state, step) => expect(captureClick(state)).toEqual(step));

  it.each([
    [true, "⇎", "Click-through ON — clicks pass through"],
    [false, "⇱", "Click-through OFF"],
  ])("click-through %s", (on, label, tooltip) =>
    expect(clickThroughButton(on)).toMatchObject({ label, tooltip }),
  );
});

describe("billing", () => {
  it.each([
    ["stop keeps the reason", { remainingMinutes: 0, stop: true }, "limit reached"],
    ["no stop clears it", { remainingMinutes: 5, stop: false }, null],
    ["the account refresh's form clears it", { remainingMinutes: 5 }, null],
  ])("%s", (_name, payload, reason) =>
    expect(billingUpdate({ minutes: 3, stopReason: "limit reached" }, payload)).toEqual({
      minutes: payload.remainingMinutes,
      stopReason: reason,
    }),
  );

  it.each([
    [9, true],
    [10, false],
    [0, true],
  ])("%i minutes low: %s", (minutes, low) => expect(lowMinutes(minutes)).toBe(low));
});
