import type { Browser } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { HOSTILE, launch, open, paragraphLayout, type Opened, type Outcome } from "./harness";

let browser: Browser;
let opened: Opened | undefined;
beforeAll(async () => {
  browser = await launch();
});
afterAll(() => browser?.close());
afterEach(async () => {
  if (opened) {
    expect(await opened.problems()).toEqual([]);
    await opened.page.context().close();
  }
  opened = undefined;
});

const CONFIG = { mode: "interview", rivivudOpacity: 0.72 };
const START = "Start a meeting — nothing is transcribed until you do";
const status = (patch: Record<string, boolean> = {}) => ({
  audio: false,
  stt: false,
  nameListening: false,
  paused: false,
  meetingActive: false,
  ...patch,
});
const segment = (id: string, speaker: string, text: string, isFinal = true) => ({
  id,
  speaker,
  text,
  isFinal,
  tsMs: 0,
});
const start = (triggerId: string, trigger: string, extra: Record<string, unknown> = {}) => ({
  triggerId,
  trigger,
  heard: null,
  segments: 3,
  ocrChars: 0,
  screenPreview: null,
  ...extra,
});

async function overlay(scripts: Record<string, Outcome> = {}) {
  opened = await open(browser, "rivivud", { get_config: { value: CONFIG }, ...scripts });
  return opened;
}

async function meeting(o: Opened) {
  await o.emit(
    "status:update",
    status({ meetingActive: true, audio: true, stt: true, nameListening: true }),
  );
  await o.emit("billing:update", { remainingMinutes: 42, stop: false, reason: null });
  await o.emit("transcript:segment", segment("them-1", "them", "Hi Sam, thanks for joining."));
  await o.emit("transcript:segment", segment("me-1", "me", "Happy to be here."));
  await o.emit(
    "transcript:segment",
    segment("them-2", "them", "Sam, how long have you worked with Rust?"),
  );
  await o.emit("transcript:segment", segment("me-2", "me", "About", false));
}

const color = (o: Opened, selector: string) =>
  o.page
    .locator(selector)
    .first()
    .evaluate((e) => getComputedStyle(e).color);

