// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { HOSTILE, installBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { RivivudView } from "./RivivudView";

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installBridge("rivivud");
  bridge.answer("get_config", { mode: "interview", rivivudOpacity: 0.5 });
});
afterEach(cleanup);

async function show() {
  const view = render(<RivivudView />);
  await settle();
  return view;
}

const status = (patch: Record<string, boolean> = {}) => ({
  audio: false,
  stt: false,
  nameListening: false,
  paused: false,
  meetingActive: false,
  ...patch,
});

const button = (title: string) => screen.getByTitle(title) as HTMLButtonElement;
const START = "Start a meeting — nothing is transcribed until you do";

describe("overlay first show", () => {
  it("shows the mode pill and applies the configured opacity", async () => {
    await show();
    expect(screen.getByTitle("Answer mode: Interview").textContent).toBe("Interview");
    const style = document.documentElement.style;
    expect(style.getPropertyValue("--overlay-alpha")).toBe("0.5");
    expect(style.getPropertyValue("--panel-alpha")).toBe("0.54");
  });

  it.each([
    ["a failed get_config leaves the pill out", () => bridge.fail("get_config", "boom")],
    [
      "an opacity that is not a number changes nothing",
      () => bridge.answer("get_config", { mode: "meeting", rivivudOpacity: "x" }),
    ],
  ])("%s", async (_name, arrange) => {
    document.documentElement.style.setProperty("--overlay-alpha", ".72");
    arrange();
    await show();
    expect(document.documentElement.style.getPropertyValue("--overlay-alpha")).toBe(".72");
  });

  it("follows config:updated and the live opacity preview", async () => {
    await show();
    await bridge.emit("config:updated", { mode: "custom", rivivudOpacity: 1 });
    expect(screen.getByTitle("Answer mode: Custom prompt")).toBeTruthy();
    expect(document.documentElement.style.getPropertyValue("--panel-alpha")).toBe("1");
    await bridge.emit("rivivud:opacity", { opacity: 0.3 });
    expect(document.documentElement.style.getPropertyValue("--overlay-alpha")).toBe("0.3");
  });

  it("header, title and pill drag the window; buttons do not", async () => {
    await show();
    const title = screen.getByText("Vantrel", { exact: false });
    expect(title.closest("header")!.hasAttribute("data-drag-region")).toBe(true);
    expect(title.hasAttribute("data-drag-region")).toBe(true);
    expect(screen.getByTitle("Answer mode: Interview").hasAttribute("data-drag-region")).toBe(true);
    for (const b of screen.getAllByRole("button"))
      expect(b.hasAttribute("data-drag-region")).toBe(false);
  });
});

describe("capture button", () => {
  it("sends one set_capture for a double click while the start is in flight", async () => {
    const held = bridge.hold("set_capture");
    await show();
    fireEvent.click(button(START));
    fireEvent.click(button("Starting the meeting…"));
    fireEvent.click(button("Starting the meeting…"));
    expect(bridge.named("set_capture")).toEqual([{ running: true }]);
    await held[0]!.resolve(null);
    expect(button(START).textContent).toBe("▶");
  });

  it("restores the paused value on failure and shows the text unchanged", async () => {
    const held = bridge.hold("set_capture");
    await show();
    await bridge.emit("status:update", status({ meetingActive: true, paused: false }));
    fireEvent.click(button("Pause listening"));
    expect(button("Resume listening").textContent).toBe("▶");
    expect(bridge.named("set_capture")).toEqual([{ running: false }]);
    await held[0]!.reject("sidecar not running");
    expect(button("Pause listening").textContent).toBe("⏸");
    expect(screen.getByRole("alert").textContent).toBe("sidecar not running×");
  });

  it("is amber whenever not capturing, paused included", async () => {
    await show();
    expect(button(START).className).toContain("warn");
    await bridge.emit("status:update", status({ meetingActive: true, paused: true }));
    expect(button("Resume listening").className).toContain("warn");
    await bridge.emit("status:update", status({ meetingActive: true }));
    expect(button("Pause listening").className).not.toContain("warn");
  });
});

