/// <reference types="node" />
// Page tests: the built interface in Debian's Chromium, served from ui/dist under the shell's
// own Content-Security-Policy, with a scripted bridge in place of the shell.
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type Locator, type Page } from "playwright-core";

const UI = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const DIST = join(UI, "dist");
const SHOTS = resolve(UI, "../build/run/ui");
const CHROMIUM = "/usr/bin/chromium";
const ORIGIN = "https://app.vantrel.test";

export const WINDOW_SIZES = {
  rivivud: { width: 560, height: 620 },
  settings: { width: 640, height: 720 },
} as const;
export type View = keyof typeof WINDOW_SIZES;

// A command answers a value, fails with a text, or waits until the test releases it.
export type Outcome = { value: unknown } | { error: string } | { hold: true };

const MIME: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
};

// The policy exactly as the shell sends it, read from its source.
export function shellCsp(): string {
  const source = readFileSync(resolve(UI, "../src/shell/assets.hpp"), "utf8");
  const literal = source.match(/kContentSecurityPolicy\s*=\s*((?:\s*"[^"]*")+)\s*;/);
  if (!literal) throw new Error("content security policy not found in assets.hpp");
  return [...literal[1]!.matchAll(/"([^"]*)"/g)].map((part) => part[1]).join("");
}

export async function launch(): Promise<Browser> {
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: run scripts/setup`);
  if (!existsSync(join(DIST, "index.html"))) throw new Error("ui/dist is missing: npm run build");
  return chromium.launch({
    executablePath: CHROMIUM,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
}

interface FakeOptions {
  label: string;
  scripts: Record<string, Outcome>;
  consent: boolean;
  openFile: string | null;
}

// Runs in the page before its own script.
function installFake(options: FakeOptions) {
  type Held = { resolve: (v: unknown) => void; reject: (e: unknown) => void };
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const held: Record<string, Held[]> = {};
  const fake = {
    calls: [] as Array<[string, unknown]>,
    clipboard: [] as string[],
    violations: [] as string[],
    scripts: options.scripts,
    openFile: options.openFile,
    emit(event: string, payload: unknown) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
    },
    release(command: string, outcome: { value: unknown } | { error: string }) {
      const waiting = held[command]?.shift();
      if (!waiting) throw new Error(`nothing held for ${command}`);
      if ("error" in outcome) waiting.reject(outcome.error);
      else waiting.resolve(outcome.value);
    },
  };
  (window as unknown as { __fake: typeof fake }).__fake = fake;
  document.addEventListener("securitypolicyviolation", (event) =>
    fake.violations.push(`${event.violatedDirective} ${event.blockedURI}`),
  );
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: { writeText: async (text: string) => void fake.clipboard.push(text) },
  });
  if (options.consent) localStorage.setItem("nevloRivivud.consentAck", "true");
  Object.defineProperty(window, "__VANTREL__", {
    value: {
      label: options.label,
      version: "0.2.4",
      invoke(command: string, args: unknown = {}) {
        fake.calls.push([command, args]);
        const outcome = fake.scripts[command];
        if (!outcome) return Promise.resolve(null);
        if ("hold" in outcome) {
          return new Promise((resolve, reject) => (held[command] ??= []).push({ resolve, reject }));
        }
        if ("error" in outcome) return Promise.reject(outcome.error);
        return Promise.resolve(JSON.parse(JSON.stringify(outcome.value)));
      },
      listen(event: string, handler: (payload: unknown) => void) {
        const set = listeners.get(event) ?? new Set();
        listeners.set(event, set);
        set.add(handler);
        return () => set.delete(handler);
      },
      openFile(options: unknown) {
        fake.calls.push(["openFile", options]);
        return Promise.resolve(fake.openFile);
      },
    },
  });
}

export interface Opened {
  page: Page;
  emit(event: string, payload: unknown): Promise<void>;
  release(command: string, outcome: { value: unknown } | { error: string }): Promise<void>;
  // Changes what `command` answers from now on.
  script(command: string, outcome: Outcome): Promise<void>;
  calls(command?: string): Promise<Array<[string, unknown]>>;
  clipboard(): Promise<string[]>;
  shot(state: string): Promise<void>;
  // Console errors, page errors and policy violations seen so far.
  problems(): Promise<string[]>;
}

export async function open(
  browser: Browser,
  view: View,
  scripts: Record<string, Outcome>,
  extra: { consent?: boolean; openFile?: string | null; realClock?: boolean } = {},
): Promise<Opened> {
  const context = await browser.newContext({
    viewport: WINDOW_SIZES[view],
    locale: "en-US",
    timezoneId: "UTC",
    acceptDownloads: true,
  });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
  });
  page.on("pageerror", (error) => errors.push(String(error)));
  const csp = shellCsp();
  await page.route(`${ORIGIN}/**`, async (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path === "/favicon.ico") return route.fulfill({ status: 204 });
    const file = join(DIST, path === "/" ? "index.html" : path);
    if (!file.startsWith(DIST) || !existsSync(file)) return route.fulfill({ status: 404 });
    return route.fulfill({
      status: 200,
      body: readFileSync(file),
      headers: {
        "content-type": MIME[extname(file)] ?? "application/octet-stream",
        "content-security-policy": csp,
      },
    });
  });
  // The fixed clock replaces the page's timers and animation frames with emulated ones, so the
  // benchmark keeps the real clock.
  if (!extra.realClock) await page.clock.setFixedTime(new Date("2026-12-14T18:42:00Z"));
  await page.addInitScript(installFake, {
    label: view === "settings" ? "settings" : "rivivud",
    scripts,
    consent: extra.consent ?? true,
    openFile: extra.openFile ?? null,
  });
  await page.goto(`${ORIGIN}/`);
  await page.locator("#root > *").first().waitFor();

  return {
    page,
    emit: (event, payload) =>
      page.evaluate(([e, p]) => (window as any).__fake.emit(e, p), [event, payload] as const),
    release: (command, outcome) =>
      page.evaluate(([c, o]) => (window as any).__fake.release(c, o), [command, outcome] as const),
    script: (command, outcome) =>
      page.evaluate(([c, o]) => void ((window as any).__fake.scripts[c] = o), [
        command,
        outcome,
      ] as const),
    calls: async (command) => {
      const all: Array<[string, unknown]> = await page.evaluate(() => (window as any).__fake.calls);
      return command ? all.filter(([name]) => name === command) : all;
    },
    clipboard: () => page.evaluate(() => (window as any).__fake.clipboard),
    shot: async (state) => {
      mkdirSync(SHOTS, { recursive: true });
      await page.screenshot({ path: join(SHOTS, `${view}-${state}.png`) });
    },
    problems: async () => [
      ...errors,
      ...(await page.evaluate(() => (window as any).__fake.violations as string[])),
    ],
  };
}

// Text that would run script if it were ever parsed as markup.
export const HOSTILE = `<img src=x onerror="document.title='owned'">`;

export interface ParagraphLayout {
  // The end of the paragraph's drawn text where its last character (a closing mark) is drawn.
  mark: "left end" | "right end" | "inside";
  // The edge of the element's content box the paragraph touches: "full" when it spans it.
  side: "left" | "right" | "full" | "neither";
}

// How each paragraph of the text held by `text` (one text node) is drawn, measured in the page.
// Each paragraph must fit on one line; `whole` measures a text drawn on one line, its line
// breaks shown as spaces, as one paragraph.
export function paragraphLayout(text: Locator, whole = false): Promise<ParagraphLayout[]> {
  return text.evaluate((element, whole) => {
    const node = [...element.childNodes].find((child) => child instanceof Text) as Text;
    const outer = element.getBoundingClientRect();
    const style = getComputedStyle(element);
    const inset = (side: "left" | "right") =>
      parseFloat(style.getPropertyValue(`padding-${side}`)) +
      parseFloat(style.getPropertyValue(`border-${side}-width`));
    const box = { left: outer.left + inset("left"), right: outer.right - inset("right") };
    const drawn = (from: number, to: number) => {
      const range = document.createRange();
      range.setStart(node, from);
      range.setEnd(node, to);
      return range.getBoundingClientRect();
    };
    const near = (a: number, b: number) => Math.abs(a - b) < 1;
    const layouts: ParagraphLayout[] = [];
    let from = 0;
    for (const paragraph of whole ? [node.data] : node.data.split("\n")) {
      const to = from + paragraph.length;
      const all = drawn(from, to);
      const last = drawn(to - 1, to);
      const left = near(all.left, box.left);
      const right = near(all.right, box.right);
      layouts.push({
        mark: near(last.left, all.left)
          ? "left end"
          : near(last.right, all.right)
            ? "right end"
            : "inside",
        side: left && right ? "full" : left ? "left" : right ? "right" : "neither",
      });
      from = to + 1;
    }
    return layouts;
  }, whole);
}