describe("overlay in the browser", () => {
  it("idle: not started, amber start button, listening", async () => {
    const o = await overlay();
    await expect
      .poll(() => o.page.getByTitle("Answer mode: Interview").textContent())
      .toBe("Interview");
    expect(await o.page.getByTitle(START).textContent()).toBe("▶");
    expect(await color(o, `[title="${START}"]`)).toBe("rgb(251, 191, 36)");
    expect(await color(o, ".not-started")).toBe("rgb(255, 180, 84)");
    expect(await o.page.getByText("Listening…").isVisible()).toBe(true);
    await o.shot("idle");
  });

  it("transcript: lights on, interim line at half opacity, minutes left", async () => {
    const o = await overlay();
    await meeting(o);
    expect(await o.page.locator(".ticker-line").allTextContents()).toEqual([
      "Them: Hi Sam, thanks for joining.",
      "Me: Happy to be here.",
      "Them: Sam, how long have you worked with Rust?",
      "Me: About",
    ]);
    expect(
      await o.page.locator(".ticker-line.interim").evaluate((e) => getComputedStyle(e).opacity),
    ).toBe("0.5");
    expect(await o.page.getByTitle("Pause listening").textContent()).toBe("⏸");
    expect(await o.page.getByTitle("Meeting time left on your balance").textContent()).toBe(
      "42 min left",
    );
    await o.shot("transcript");
  });

  it("a line withdrawn as echo leaves the ticker", async () => {
    const o = await overlay();
    await meeting(o);
    await o.emit("transcript:segment", segment("me-3", "me", "What is", false));
    await o.emit("transcript:segment", segment("them-3", "them", "What is the first risk?"));
    await o.emit("transcript:segment", segment("me-3", "me", ""));
    await expect
      .poll(() => o.page.locator(".ticker-line").allTextContents())
      .toEqual([
        "Them: Hi Sam, thanks for joining.",
        "Me: Happy to be here.",
        "Them: Sam, how long have you worked with Rust?",
        "Me: About",
        "Them: What is the first risk?",
      ]);
  });

  it("a speech-to-text reconnect: every line once and in order, the cut one settled", async () => {
    const o = await overlay();
    // Ids carry the side and the meeting time; a reconnection's ids go on from there.
    const said = (id: string, text: string, isFinal = true) => ({
      ...segment(id, id.split("-")[0]!, text, isFinal),
      tsMs: Math.round(Number(id.split("-")[1]) * 1000),
    });
    const lines = () =>
      o.page.locator(".ticker-line").evaluateAll((all) =>
        all.map((line, i) => ({
          text: line.textContent,
          interim: line.classList.contains("interim"),
          opacity: getComputedStyle(line).opacity,
          // Below the line before it, never drawn over it.
          below:
            i === 0 ||
            line.getBoundingClientRect().top >= all[i - 1]!.getBoundingClientRect().bottom,
        })),
      );
    const line = (text: string, interim = false) => ({
      text,
      interim,
      opacity: interim ? "0.5" : "1",
      below: true,
    });
    await o.emit("status:update", status({ meetingActive: true, audio: true, stt: true }));
    await o.emit("transcript:segment", said("them-1.00", "Item zero is on the list today."));
    await o.emit("transcript:segment", said("me-2.00", "Item one is mine."));
    await o.emit("transcript:segment", said("them-4.00", "Item two is", false));
    expect(await lines()).toEqual([
      line("Them: Item zero is on the list today."),
      line("Me: Item one is mine."),
      line("Them: Item two is", true),
    ]);
    // The spoken language changes: the closed connection's unfinished interim comes back as a
    // final, then the new connection's lines follow.
    await o.emit("transcript:segment", said("them-4.00", "Item two is"));
    await o.emit("transcript:segment", said("them-19.20", "Item three comes", false));
    await o.emit("transcript:segment", said("them-19.20", "Item three comes after the change."));
    await o.emit("transcript:segment", said("me-20.10", "Item four is mine again."));
    const after = [
      line("Them: Item zero is on the list today."),
      line("Me: Item one is mine."),
      line("Them: Item two is"),
      line("Them: Item three comes after the change."),
      line("Me: Item four is mine again."),
    ];
    expect(await lines()).toEqual(after);
    await o.shot("reconnect");
    // A line of the user's shown as final turns out to be echo and is withdrawn.
    await o.emit("transcript:segment", said("me-2.00", ""));
    expect(await lines()).toEqual(after.filter((_, i) => i !== 1));
  });

  it("streaming, then answered with the interview caution and its context", async () => {
    const o = await overlay();
    await meeting(o);
    await o.emit(
      "answer:start",
      start("q1", "question", {
        heard: "how long have you worked with Rust?",
        ocrChars: 1234,
        screenPreview: "Job: Senior Rust engineer\n- 5+ years",
      }),
    );
    await o.emit("answer:token", { triggerId: "q1", token: "About four years, mostly on " });
    await expect.poll(() => o.page.getByText("live").isVisible()).toBe(true);
    await o.shot("streaming");
    await o.emit("answer:token", { triggerId: "q1", token: "network services." });
    await o.emit("answer:done", { triggerId: "q1", error: null });
    await o.page.getByText(/context · 3 transcript lines · 1234 chars of screen text/).click();
    expect(await o.page.getByText("Check before you say this.").isVisible()).toBe(true);
    expect(await o.page.locator(".answer-header .dim").textContent()).toBe("· question · 06:42 PM");
    await o.shot("answered");
  });

  it("summary: newest expanded, older collapsed, multi-line text", async () => {
    const o = await overlay();
    await o.emit("answer:start", start("h1", "hotkey"));
    await o.emit("answer:token", { triggerId: "h1", token: "—" });
    await o.emit("answer:done", { triggerId: "h1", error: null });
    await o.emit("answer:start", start("s1", "summary", { segments: 1 }));
    await o.emit("answer:token", {
      triggerId: "s1",
      token: "Summary\n- Rust experience\n- Next: tech interview",
    });
    await o.emit("answer:done", { triggerId: "s1", error: null });
    const text = o.page.locator(".answer-text");
    expect(await text.evaluate((e) => getComputedStyle(e).whiteSpace)).toBe("pre-wrap");
    expect(await o.page.locator(".answer").nth(1).getAttribute("class")).toBe("answer collapsed");
    expect(await o.page.getByText("Check before you say this.").count()).toBe(0);
    await o.shot("summary");
  });

  it("collapsed answers: one ellipsised line of the text, a click expands; empty shows none", async () => {
    const o = await overlay();
    const answer = async (id: string, text: string) => {
      await o.emit("answer:start", start(id, "question"));
      if (text !== "") await o.emit("answer:token", { triggerId: id, token: text });
      await o.emit("answer:done", { triggerId: id, error: null });
    };
    const long =
      "The main risk is the data migration, so we rehearse it twice on a copy of production " +
      "and keep a rollback plan ready for the launch.\nSecond paragraph.";
    await answer("empty", "");
    await answer("first", long);
    await answer("second", "Thursday.");
    const panels = o.page.locator(".answer");
    const line = panels.nth(1).locator(".answer-line");
    expect(await line.count()).toBe(1);
    expect(await line.textContent()).toBe(long);
    const box = await line.evaluate((e) => {
      const panel = e.closest(".answer")!.getBoundingClientRect();
      const own = e.getBoundingClientRect();
      const style = getComputedStyle(e);
      return {
        oneLine: own.height < 2 * parseFloat(style.fontSize),
        cut: e.scrollWidth > e.clientWidth,
        ellipsis: style.textOverflow,
        inside: own.left >= panel.left && own.right <= panel.right,
      };
    });
    expect(box).toEqual({ oneLine: true, cut: true, ellipsis: "ellipsis", inside: true });
    expect(await panels.nth(2).locator(".answer-line").count()).toBe(0);
    await o.shot("collapsed-line");
    await line.click();
    expect(await panels.nth(1).getAttribute("class")).toBe("answer");
    expect(await panels.nth(1).locator(".answer-text").textContent()).toBe(long);
  });

  it("⏹ while an answer streams: it ends with a dim stopped mark and nothing stays live", async () => {
    const o = await overlay();
    await meeting(o);
    const cutText =
      "The main risk is the data migration, so we rehearse it twice on a copy of production and";
    await o.emit("answer:start", start("q1", "question"));
    await o.emit("answer:token", { triggerId: "q1", token: cutText });
    await expect.poll(() => o.page.locator(".live").count()).toBe(1);
    await o.emit("answer:start", start("s1", "summary", { segments: 4 }));
    await o.emit("answer:done", { cancelled: true, error: null, triggerId: "q1" });
    await o.emit("answer:token", { triggerId: "s1", token: "Discussed:\n- Rust experience" });
    await o.emit("answer:done", { error: null, triggerId: "s1" });
    await o.emit("session:reset", {});
    await o.emit("status:update", status());
    const cut = o.page.locator(".answer").nth(1);
    expect(await o.page.locator(".live").count()).toBe(0);
    expect(await o.page.locator(".not-started").isVisible()).toBe(true);
    // Collapsed: the line is cut with an ellipsis, the mark stays in view after it.
    const row = await cut.locator(".answer-line-row").evaluate((e) => {
      const line = e.querySelector(".answer-line")!;
      const mark = e.querySelector(".stopped")!;
      const panel = e.closest(".answer")!.getBoundingClientRect();
      return {
        cut: line.scrollWidth > line.clientWidth,
        after: mark.getBoundingClientRect().left >= line.getBoundingClientRect().right,
        inside: mark.getBoundingClientRect().right <= panel.right,
        mark: mark.textContent,
        color: getComputedStyle(mark).color,
      };
    });
    expect(row).toEqual({
      cut: true,
      after: true,
      inside: true,
      mark: "stopped",
      color: "rgba(232, 234, 237, 0.6)",
    });
    await o.shot("stopped-collapsed");
    await cut.locator(".answer-line").click();
    expect(await cut.locator(".answer-text").textContent()).toBe(cutText);
    expect(await cut.locator(".answer-text + .stopped").isVisible()).toBe(true);
    expect(await o.page.locator(".stopped").count()).toBe(1);
    await o.shot("stopped");
  });

  it("capture failure: banner with the text unchanged, start button back", async () => {
    const o = await overlay({ set_capture: { hold: true } });
    await o.page.getByTitle(START).click();
    await o.page.getByTitle("Starting the meeting…").click();
    expect(await o.calls("set_capture")).toEqual([["set_capture", { running: true }]]);
    await o.release("set_capture", { error: "cannot reach the service: connection refused" });
    await expect
      .poll(() => o.page.getByRole("alert").textContent())
      .toBe("cannot reach the service: connection refused×");
    await o.shot("error");
  });

  it("paused with a billing stop and low minutes", async () => {
    const o = await overlay();
    await o.emit("status:update", status({ meetingActive: true, paused: true, stt: true }));
    await o.emit("billing:update", { remainingMinutes: 9, stop: true, reason: "limit reached" });
    await o.emit("billing:stopped", { reason: "limit reached" });
    expect(await color(o, ".paused-label")).toBe("rgb(251, 191, 36)");
    expect(await color(o, ".minutes")).toBe("rgb(255, 180, 84)");
    expect(await o.page.getByTitle("Resume listening").textContent()).toBe("▶");
    await o.shot("paused-stopped");
  });

  it("click-through on and a failed answer", async () => {
    const o = await overlay();
    await o.page.getByTitle("Click-through OFF").click();
    await o.emit("answer:start", start("m1", "name"));
    await o.emit("answer:done", { triggerId: "m1", error: "no meeting is running" });
    expect(await o.page.getByText("Error: no meeting is running").isVisible()).toBe(true);
    expect(await color(o, '[title="Click-through ON — clicks pass through"]')).toBe(
      "rgb(110, 168, 254)",
    );
    await o.shot("click-through-error");
  });

  // Each outside text is laid out in its own direction: a right-to-left text's closing mark is
  // drawn at its left end, and a right-to-left paragraph starts at the right.
  it("texts in their own direction", async () => {
    const o = await overlay();
    const QUESTION = "هل يمكنك إرسال التقرير اليوم?";
    const ARABIC = "نعم، سأرسله قبل نهاية اليوم.\nسأضيف الأرقام الجديدة أيضا.";
    const ENGLISH = "Yes, before the end of the day.\nWith the new figures too.";
    const MIXED = "Yes, I will send it today.\nنعم، سأرسله اليوم.";
    await o.emit("transcript:segment", segment("them-1.00", "them", QUESTION));
    await o.emit("transcript:segment", segment("me-2.00", "me", "אשלח אותו מחר."));
    await o.emit("transcript:segment", segment("them-3.00", "them", "Can you send it today?"));
    for (const [id, text, heard] of [
      ["en", ENGLISH, "Can you send it today?"],
      ["ar", ARABIC, QUESTION],
      ["mixed", MIXED, null],
    ] as const) {
      await o.emit("answer:start", start(id, "question", { heard }));
      await o.emit("answer:token", { triggerId: id, token: text });
      await o.emit("answer:done", { triggerId: id, error: null });
    }
    const ticker = o.page.locator(".ticker-line");
    expect(await ticker.allTextContents()).toEqual([
      `Them: ${QUESTION}`,
      "Me: אשלח אותו מחר.",
      "Them: Can you send it today?",
    ]);
    const answer = (n: number) => o.page.locator(".answer").nth(n);
    const ar = { mark: "left end", side: "right" };
    const en = { mark: "right end", side: "left" };
    const line = { mark: "left end", side: "full" };
    // Newest first: the English and Arabic answers are collapsed to a line each.
    expect({
      arabicLine: await paragraphLayout(ticker.nth(0).locator(":scope > :last-child")),
      hebrewLine: await paragraphLayout(ticker.nth(1).locator(":scope > :last-child")),
      englishLine: await paragraphLayout(ticker.nth(2).locator(":scope > :last-child")),
      collapsedArabic: await paragraphLayout(answer(1).locator(".answer-line"), true),
      collapsedEnglish: await paragraphLayout(answer(2).locator(".answer-line"), true),
      mixed: await paragraphLayout(answer(0).locator(".answer-text")),
    }).toEqual({
      arabicLine: [line],
      hebrewLine: [line],
      englishLine: [{ mark: "right end", side: "full" }],
      collapsedArabic: [ar],
      collapsedEnglish: [en],
      mixed: [en, ar],
    });
    await o.shot("right-to-left-collapsed");
    await answer(1).locator(".answer-line").click();
    await answer(2).locator(".answer-line").click();
    const heard = answer(1).locator(".heard");
    expect(await heard.textContent()).toBe(`heard “${QUESTION}”`);
    expect({
      arabic: await paragraphLayout(answer(1).locator(".answer-text")),
      english: await paragraphLayout(answer(2).locator(".answer-text")),
      heard: await paragraphLayout(heard.locator("bdi")),
    }).toEqual({ arabic: [ar, ar], english: [en, en], heard: [line] });
    // The label and the quotes stay outside the text: label, “, text, ” from left to right.
    const leftToRight = await heard.evaluate((e) => {
      const text = e.querySelector("bdi")!;
      const label = e.querySelector(".small-label")!;
      const parts = [label, text.previousSibling!, text, text.nextSibling!];
      const range = document.createRange();
      const drawn = parts.map((part) => {
        range.selectNodeContents(part);
        return range.getBoundingClientRect();
      });
      return drawn.every((rect, i) => i === 0 || drawn[i - 1]!.right <= rect.left + 0.5);
    });
    expect(leftToRight).toBe(true);
    await o.shot("right-to-left");
  });

  it("outside texts stay text", async () => {
    const o = await overlay({ end_session: { error: HOSTILE } });
    await o.emit("transcript:segment", segment("x", "them", HOSTILE));
    await o.emit(
      "answer:start",
      start("x", "question", { heard: HOSTILE, ocrChars: 1, screenPreview: HOSTILE }),
    );
    await o.emit("answer:token", { triggerId: "x", token: HOSTILE });
    await o.emit("billing:stopped", { reason: HOSTILE });
    await o.page.getByText(/context ·/).click();
    await o.page.getByTitle("End meeting and summarise the whole transcript").click();
    await expect.poll(() => o.page.getByText(HOSTILE, { exact: false }).count()).toBe(6);
    expect(await o.page.locator("img").count()).toBe(0);
    expect(await o.page.title()).toBe("Vantrel");
    await o.shot("outside-text");
  });
});