describe("error banner", () => {
  async function withError() {
    bridge.fail("end_session", "no meeting is running");
    await show();
    fireEvent.click(button("End meeting and summarise the whole transcript"));
    await settle();
    expect(screen.getByRole("alert").textContent).toContain("no meeting is running");
  }

  it.each([
    ["a status with no meeting keeps it", status({ paused: true }), true],
    ["a status with a meeting clears it", status({ meetingActive: true, paused: true }), false],
  ])("%s", async (_name, payload, kept) => {
    await withError();
    await bridge.emit("status:update", payload);
    expect(screen.queryByRole("alert") !== null).toBe(kept);
  });

  it.each([
    ["×", () => fireEvent.click(button("Dismiss"))],
    ["a capture click", () => fireEvent.click(button(START))],
    [
      "the end button",
      () => {
        bridge.hold("end_session");
        fireEvent.click(button("End meeting and summarise the whole transcript"));
      },
    ],
  ])("%s clears it", async (_name, act) => {
    bridge.hold("set_capture");
    await withError();
    act();
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("the end button shows … and is disabled while ending", async () => {
    const held = bridge.hold("end_session");
    await show();
    fireEvent.click(button("End meeting and summarise the whole transcript"));
    await settle();
    const end = button("End meeting and summarise the whole transcript");
    expect([end.textContent, end.disabled]).toEqual(["…", true]);
    await held[0]!.resolve(null);
    expect([end.textContent, end.disabled]).toEqual(["⏹", false]);
  });
});

describe("fire-and-forget buttons", () => {
  it("invoke their command and show no failure", async () => {
    for (const c of [
      "trigger_manual",
      "move_to_next_display",
      "open_settings",
      "set_click_through",
    ])
      bridge.fail(c, "nope");
    await show();
    fireEvent.click(button("Click-through OFF"));
    expect(button("Click-through ON — clicks pass through").textContent).toBe("⇎");
    fireEvent.click(button("Trigger an answer now"));
    fireEvent.click(button("Move to next display"));
    fireEvent.click(button("Settings"));
    await settle();
    expect(bridge.calls.slice(1)).toEqual([
      ["set_click_through", { enabled: true }],
      ["trigger_manual", {}],
      ["move_to_next_display", {}],
      ["open_settings", {}],
    ]);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("ticker and answers", () => {
  const seg = (id: string, text: string, isFinal: boolean) => ({
    id,
    speaker: "them",
    text,
    isFinal,
    tsMs: 0,
  });

  it("shows an interim line at half opacity, then the final one in its place", async () => {
    await show();
    expect(screen.getByText("Listening…")).toBeTruthy();
    await bridge.emit("transcript:segment", seg("s1", "Hel", false));
    expect(screen.getByText("Hel").parentElement!.className).toContain("interim");
    await bridge.emit("transcript:segment", seg("s1", "Hello Sam?", true));
    await bridge.emit("transcript:segment", { ...seg("s2", "yes", true), speaker: "me" });
    const lines = document.querySelectorAll(".ticker-line");
    expect([...lines].map((l) => [l.textContent, l.className])).toEqual([
      ["Them: Hello Sam?", "ticker-line"],
      ["Me: yes", "ticker-line"],
    ]);
  });

  it("removes a line withdrawn as echo: the same id with empty text", async () => {
    await show();
    await bridge.emit("transcript:segment", seg("them-15.00", "What", false));
    await bridge.emit("transcript:segment", { ...seg("me-15.00", "What is", false), speaker: "me" });
    await bridge.emit("transcript:segment", seg("them-15.00", "What is the first risk?", true));
    expect(screen.getByText("What is")).toBeTruthy();
    await bridge.emit("transcript:segment", { ...seg("me-15.00", "", true), speaker: "me" });
    const lines = document.querySelectorAll(".ticker-line");
    expect([...lines].map((l) => l.textContent)).toEqual(["Them: What is the first risk?"]);
    expect(screen.queryByText("Me:")).toBeNull();
  });

  it("session:reset empties the ticker and keeps the answers", async () => {
    await show();
    await bridge.emit("transcript:segment", seg("s1", "Hello", true));
    await bridge.emit("answer:start", {
      triggerId: "t1",
      trigger: "summary",
      heard: null,
      segments: 1,
      ocrChars: 0,
      screenPreview: null,
    });
    await bridge.emit("session:reset", {});
    expect(screen.getByText("Listening…")).toBeTruthy();
    expect(screen.getByText("Answer").textContent).toContain("· meeting summary · ");
  });

  it("streams an answer from an empty stack and shows its context", async () => {
    await show();
    await bridge.emit("answer:start", {
      triggerId: "t1",
      trigger: "question",
      heard: "How long?",
      segments: 1,
      ocrChars: 1234,
      screenPreview: "slide 3",
    });
    expect(screen.getByText("live")).toBeTruthy();
    expect(document.querySelector(".thinking")!.textContent).toBe(" Thinking…");
    await bridge.emit("answer:token", { triggerId: "t1", token: "Two " });
    await bridge.emit("answer:token", { triggerId: "t1", token: "years." });
    await bridge.emit("answer:done", { triggerId: "t1", error: null });
    expect(screen.queryByText("live")).toBeNull();
    expect(screen.getByText("Two years.")).toBeTruthy();
    expect(screen.getByText("Check before you say this.")).toBeTruthy();
    expect(screen.getByTitle("What the app heard as the question").textContent).toBe(
      "heard “How long?”",
    );
    fireEvent.click(screen.getByText("▸ context · 1 transcript line · 1234 chars of screen text"));
    expect(screen.getByText("Screen text it read:")).toBeTruthy();
    expect(screen.getByText("slide 3").tagName).toBe("PRE");
  });

  it("shows an answer cut by a newer one as ended, with a stopped mark after its text", async () => {
    await show();
    const begin = (triggerId: string) =>
      bridge.emit("answer:start", { triggerId, trigger: "hotkey", segments: 0, ocrChars: 0 });
    await begin("older");
    await bridge.emit("answer:token", { triggerId: "older", token: "The main risk is" });
    await begin("newer");
    await bridge.emit("answer:done", { cancelled: true, error: null, triggerId: "older" });
    await bridge.emit("answer:token", { triggerId: "newer", token: "Thursday." });
    await bridge.emit("answer:done", { error: null, triggerId: "newer" });
    expect(screen.queryByText("live")).toBeNull();
    const older = document.querySelectorAll(".answer")[1]!;
    expect(older.querySelector(".answer-line + .stopped")!.textContent).toBe("stopped");
    fireEvent.click(screen.getByText("The main risk is"));
    expect(older.querySelector(".answer-text")!.textContent).toBe("The main risk is");
    expect(older.querySelector(".answer-text + .stopped")!.textContent).toBe("stopped");
    expect(older.querySelector(".error")).toBeNull();
    expect(document.querySelectorAll(".stopped")).toHaveLength(1);
  });

  it("marks an answer cut before its first token, collapsed and expanded", async () => {
    await show();
    const begin = (triggerId: string) =>
      bridge.emit("answer:start", { triggerId, trigger: "question", segments: 0, ocrChars: 0 });
    await begin("older");
    await begin("newer");
    await bridge.emit("answer:done", { cancelled: true, error: null, triggerId: "older" });
    const older = document.querySelectorAll(".answer")[1]!;
    expect(older.querySelector(".answer-line")).toBeNull();
    expect(older.querySelector(".stopped")!.textContent).toBe("stopped");
    fireEvent.click(older.querySelector('[title="Expand"]')!);
    expect(older.querySelector(".thinking")).toBeNull();
    expect(older.querySelector(".stopped")!.textContent).toBe("stopped");
    expect(screen.getAllByText("live")).toHaveLength(1); // the newer one
  });

  it("hears each event once after a hundred renders", async () => {
    await show();
    for (let i = 0; i < 100; i += 1) {
      await bridge.emit("status:update", status({ meetingActive: i % 2 === 0 }));
      await bridge.emit("transcript:segment", seg(`s${i}`, `line ${i}`, true));
    }
    await bridge.emit("answer:start", {
      triggerId: "t",
      trigger: "hotkey",
      segments: 0,
      ocrChars: 0,
    });
    await bridge.emit("answer:token", { triggerId: "t", token: "x" });
    expect(document.querySelector(".answer-text")!.textContent).toBe("x");
    expect(Object.fromEntries(bridge.subscriptions)).toEqual({
      "config:updated": 1,
      "rivivud:opacity": 1,
      "status:update": 2, // the view and the status bar
      "transcript:segment": 1,
      "session:reset": 1,
      "answer:start": 1,
      "answer:token": 1,
      "answer:done": 1,
      "meeting:started": 1,
      "billing:update": 1,
      "billing:stopped": 1,
    });
  });

  it.each([
    ["a text", "First line\nsecond line", "First line\nsecond line"],
    ["an empty text", "", null],
  ])("a collapsed answer with %s shows its line", async (_name, text, line) => {
    await show();
    const begin = (triggerId: string) =>
      bridge.emit("answer:start", { triggerId, trigger: "hotkey", segments: 0, ocrChars: 0 });
    await begin("older");
    if (text !== "") await bridge.emit("answer:token", { triggerId: "older", token: text });
    await bridge.emit("answer:done", { triggerId: "older", error: null });
    await begin("newer");
    const shown = document.querySelector<HTMLButtonElement>(".answer-line");
    expect(shown?.textContent ?? null).toBe(line);
    if (!shown) return;
    fireEvent.click(shown);
    expect(document.querySelector(".answer-line")).toBeNull();
    expect(document.querySelector(".answer-text")!.textContent).toBe(text);
    expect(screen.getAllByTitle("Collapse")).toHaveLength(2);
  });

  it("stops listening when removed", async () => {
    const view = await show();
    view.unmount();
    await bridge.emit("answer:start", {
      triggerId: "t",
      trigger: "hotkey",
      segments: 0,
      ocrChars: 0,
    });
    expect(document.querySelector(".answer")).toBeNull();
  });
});

describe("status bar", () => {
  it.each([
    [status(), "not started", "No meeting running — press ▶ in the header to start one"],
    [
      status({ meetingActive: true, paused: true }),
      "paused",
      "Capture paused — nothing is being recorded",
    ],
    [status({ meetingActive: true, audio: true }), "audio", "Audio capture"],
  ])("capture part for %o", async (payload, text, tooltip) => {
    await show();
    await bridge.emit("status:update", payload);
    expect(screen.getByTitle(tooltip).textContent).toBe(text);
  });

  it.each([
    [9, "minutes low"],
    [10, "minutes"],
  ])("%i minutes left", async (minutes, className) => {
    await show();
    await bridge.emit("billing:update", { remainingMinutes: minutes, stop: false, reason: null });
    const shown = screen.getByTitle("Meeting time left on your balance");
    expect([shown.textContent, shown.className]).toEqual([`${minutes} min left`, className]);
  });

  it("keeps a stop reason through a stopping report and clears it with the next", async () => {
    await show();
    await bridge.emit("billing:update", {
      remainingMinutes: 0,
      stop: true,
      reason: "limit reached",
    });
    await bridge.emit("billing:stopped", { reason: "limit reached" });
    await bridge.emit("billing:update", {
      remainingMinutes: 0,
      stop: true,
      reason: "limit reached",
    });
    expect(screen.getByText("limit reached")).toBeTruthy();
    await bridge.emit("billing:update", { remainingMinutes: 30 });
    expect(screen.queryByText("limit reached")).toBeNull();
  });

  it("flips the name light at once and sends the new value", async () => {
    await show();
    await bridge.emit("status:update", status({ nameListening: true }));
    fireEvent.click(button("Toggle listening for your name"));
    expect(button("Toggle listening for your name").querySelector(".light")!.className).toBe(
      "light",
    );
    expect(bridge.named("set_name_listening")).toEqual([{ enabled: false }]);
  });
});

describe("outside texts", () => {
  // Arabic, Hebrew, Persian and Urdu run right to left: each text takes the direction of its
  // own first letter, isolated from the labels and quotes around it.
  it("are isolated in their own direction", async () => {
    await show();
    const said = { id: "them-1.00", speaker: "them", text: "هل انتهيت?", isFinal: true, tsMs: 0 };
    await bridge.emit("transcript:segment", said);
    for (const [triggerId, heard, text] of [
      ["older", null, "نعم."],
      ["newer", "متى?", "غدا.\nبعد الظهر."],
    ] as const) {
      await bridge.emit("answer:start", {
        triggerId,
        trigger: "question",
        heard,
        segments: 1,
        ocrChars: 5,
        screenPreview: "شاشة.",
      });
      await bridge.emit("answer:token", { triggerId, token: text });
    }
    fireEvent.click(screen.getByText(/context ·/));
    // Each place's element that holds the text alone.
    const places = {
      ticker: document.querySelector(".ticker-line > :last-child"),
      heard: document.querySelector(".heard .outside-text > :first-child"),
      expanded: document.querySelector(".answer-text"),
      collapsed: document.querySelector(".answer-line"),
      screen: document.querySelector(".screen-preview"),
    };
    const isolation = (e: Element | null) =>
      e === null ? "missing" : e.tagName === "BDI" ? "bdi" : `dir=${e.getAttribute("dir")}`;
    expect(
      Object.fromEntries(
        Object.entries(places).map(([place, e]) => [place, [isolation(e), e?.textContent]]),
      ),
    ).toEqual({
      ticker: ["bdi", "هل انتهيت?"],
      heard: ["bdi", "متى?"],
      expanded: ["dir=auto", "غدا.\nبعد الظهر."],
      collapsed: ["dir=auto", "نعم."],
      screen: ["dir=auto", "شاشة."],
    });
    expect(document.querySelector(".heard")!.textContent).toBe("heard “متى?”");
  });

  it("render as text, never markup", async () => {
    bridge.fail("end_session", HOSTILE);
    await show();
    await bridge.emit("transcript:segment", {
      id: "s",
      speaker: "them",
      text: HOSTILE,
      isFinal: true,
      tsMs: 0,
    });
    await bridge.emit("answer:start", {
      triggerId: "t",
      trigger: "question",
      heard: HOSTILE,
      segments: 0,
      ocrChars: 1,
      screenPreview: HOSTILE,
    });
    await bridge.emit("answer:token", { triggerId: "t", token: HOSTILE });
    await bridge.emit("billing:stopped", { reason: HOSTILE });
    fireEvent.click(screen.getByText(/context ·/));
    fireEvent.click(button("End meeting and summarise the whole transcript"));
    await settle();
    // ticker line, heard, answer text, screen preview, stop reason, banner
    expect(screen.getAllByText(HOSTILE, { exact: false })).toHaveLength(6);
    await bridge.emit("answer:start", {
      triggerId: "u",
      trigger: "hotkey",
      segments: 0,
      ocrChars: 0,
    });
    await bridge.emit("answer:done", { triggerId: "u", error: HOSTILE });
    expect(screen.getByText(`Error: ${HOSTILE}`)).toBeTruthy();
    expect(document.querySelector("img")).toBeNull();
  });
});
