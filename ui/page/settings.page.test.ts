import type { Browser } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { HOSTILE, launch, open, paragraphLayout, type Opened, type Outcome } from "./harness";
import { ACCOUNT, SIGNED_IN, SIGNED_OUT } from "../src/test/account";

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

const CONFIG = {
  serviceUrl: "http://127.0.0.1:8787",
  accountEmail: "demo@example.com",
  userName: "Sam",
  aliases: ["Sammy", "Samuel"],
  hotkey: "CmdOrCtrl+Shift+Space",
  systemPrompt: "",
  mode: "interview",
  roleContext: "Senior Rust engineer, networking.",
  cvContext: "",
  suppressEcho: true,
  rivivudOpacity: 0.72,
  language: "en",
};
const MEETINGS = [
  {
    id: "m1",
    status: "ended",
    language: "en",
    mode: "interview",
    billedSeconds: 1861,
    chargedMicros: 0,
    startedAt: "2026-12-13T18:42:07Z",
    endedAt: "2026-12-13T19:13:08Z",
    summary: "Interview with Acme\n- Rust experience discussed\n- Next: technical round",
    summaryAt: null,
  },
  {
    ...{
      id: "m2",
      status: "ended",
      language: "en",
      mode: "meeting",
      billedSeconds: 59,
      chargedMicros: 0,
    },
    summary: null,
  },
];

async function settings(scripts: Record<string, Outcome> = {}, extra = {}) {
  opened = await open(
    browser,
    "settings",
    {
      get_config: { value: CONFIG },
      list_languages: {
        value: [
          { code: "en", label: "English" },
          { code: "de", label: "German" },
        ],
      },
      service_status: { value: SIGNED_OUT },
      recent_meetings: { value: [] },
      check_permissions: { value: { screen: true, mic: true } },
      ...scripts,
    },
    extra,
  );
  await opened.page
    .getByText("Preferences")
    .or(opened.page.getByText(/Failed to load/))
    .first()
    .waitFor();
  return opened;
}

