// Streaming cost in Chromium: 10 s of tokens at 200/s into an answer that reaches 16 kB, beside
// five collapsed 4 kB answers, with ticker interims at 20/s. Prints frame intervals against idle
// frames of the same run, long tasks, and main-thread time per token against a 100-character
// answer. Figures only: nothing here fails on time.
import type { CDPSession } from "playwright-core";
import { afterAll, beforeAll, it } from "vitest";
import { launch, open } from "../page/harness";

type Browser = Awaited<ReturnType<typeof launch>>;
let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(() => browser?.close());

const STREAM_MS = 10_000;
const IDLE_MS = 2_000;
const TOKENS_PER_S = 200;
const ANSWER_BYTES = 16 * 1024;

function percentile(values: number[], p: number): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))] ?? 0;
}

async function taskSeconds(cdp: CDPSession): Promise<number> {
  const { metrics } = await cdp.send("Performance.getMetrics");
  const m = (name: string) => metrics.find((x: { name: string }) => x.name === name)?.value ?? 0;
  if (process.env.BENCH_DETAIL)
    console.log(
      ["TaskDuration", "ScriptDuration", "LayoutDuration", "RecalcStyleDuration"]
        .map((n) => `${n}=${m(n).toFixed(3)}`)
        .join(" "),
    );
  return m("TaskDuration");
}

// Runs in the page: tokens and interims from timers, frame intervals and long tasks recorded.
function drive(options: { ms: number; perSecond: number; bytes: number; restartAt: number }) {
  const fake = (window as any).__fake;
  const frames: number[] = [];
  const longTasks: { at: number; ms: number }[] = [];
  const begin = performance.now();
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries())
      longTasks.push({ at: entry.startTime - begin, ms: entry.duration });
  }).observe({ entryTypes: ["longtask"] });
  let last = begin;
  let running = true;
  const frame = (now: number) => {
    frames.push(now - last);
    last = now;
    if (running) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  const tokenText =
    "x".repeat(
      Math.max(1, Math.round(options.bytes / ((options.ms / 1000) * options.perSecond)) - 1),
    ) + " ";
  let tokens = 0;
  let answer = 0;
  let length = 0;
  const startAnswer = () => {
    answer += 1;
    length = 0;
    fake.emit("answer:start", {
      triggerId: `live-${answer}`,
      trigger: "question",
      segments: 3,
      ocrChars: 0,
    });
  };
  startAnswer();
  const tokenTimer = setInterval(() => {
    if (options.restartAt > 0 && length >= options.restartAt) startAnswer();
    fake.emit("answer:token", { triggerId: `live-${answer}`, token: tokenText });
    length += tokenText.length;
    tokens += 1;
  }, 1000 / options.perSecond);
  let interim = 0;
  const tickerTimer = setInterval(() => {
    interim += 1;
    fake.emit("transcript:segment", {
      id: `seg-${Math.floor(interim / 20)}`,
      speaker: "them",
      text: `words ${interim} `.repeat(4),
      isFinal: false,
      tsMs: 0,
    });
  }, 50);
  return new Promise<{
    frames: number[];
    longTasks: { at: number; ms: number }[];
    tokens: number;
  }>((resolve) =>
    setTimeout(() => {
      clearInterval(tokenTimer);
      clearInterval(tickerTimer);
      running = false;
      resolve({ frames, longTasks, tokens });
    }, options.ms),
  );
}

function idleFrames(ms: number) {
  const frames: number[] = [];
  let last = performance.now();
  const end = last + ms;
  return new Promise<number[]>((resolve) => {
    const frame = (now: number) => {
      frames.push(now - last);
      last = now;
      if (now < end) requestAnimationFrame(frame);
      else resolve(frames);
    };
    requestAnimationFrame(frame);
  });
}

it("streams a 16 kB answer beside five collapsed ones", async () => {
  const o = await open(
    browser,
    "rivivud",
    { get_config: { value: { mode: "meeting", rivivudOpacity: 0.72 } } },
    { realClock: true },
  );
  const cdp = await o.page.context().newCDPSession(o.page);
  await cdp.send("Performance.enable");
  for (let i = 0; i < 5; i += 1) {
    await o.emit("answer:start", {
      triggerId: `old-${i}`,
      trigger: "question",
      segments: 1,
      ocrChars: 0,
    });
    await o.emit("answer:token", { triggerId: `old-${i}`, token: "word ".repeat(820) });
    await o.emit("answer:done", { triggerId: `old-${i}`, error: null });
  }
  const idle = await o.page.evaluate(idleFrames, IDLE_MS);

  const before = await taskSeconds(cdp);
  const big = await o.page.evaluate(drive, {
    ms: STREAM_MS,
    perSecond: TOKENS_PER_S,
    bytes: ANSWER_BYTES,
    restartAt: 0,
  });
  const bigTask = (await taskSeconds(cdp)) - before;

  const beforeSmall = await taskSeconds(cdp);
  const small = await o.page.evaluate(drive, {
    ms: IDLE_MS,
    perSecond: TOKENS_PER_S,
    bytes: ANSWER_BYTES,
    restartAt: 100,
  });
  const smallTask = (await taskSeconds(cdp)) - beforeSmall;

  const idleP95 = percentile(idle, 95);
  const streamP95 = percentile(big.frames, 95);
  console.log(
    [
      `idle frames: n=${idle.length} p50=${percentile(idle, 50).toFixed(2)} ms p95=${idleP95.toFixed(2)} ms`,
      `streaming frames: n=${big.frames.length} p50=${percentile(big.frames, 50).toFixed(2)} ms p95=${streamP95.toFixed(2)} ms (${(streamP95 / idleP95).toFixed(2)}× idle)`,
      `long tasks (>50 ms): ${big.longTasks.length}${big.longTasks.map((t) => ` ${t.ms.toFixed(0)} ms at ${(t.at / 1000).toFixed(2)} s`).join(",")}`,
      `main thread per token, answer to 16 kB: ${((bigTask * 1e3) / big.tokens).toFixed(3)} ms (${big.tokens} tokens)`,
      `main thread per token, 100-character answers: ${((smallTask * 1e3) / small.tokens).toFixed(3)} ms (${small.tokens} tokens)`,
    ].join("\n"),
  );
  await o.page.context().close();
}, 60_000);