describe("settings in the browser", () => {
  it("first run with both permissions missing, then access requested", async () => {
    const o = await settings(
      {
        check_permissions: { value: { screen: false, mic: false } },
        request_screen_access: { value: { screen: false, mic: false } },
      },
      { consent: false },
    );
    await expect
      .poll(() => o.page.locator(".permissions .dim").allTextContents())
      .toEqual(["missing", "not asked yet"]);
    await o.shot("setup-missing");
    await o.page.getByRole("button", { name: "Allow screen recording" }).click();
    await expect.poll(() => o.calls("request_screen_access")).toHaveLength(1);
    expect(await o.page.getByRole("button", { name: "Restart now" }).count()).toBe(0);
    await o.shot("setup-requested");
  });

  it("on Linux both granted: the panel closes once acknowledged and stays closed", async () => {
    const o = await settings({}, { consent: false });
    await o.page.getByRole("button", { name: "I understand and acknowledge" }).click();
    await expect.poll(() => o.page.getByText("Setup", { exact: true }).count()).toBe(0);
    expect(await o.page.evaluate(() => localStorage.getItem("nevloRivivud.consentAck"))).toBe(
      "true",
    );
  });

  it("shown again after a meeting: the new balance and its recap", async () => {
    const o = await settings({ service_status: { value: SIGNED_IN } });
    await o.page.getByText("42 min").waitFor();
    await o.page.getByText(/^No recaps yet\./).waitFor();
    await o.script("service_status", {
      value: { ...SIGNED_IN, account: { ...ACCOUNT, remainingMinutes: 31 } },
    });
    await o.script("recent_meetings", { value: MEETINGS });
    // The shell hides the window and shows it again; the page hears it as its visibility.
    for (const state of ["hidden", "visible"]) {
      await o.page.evaluate((value) => {
        Object.defineProperty(document, "visibilityState", { value, configurable: true });
        document.dispatchEvent(new Event("visibilitychange"));
      }, state);
    }
    await o.page.getByText("31 min").waitFor();
    expect(await o.page.locator(".recap-row").count()).toBe(1);
    await o.shot("shown-again");
  });

  it("signed out, with the status's error", async () => {
    const o = await settings({
      service_status: {
        value: { ...SIGNED_OUT, error: "Your session expired. Please sign in again." },
      },
    });
    await o.page.getByText("Your session expired. Please sign in again.").waitFor();
    await o.shot("signed-out");
  });

  it("signed in with a recap open; copy and save as .txt", async () => {
    const o = await settings({
      service_status: { value: SIGNED_IN },
      recent_meetings: { value: MEETINGS },
    });
    await o.page.getByText("42 min").waitFor();
    expect(await o.page.locator(".recap-row").count()).toBe(1);
    await o.page.locator(".recap-row").click();
    await o.page.getByRole("button", { name: "Copy" }).click();
    await o.page.getByRole("button", { name: "Copied" }).waitFor();
    expect(await o.clipboard()).toEqual([
      "Meeting — Dec 13, 06:42 PM\nDuration: 31m 1s\nMode: interview   Language: en\n\n" +
        MEETINGS[0]!.summary +
        "\n",
    ]);
    const download = o.page.waitForEvent("download");
    await o.page.getByRole("button", { name: "Save as .txt" }).click();
    expect((await download).suggestedFilename()).toBe("meeting-2026-12-13-18-42.txt");
    await o.page.locator(".recap-summary").scrollIntoViewIfNeeded();
    await o.shot("recap-open");
  });

  it("a right-to-left recap: each paragraph in its own direction", async () => {
    const summary = "ملخص الاجتماع مع الفريق.\n- الخطوة التالية يوم الخميس.\nNext: a review.";
    const o = await settings({
      service_status: { value: SIGNED_IN },
      recent_meetings: { value: [{ ...MEETINGS[0], language: "ar", summary }] },
    });
    await o.page.locator(".recap-row").click();
    const arabic = { mark: "left end", side: "right" };
    expect(await paragraphLayout(o.page.locator(".recap-summary"))).toEqual([
      arabic,
      arabic,
      { mark: "right end", side: "left" },
    ]);
    await o.shot("recap-right-to-left");
  });

  it("a sign-in in this window loads the recaps that failed while signed out", async () => {
    const o = await settings({
      recent_meetings: { error: "not signed in" },
      service_login: { value: ACCOUNT },
    });
    await o.page.getByText("not signed in").waitFor();
    await o.script("recent_meetings", { value: MEETINGS });
    await o.page.getByLabel("Email").fill(ACCOUNT.email);
    await o.page.getByLabel("Password").fill("correct horse");
    await o.page.getByRole("button", { name: "Sign in" }).click();
    await o.page.locator(".recap-row").waitFor();
    expect(await o.page.getByText("not signed in").count()).toBe(0);
    expect(await o.calls("recent_meetings")).toHaveLength(2);
    await o.shot("signed-in-here");
  });

  it("selects read as enabled inputs, not greyed native controls", async () => {
    const o = await settings();
    const language = o.page.getByLabel("Spoken language");
    await language.evaluate((e) => e.scrollIntoView({ block: "center" }));
    for (const select of await o.page.locator("select").all()) {
      const look = await select.evaluate((e) => {
        const style = getComputedStyle(e);
        return [style.appearance, style.color, style.backgroundColor, style.opacity];
      });
      expect(look).toEqual(["none", "rgb(232, 234, 237)", "rgba(0, 0, 0, 0.3)", "1"]);
    }
    expect(await language.inputValue()).toBe("en");
    await o.shot("preferences");
  });

  it.each([
    ["low", { remainingMinutes: 9 }, /Running low/],
    ["suspended", { remainingMinutes: 0, suspended: true }, /This account is suspended/],
  ])("account %s", async (state, patch, notice) => {
    const o = await settings({
      service_status: { value: { ...SIGNED_IN, account: { ...ACCOUNT, ...patch } } },
    });
    await o.page.getByText(notice).waitFor();
    expect(await o.page.locator(".minutes-big").evaluate((e) => getComputedStyle(e).color)).toBe(
      "rgb(255, 180, 84)",
    );
    await o.shot(`account-${state}`);
  });

  it("update installing with unknown size, then with progress", async () => {
    const o = await settings({ update_install: { hold: true } });
    await o.emit("update:available", {
      version: "0.3.0",
      currentVersion: "0.2.4",
      notes: "Faster start.\nFixes.",
      date: null,
    });
    await o.page.getByRole("button", { name: "Install and restart" }).click();
    await o.emit("update:progress", { downloaded: 100, total: null });
    await o.page.locator(".update").scrollIntoViewIfNeeded();
    expect(await o.page.locator(".progress-fill").evaluate((e) => e.style.width)).toBe("8%");
    await o.shot("update-installing");
    await o.emit("update:progress", { downloaded: 512, total: 1024 });
    await expect
      .poll(() => o.page.getByText(/Installing 0.3.0…/).textContent())
      .toBe(" Installing 0.3.0… 50%");
  });

  it("update available", async () => {
    const o = await settings();
    await o.emit("update:available", {
      version: "0.3.0",
      currentVersion: "0.2.4",
      notes: "Faster start.\nFixes.",
      date: null,
    });
    await o.page.getByText("Version 0.3.0 is available.").scrollIntoViewIfNeeded();
    await o.shot("update-available");
  });

  it("preferences: import failure, counter over the limit, save error", async () => {
    const o = await settings(
      {
        get_config: { value: { ...CONFIG, cvContext: "x".repeat(6001) } },
        load_context_file: { error: "sidecar not running" },
        set_config: { error: "cannot write config: read-only file system" },
      },
      { openFile: "/home/sam/CV.PDF" },
    );
    await o.page.getByRole("button", { name: "Import from file…" }).first().click();
    await o.page.getByText("Could not read that file: sidecar not running").waitFor();
    const counter = o.page.getByText("6,001 chars · only the first 6,000 are sent");
    expect(await counter.evaluate((e) => getComputedStyle(e).color)).toBe("rgb(248, 113, 113)");
    await o.page.getByRole("button", { name: "Save" }).click();
    await o.page.getByText("Error: cannot write config: read-only file system").waitFor();
    await o.page.getByText("Mode", { exact: true }).scrollIntoViewIfNeeded();
    await o.shot("preferences-errors");
    const [[, filter]] = await o.calls("openFile");
    expect(filter).toEqual({
      filters: [
        {
          name: "Documents",
          extensions: ["pdf", "docx", "doc", "rtf", "odt", "txt", "md", "markdown", "html", "htm"],
        },
      ],
    });
  });

  it("load failure", async () => {
    const o = await settings({ get_config: { error: "config file unreadable" } });
    expect(await o.page.locator(".settings-panel").textContent()).toBe(
      "Failed to load config: config file unreadable",
    );
    await o.shot("load-failure");
  });

  it("outside texts stay text", async () => {
    const o = await settings({
      service_status: { value: { ...SIGNED_IN, account: { ...ACCOUNT, name: HOSTILE } } },
      recent_meetings: { value: [{ ...MEETINGS[0], summary: HOSTILE }] },
      update_check: { error: HOSTILE },
    });
    await o.page.locator(".recap-row").click();
    await o.page.getByRole("button", { name: "Check for updates" }).click();
    await expect.poll(() => o.page.getByText(HOSTILE, { exact: false }).count()).toBe(3);
    expect(await o.page.locator("img").count()).toBe(0);
    expect(await o.page.title()).toBe("Vantrel");
    await o.shot("outside-text");
  });
});
