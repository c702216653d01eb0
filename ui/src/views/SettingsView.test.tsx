// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Config, PastMeeting } from "../settings";
import { HOSTILE, installBridge, settle, type FakeBridge, type Held } from "../test/fakeBridge";
import { ACCOUNT, SIGNED_IN, SIGNED_OUT } from "../test/account";
import { SettingsView } from "./SettingsView";

let bridge: FakeBridge;

const CONFIG: Config = {
  serviceUrl: "http://127.0.0.1:8787",
  accountEmail: "old@example.com",
  userName: "Sam",
  aliases: ["Sammy"],
  hotkey: "CmdOrCtrl+Shift+Space",
  systemPrompt: "",
  mode: "meeting",
  roleContext: "",
  cvContext: "",
  suppressEcho: true,
  rivivudOpacity: 0.72,
  language: "en",
};

const past = (id: string, patch: Partial<PastMeeting> = {}): PastMeeting => ({
  id,
  status: "ended",
  language: "en",
  mode: "interview",
  billedSeconds: 61,
  chargedMicros: 0,
  startedAt: "2026-12-13T18:42:07Z",
  summary: `Summary ${id}`,
  ...patch,
});

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("nevloRivivud.consentAck", "true");
  bridge = installBridge("settings");
  bridge.answer("get_config", CONFIG);
  bridge.answer("list_languages", [
    { code: "en", label: "English" },
    { code: "de", label: "German" },
  ]);
  bridge.answer("service_status", SIGNED_OUT);
  bridge.answer("recent_meetings", []);
  bridge.answer("check_permissions", { screen: true, mic: true });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

async function show() {
  const view = render(<SettingsView />);
  await settle();
  return view;
}

const byLabel = (label: string) =>
  screen.getByText(label).closest("label")!.querySelector("input, select, textarea") as
    HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement;
const account = () => within(document.querySelector(".account") as HTMLElement);
const accountField = (label: string) =>
  account().getByText(label).closest("label")!.querySelector("input") as HTMLInputElement;
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const savedConfig = () => bridge.named("set_config").map((args) => args.config as Config);

describe("loading and saving", () => {
  it("shows only the load failure", async () => {
    bridge.fail("get_config", "config file unreadable");
    await show();
    expect(document.querySelector(".settings-panel")!.textContent).toBe(
      "Failed to load config: config file unreadable",
    );
  });

  it("shows Loading… until the configuration arrives", async () => {
    bridge.hold("get_config");
    await show();
    expect(document.querySelector(".settings-panel")!.textContent).toBe(" Loading…");
  });

  it("saves the whole record with the aliases cleaned, by Enter in a field", async () => {
    const held = bridge.hold("set_config");
    await show();
    const aliases = byLabel("Aliases (comma-separated)") as HTMLInputElement;
    fireEvent.input(aliases, { target: { value: "Al, , Alexander ," } });
    fireEvent.submit(aliases.form!);
    await settle();
    expect(button("Saving…").disabled).toBe(true);
    expect(savedConfig()).toEqual([{ ...CONFIG, aliases: ["Al", "Alexander"] }]);
    await held[0]!.resolve(null);
    expect(screen.getByText("Saved.")).toBeTruthy();
    fireEvent.input(byLabel("Your name"), { target: { value: "Sam B" } });
    expect(screen.queryByText("Saved.")).toBeNull();
  });

  it("shows a failed save after Error: ", async () => {
    bridge.fail("set_config", "cannot write config: read-only");
    await show();
    fireEvent.click(button("Save"));
    await settle();
    expect(screen.getByText("Error: cannot write config: read-only")).toBeTruthy();
  });

  it.each([
    ["a list", () => undefined, ["English", "German"]],
    ["no list", () => bridge.fail("list_languages", "x"), ["en"]],
  ])("offers the languages of %s", async (_name, arrange, options) => {
    arrange();
    await show();
    const select = byLabel("Spoken language") as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(options);
    expect(select.value).toBe("en");
  });

  it("previews each slider move and saves the last", async () => {
    await show();
    const slider = byLabel("Rivivud transparency — 72% opaque") as HTMLInputElement;
    for (const value of ["0.5", "0.31"]) fireEvent.input(slider, { target: { value } });
    expect(bridge.named("preview_rivivud_opacity")).toEqual([{ opacity: 0.5 }, { opacity: 0.31 }]);
    expect(screen.getByText("Rivivud transparency — 31% opaque")).toBeTruthy();
    fireEvent.click(button("Save"));
    expect(savedConfig()[0]!.rivivudOpacity).toBe(0.31);
  });

  it("names the mode in the system prompt's hint and dims it outside custom mode", async () => {
    await show();
    const prompt = byLabel("System prompt");
    expect(prompt.className).toBe("inactive");
    fireEvent.change(byLabel("Mode"), { target: { value: "custom" } });
    expect(prompt.className).toBe("");
    expect(screen.getByText("Use the system prompt you write below, verbatim.")).toBeTruthy();
  });
});

describe("context field", () => {
  const importButton = () =>
    screen.getAllByRole("button", { name: "Import from file…" })[0] as HTMLButtonElement;

  it("fills the field from the chosen file with the Documents filter", async () => {
    const options: unknown[] = [];
    bridge.openFile = async (o) => {
      options.push(o);
      return "/home/u/Role.PDF";
    };
    bridge.answer("load_context_file", "Senior engineer\nRust, C++");
    await show();
    fireEvent.click(importButton());
    await settle();
    expect(options).toEqual([
      {
        filters: [
          {
            name: "Documents",
            extensions: [
              "pdf",
              "docx",
              "doc",
              "rtf",
              "odt",
              "txt",
              "md",
              "markdown",
              "html",
              "htm",
            ],
          },
        ],
      },
    ]);
    expect(bridge.named("load_context_file")).toEqual([{ path: "/home/u/Role.PDF" }]);
    expect((byLabel("Role / job description") as HTMLTextAreaElement).value).toBe(
      "Senior engineer\nRust, C++",
    );
    expect(screen.getByText("25 chars")).toBeTruthy();
  });

  it("leaves everything as it was when the dialog is cancelled", async () => {
    await show();
    fireEvent.input(byLabel("Role / job description"), { target: { value: "kept" } });
    fireEvent.click(importButton());
    await settle();
    expect((byLabel("Role / job description") as HTMLTextAreaElement).value).toBe("kept");
    expect(bridge.named("load_context_file")).toEqual([]);
    expect(importButton().disabled).toBe(false);
  });

  it("shows a failed import after its prefix", async () => {
    bridge.openFile = async () => "/tmp/a.docx";
    bridge.fail("load_context_file", "sidecar not running");
    await show();
    fireEvent.click(importButton());
    await settle();
    expect(screen.getByText("Could not read that file: sidecar not running")).toBeTruthy();
  });

  it("reads Reading… while the file loads and clears with Clear", async () => {
    bridge.openFile = async () => "/tmp/a.txt";
    const held = bridge.hold("load_context_file");
    await show();
    fireEvent.click(importButton());
    await settle();
    expect(screen.getByRole("button", { name: "Reading…" })).toBeTruthy();
    await held[0]!.resolve("x".repeat(6001));
    expect(screen.getByText("6,001 chars · only the first 6,000 are sent").className).toBe(
      "counter over",
    );
    fireEvent.click(button("Clear"));
    expect(screen.queryByRole("button", { name: "Clear" })).toBeNull();
  });
});

describe("setup panel", () => {
  beforeEach(() => localStorage.clear());

  it.each([
    [{ screen: false, mic: false }, "missing", "not asked yet", true],
    [{ screen: true, mic: false }, "granted", "not asked yet", false],
    [{ screen: false, mic: true }, "missing", "granted", true],
  ])("permissions %o", async (status, screenState, micState, screenButtons) => {
    bridge.answer("check_permissions", status);
    await show();
    const items = [...document.querySelectorAll(".permissions li")].map(
      (li) => li.querySelector(".dim")!.textContent,
    );
    expect(items).toEqual([screenState, micState]);
    expect(screen.queryByRole("button", { name: "Allow screen recording" }) !== null).toBe(
      screenButtons,
    );
    expect(screen.queryByRole("button", { name: "Open System Settings" }) !== null).toBe(
      screenButtons,
    );
  });

  it("reads checking… until the first answer", async () => {
    bridge.hold("check_permissions");
    await show();
    expect([...document.querySelectorAll(".permissions .dim")].map((d) => d.textContent)).toEqual([
      "checking…",
      "checking…",
    ]);
  });

  it("asks for access and opens the privacy settings, with no restart to offer", async () => {
    bridge.answer("check_permissions", { screen: false, mic: true });
    bridge.answer("request_screen_access", { screen: false, mic: true });
    await show();
    fireEvent.click(button("Allow screen recording"));
    await settle();
    fireEvent.click(button("Open System Settings"));
    expect(bridge.calls.map(([c]) => c)).toEqual(
      expect.arrayContaining(["request_screen_access", "open_screen_privacy_settings"]),
    );
    expect(bridge.named("restart_app")).toEqual([]);
    expect(screen.queryByRole("button", { name: "Restart now" })).toBeNull();
  });

  it("closes once both are granted and the notice is acknowledged, and stays closed", async () => {
    await show();
    expect(screen.getByText("Setup")).toBeTruthy();
    fireEvent.click(button("I understand and acknowledge"));
    await settle();
    expect(screen.queryByText("Setup")).toBeNull();
    expect(localStorage.getItem("nevloRivivud.consentAck")).toBe("true");
    cleanup();
    await show();
    expect(screen.queryByText("Setup")).toBeNull();
  });

  it("stays open with the notice acknowledged while a permission is missing", async () => {
    bridge.answer("check_permissions", { screen: false, mic: false });
    await show();
    fireEvent.click(button("I understand and acknowledge"));
    await settle();
    expect(screen.getByText("Acknowledged.")).toBeTruthy();
    bridge.answer("check_permissions", { screen: true, mic: true });
    fireEvent.click(button("Re-check"));
    await settle();
    expect(screen.queryByText("Setup")).toBeNull();
  });
});

// Every text that can show at once: setup with both permissions missing and access asked for,
// signed out, an update offered.
describe("texts true on this platform", () => {
  async function showEveryText() {
    localStorage.clear();
    bridge.answer("check_permissions", { screen: false, mic: false });
    bridge.answer("request_screen_access", { screen: false, mic: false });
    await show();
    fireEvent.click(button("Allow screen recording"));
    await bridge.emit("update:available", {
      version: "0.3.0",
      currentVersion: "0.2.4",
      notes: null,
      date: null,
    });
    await settle();
  }
  const textOf = (selector: string) => document.querySelector(selector)!.textContent;

  it.each([
    [".setup-panel p", "Vantrel needs these permissions to work."],
    [
      ".permissions li",
      "Screen Recording — required to capture meeting (system) audio and to read the screen. missing",
    ],
    [
      ".account .hint",
      "Sign in to transcribe and get answers. Your API keys are no longer needed — the service " +
        "holds them, and this computer only stores a sign-in token in the keyring.",
    ],
    [".update .hint", "The app restarts to finish."],
  ])("%s reads %j", async (selector, text) => {
    await showEveryText();
    expect(textOf(selector)).toBe(text);
  });

  it("says nothing that only holds on macOS", async () => {
    await showEveryText();
    const shown = document.body.textContent!;
    for (const word of [
      "macOS",
      "Mac ",
      "Keychain",
      "ScreenCaptureKit",
      "OCR",
      "Already ticked it",
      "Restart now",
      "asks for the microphone",
      "Screen Recording again",
    ]) {
      expect(shown).not.toContain(word);
    }
  });
});

describe("account panel", () => {
  it.each([
    [{ ...ACCOUNT }, "42 min", "minutes-big", null],
    [{ ...ACCOUNT, remainingMinutes: 9 }, "9 min", "minutes-big low", /Running low/],
    [
      { ...ACCOUNT, remainingMinutes: 0, suspended: true },
      "0 min",
      "minutes-big low",
      /This account is suspended and cannot start a meeting\./,
    ],
  ])("signed in with %#", async (account, minutes, className, notice) => {
    bridge.answer("service_status", { ...SIGNED_IN, account });
    await show();
    const shown = screen.getByText(minutes);
    expect(shown.className).toBe(className);
    expect(screen.getByText("€12.50")).toBeTruthy();
    expect(screen.getByText("Used today: 10 of 240 minutes.")).toBeTruthy();
    if (notice) expect(screen.getByText(notice)).toBeTruthy();
    expect(screen.queryByText(/Running low/) !== null).toBe(
      account.remainingMinutes < 10 && !account.suspended,
    );
  });

  it("asks service_status once per Service URL keystroke", async () => {
    await show();
    const url = byLabel("Service URL");
    for (const value of ["h", "ht", "htt"]) fireEvent.input(url, { target: { value } });
    await settle();
    expect(bridge.named("service_status")).toHaveLength(4);
  });

  it("drops a status answer overtaken by a newer one", async () => {
    const held = bridge.hold("service_status");
    await show();
    fireEvent.input(byLabel("Service URL"), { target: { value: "http://other" } });
    await held[1]!.resolve(SIGNED_IN);
    await held[0]!.resolve({ ...SIGNED_OUT, error: "cannot reach the service: refused" });
    expect(screen.getByText("Demo User")).toBeTruthy();
    expect(screen.queryByText(/cannot reach/)).toBeNull();
  });

  it("drops a status asked before a sign-in answered, and saves the signed-in e-mail", async () => {
    const held = bridge.hold("service_status");
    bridge.answer("service_login", ACCOUNT);
    await show();
    fireEvent.input(byLabel("Email"), { target: { value: "demo@example.com" } });
    fireEvent.input(byLabel("Password"), { target: { value: "correct horse" } });
    fireEvent.click(button("Sign in"));
    await settle();
    await held[0]!.resolve(SIGNED_OUT);
    expect(screen.getByText("Demo User")).toBeTruthy();
    expect(bridge.named("service_login")).toEqual([
      { email: "demo@example.com", password: "correct horse" },
    ]);
    fireEvent.click(button("Save"));
    expect(savedConfig()[0]!.accountEmail).toBe("demo@example.com");
  });

  it.each([
    ["a successful", null, ""],
    ["a failed", "cannot reach the service: refused", "old@example.com"],
  ])("%s sign-out shows signed out and saves the right e-mail", async (_n, failure, saved) => {
    bridge.answer("service_status", SIGNED_IN);
    if (failure) bridge.fail("service_logout", failure);
    await show();
    fireEvent.click(button("Sign out"));
    await settle();
    expect(button("Sign in")).toBeTruthy();
    expect((byLabel("Password") as HTMLInputElement).value).toBe("");
    if (failure) expect(screen.getByText(failure)).toBeTruthy();
    fireEvent.click(button("Save"));
    expect(savedConfig()[0]!.accountEmail).toBe(saved);
  });

  it("registers with name, e-mail and password and shows a failure's text", async () => {
    bridge.fail("service_register", "That e-mail is already registered.");
    await show();
    fireEvent.click(button("Create an account"));
    fireEvent.input(accountField("Your name"), { target: { value: "Ann" } });
    fireEvent.input(byLabel("Email"), { target: { value: "ann@example.com" } });
    const password = byLabel("Password") as HTMLInputElement;
    expect(password.autocomplete).toBe("new-password");
    fireEvent.input(password, { target: { value: "12345678" } });
    fireEvent.submit(password.form!);
    await settle();
    expect(bridge.named("service_register")).toEqual([
      { name: "Ann", email: "ann@example.com", password: "12345678" },
    ]);
    expect(screen.getByText("That e-mail is already registered.")).toBeTruthy();
    fireEvent.click(button("I already have one"));
    expect(screen.queryByText("That e-mail is already registered.")).toBeNull();
  });

  it("fills an empty e-mail field from the status, and only an empty one", async () => {
    bridge.answer("service_status", {
      ...SIGNED_OUT,
      account: ACCOUNT,
      error: "Your session expired. Please sign in again.",
    });
    await show();
    expect(screen.getByText("Your session expired. Please sign in again.")).toBeTruthy();
    expect((byLabel("Email") as HTMLInputElement).value).toBe("demo@example.com");
    fireEvent.input(byLabel("Email"), { target: { value: "typed@example.com" } });
    fireEvent.input(byLabel("Service URL"), { target: { value: "http://x" } });
    await settle();
    expect((byLabel("Email") as HTMLInputElement).value).toBe("typed@example.com");
  });

  it("Refresh replaces the account; a null answer changes nothing", async () => {
    bridge.answer("service_status", SIGNED_IN);
    bridge.answer("account_refresh", null);
    await show();
    fireEvent.click(account().getByRole("button", { name: "Refresh" }));
    await settle();
    expect(screen.getByText("42 min")).toBeTruthy();
    bridge.answer("account_refresh", { ...ACCOUNT, remainingMinutes: 7 });
    fireEvent.click(account().getByRole("button", { name: "Refresh" }));
    await settle();
    expect(screen.getByText("7 min")).toBeTruthy();
  });
});

describe("meeting recaps", () => {
  const recapsRefresh = () =>
    screen.getAllByRole("button", { name: "Refresh" }).find((b) => b.closest(".recaps"))!;

  it("lists only meetings with a summary and opens one at a time", async () => {
    bridge.answer("recent_meetings", [past("a"), past("b", { summary: null }), past("c")]);
    await show();
    expect(bridge.named("recent_meetings")).toEqual([{ limit: 20 }]);
    const rows = () => [...document.querySelectorAll(".recap-row")].map((r) => r.textContent);
    expect(rows()).toEqual([
      "Dec 13, 06:42 PM 1m 1s · interview · en▸",
      "Dec 13, 06:42 PM 1m 1s · interview · en▸",
    ]);
    const [first, second] = document.querySelectorAll(".recap-row");
    fireEvent.click(first!);
    fireEvent.click(second!);
    expect(screen.queryByText("Summary a")).toBeNull();
    expect(screen.getByText("Summary c")).toBeTruthy();
    fireEvent.click(second!);
    expect(screen.queryByText("Summary c")).toBeNull();
  });

  it("lays a summary out in its own direction", async () => {
    const summary = "ملخص الاجتماع.\n- الخطوة التالية.\nNext: a review.";
    bridge.answer("recent_meetings", [past("a", { summary })]);
    await show();
    fireEvent.click(document.querySelector(".recap-row")!);
    const shown = document.querySelector(".recap-summary")!;
    expect([shown.getAttribute("dir"), shown.textContent]).toEqual(["auto", summary]);
  });

  it.each([
    [
      "only meetings without a summary",
      () => bridge.answer("recent_meetings", [past("a", { summary: "" })]),
    ],
    ["a failure", () => bridge.fail("recent_meetings", "not signed in")],
  ])("shows the no-recaps text with %s", async (_name, arrange) => {
    arrange();
    await show();
    expect(screen.getByText(/^No recaps yet\./)).toBeTruthy();
  });

  // The backend lists recaps only while it holds a token: read from the keyring by the status,
  // taken by a sign-in, dropped by a sign-out.
  describe("follow the account", () => {
    let token: boolean;
    beforeEach(() => {
      token = false;
      bridge.script("recent_meetings", () => {
        if (!token) throw "not signed in";
        return [past("a")];
      });
      bridge.script("service_login", () => {
        token = true;
        return ACCOUNT;
      });
      bridge.script("service_logout", () => {
        token = false;
        return null;
      });
    });
    const rows = () => document.querySelectorAll(".recap-row").length;
    const notSignedIn = () => screen.queryByText("not signed in") !== null;

    it("load again once the status read the stored sign-in at start", async () => {
      const held = bridge.hold("service_status");
      await show();
      expect(notSignedIn()).toBe(true);
      token = true;
      await held[0]!.resolve(SIGNED_IN);
      expect(bridge.named("recent_meetings")).toHaveLength(2);
      expect([rows(), notSignedIn()]).toEqual([1, false]);
    });

    it.each([
      ["a sign-in", ACCOUNT, 2, 1],
      ["a failed sign-in", null, 1, 0],
    ])("after %s here", async (_n, answer, asked, shown) => {
      if (!answer) bridge.fail("service_login", "Wrong e-mail or password.");
      await show();
      fireEvent.input(byLabel("Email"), { target: { value: "demo@example.com" } });
      fireEvent.input(byLabel("Password"), { target: { value: "correct horse" } });
      fireEvent.click(button("Sign in"));
      await settle();
      expect(bridge.named("recent_meetings")).toHaveLength(asked);
      expect([rows(), notSignedIn()]).toEqual([shown, shown === 0]);
    });

    it("after a sign-out here", async () => {
      token = true;
      bridge.answer("service_status", SIGNED_IN);
      await show();
      expect(rows()).toBe(1);
      fireEvent.click(button("Sign out"));
      await settle();
      expect([rows(), notSignedIn()]).toEqual([0, true]);
    });
  });

  it("keeps the rows while a refresh loads", async () => {
    bridge.answer("recent_meetings", [past("a")]);
    await show();
    const held = bridge.hold("recent_meetings");
    fireEvent.click(recapsRefresh());
    await settle();
    expect(document.querySelectorAll(".recap-row")).toHaveLength(1);
    expect(screen.getByText("Loading…", { exact: false })).toBeTruthy();
    await held[0]!.reject("offline");
    expect(screen.getByText("offline")).toBeTruthy();
  });

  // Loads overlap: a summary saved, then Refresh, or the window shown again during a load.
  describe("only the newest load's answer counts", () => {
    const meetings = (label: string) => [past(label, { mode: label })];
    // The mode column tells the lists apart.
    const shown = () => ({
      rows: [...document.querySelectorAll(".recap-row")].map((r) => r.textContent!.split(" · ")[1]),
      loading: document.querySelector(".recaps .loading") !== null,
      error: document.querySelector(".recaps .error")?.textContent ?? null,
    });
    type Reply = { value: unknown } | { error: string };
    const reply = (held: Held, answer: Reply) =>
      "error" in answer ? held.reject(answer.error) : held.resolve(answer.value);
    const newer = { value: meetings("newer") };

    it.each<[string, 0 | 1, Reply, Reply, ReturnType<typeof shown>]>([
      [
        "the newer first, then the older",
        1,
        newer,
        { value: meetings("older") },
        { rows: ["newer"], loading: false, error: null },
      ],
      [
        "the newer first, then the older failing",
        1,
        newer,
        { error: "offline" },
        { rows: ["newer"], loading: false, error: null },
      ],
      [
        "the older first",
        0,
        { value: meetings("older") },
        newer,
        { rows: ["first"], loading: true, error: null },
      ],
      [
        "the older failing first",
        0,
        { error: "offline" },
        newer,
        { rows: ["first"], loading: true, error: null },
      ],
    ])("%s", async (_name, first, firstReply, secondReply, between) => {
      bridge.answer("recent_meetings", meetings("first"));
      await show();
      const held = bridge.hold("recent_meetings");
      await bridge.emit("summary:saved", { saved: true, sessionId: "m1" });
      fireEvent.click(recapsRefresh());
      await settle();
      expect(held).toHaveLength(2);
      await reply(held[first]!, firstReply);
      expect(shown()).toEqual(between);
      await reply(held[1 - first]!, secondReply);
      expect(shown()).toEqual({ rows: ["newer"], loading: false, error: null });
    });

    it("keeps the previous account's late list out after a sign-out", async () => {
      bridge.answer("service_status", SIGNED_IN);
      bridge.answer("recent_meetings", meetings("first"));
      await show();
      const held = bridge.hold("recent_meetings");
      await bridge.emit("summary:saved", { saved: true, sessionId: "m1" });
      fireEvent.click(button("Sign out"));
      await settle();
      expect(held).toHaveLength(2);
      await held[1]!.reject("not signed in");
      await held[0]!.resolve(meetings("signed in"));
      expect(shown()).toEqual({ rows: [], loading: false, error: "not signed in" });
    });
  });

  it("copies the recap text; each copy restarts the one 1500 ms timer", async () => {
    const written: string[] = [];
    Object.defineProperty(navigator, "clipboard", {
      value: { writeText: async (t: string) => void written.push(t) },
      configurable: true,
    });
    bridge.answer("recent_meetings", [past("a"), past("c")]);
    await show();
    vi.useFakeTimers();
    const [first, second] = document.querySelectorAll(".recap-row");
    fireEvent.click(first!);
    fireEvent.click(button("Copy"));
    await settle();
    expect(written).toEqual([
      "Meeting — Dec 13, 06:42 PM\nDuration: 1m 1s\nMode: interview   Language: en\n\nSummary a\n",
    ]);
    expect(button("Copied")).toBeTruthy();
    await vi.advanceTimersByTimeAsync(1000);
    fireEvent.click(second!);
    fireEvent.click(button("Copy"));
    await settle();
    await vi.advanceTimersByTimeAsync(1000);
    expect(button("Copied")).toBeTruthy();
    await vi.advanceTimersByTimeAsync(500);
    await settle();
    expect(button("Copy")).toBeTruthy();
  });

  it("saves the recap as meeting-<start>.txt", async () => {
    const blobs: Blob[] = [];
    const names: string[] = [];
    URL.createObjectURL = (blob: Blob) => (blobs.push(blob), "blob:fake");
    URL.revokeObjectURL = () => undefined;
    const click = vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (
      this: HTMLAnchorElement,
    ) {
      names.push(this.download);
    });
    bridge.answer("recent_meetings", [past("a")]);
    await show();
    fireEvent.click(document.querySelector(".recap-row")!);
    fireEvent.click(button("Save as .txt"));
    click.mockRestore();
    expect(names).toEqual(["meeting-2026-12-13-18-42.txt"]);
    expect(await blobs[0]!.text()).toContain("Summary a\n");
  });
});

// The window starts hidden and is hidden, not closed: what it shows must not date from the start.
describe("shown again", () => {
  function turn(state: "hidden" | "visible") {
    Object.defineProperty(document, "visibilityState", { value: state, configurable: true });
    return act(() => {
      document.dispatchEvent(new Event("visibilitychange"));
    }).then(settle);
  }
  afterEach(() => {
    delete (document as { visibilityState?: unknown }).visibilityState;
  });
  const recap = past("m1");

  it("reloads the balance and the recaps each time the window is shown", async () => {
    bridge.answer("service_status", SIGNED_IN);
    await turn("hidden");
    await show();
    expect(screen.getByText("42 min")).toBeTruthy();
    expect(screen.getByText(/^No recaps yet\./)).toBeTruthy();
    const asked = () => [
      bridge.named("service_status").length,
      bridge.named("recent_meetings").length,
    ];
    const [statuses, lists] = asked();
    // A meeting while the window is hidden.
    bridge.answer("service_status", {
      ...SIGNED_IN,
      account: { ...ACCOUNT, remainingMinutes: 40 },
    });
    bridge.answer("recent_meetings", [recap]);
    await turn("hidden");
    expect(asked()).toEqual([statuses, lists]);
    await turn("visible");
    expect(asked()).toEqual([statuses! + 1, lists! + 1]);
    expect(screen.getByText("40 min")).toBeTruthy();
    expect(document.querySelectorAll(".recap-row")).toHaveLength(1);
    await turn("hidden");
    await turn("visible");
    expect(asked()).toEqual([statuses! + 2, lists! + 2]);
  });

  it.each([
    ["saved", { saved: true, sessionId: "m1" }],
    ["not saved", { saved: false, error: "cannot reach the service: refused" }],
  ])("a summary %s reloads the recaps only", async (_name, payload) => {
    await show();
    bridge.answer("recent_meetings", [recap]);
    await bridge.emit("summary:saved", payload);
    await settle();
    expect(bridge.named("recent_meetings")).toHaveLength(2);
    expect(bridge.named("service_status")).toHaveLength(1);
    expect(document.querySelectorAll(".recap-row")).toHaveLength(1);
  });
});

describe("update panel", () => {
  const INFO = { version: "0.3.0", currentVersion: "0.2.4", notes: "Faster\nfixes", date: null };

  it("checks: current, available, failure", async () => {
    await show();
    expect(screen.getByText("Version 0.2.4")).toBeTruthy();
    bridge.answer("update_check", null);
    fireEvent.click(button("Check for updates"));
    await settle();
    expect(screen.getByText("You're on the latest version.")).toBeTruthy();
    bridge.fail("update_check", "Could not check for updates.");
    fireEvent.click(button("Check for updates"));
    await settle();
    expect(screen.getByText("Could not check for updates.")).toBeTruthy();
    await bridge.emit("update:available", INFO);
    expect(screen.queryByText("Version 0.3.0 is available.")).toBeNull();
  });

  it("installs with progress: null total shows 8% and no percentage", async () => {
    const held = bridge.hold("update_install");
    await show();
    await bridge.emit("update:available", INFO);
    expect(screen.getByText("Version 0.3.0 is available.")).toBeTruthy();
    expect(document.querySelector(".notes")!.textContent).toBe("Faster\nfixes");
    fireEvent.click(button("Install and restart"));
    await settle();
    const fill = () => (document.querySelector(".progress-fill") as HTMLElement).style.width;
    const line = () => document.querySelector(".update .spinner")!.parentElement!.textContent;
    expect([line(), fill()]).toEqual([" Installing 0.3.0…", "8%"]);
    expect(screen.queryByRole("button", { name: "Check for updates" })).toBeNull();
    await bridge.emit("update:progress", { downloaded: 50, total: 200 });
    expect([line(), fill()]).toEqual([" Installing 0.3.0… 25%", "25%"]);
    await bridge.emit("update:progress", { downloaded: 60, total: null });
    expect([line(), fill()]).toEqual([" Installing 0.3.0…", "8%"]);
    await held[0]!.reject("The update could not be installed.");
    expect(screen.getByText("The update could not be installed.")).toBeTruthy();
  });
});

describe("outside texts", () => {
  it("render as text, never markup", async () => {
    const account = { ...ACCOUNT, name: HOSTILE, email: HOSTILE };
    bridge.answer("service_status", { ...SIGNED_IN, account });
    bridge.answer("recent_meetings", [
      {
        id: "a",
        status: "ended",
        language: "en",
        mode: HOSTILE,
        billedSeconds: 1,
        chargedMicros: 0,
        summary: HOSTILE,
      },
    ]);
    bridge.fail("update_check", HOSTILE);
    await show();
    fireEvent.click(document.querySelector(".recap-row")!);
    fireEvent.click(button("Check for updates"));
    await settle();
    expect(document.querySelector("img")).toBeNull();
    // account name and e-mail, recap row and summary, update error
    expect(screen.getAllByText(HOSTILE, { exact: false })).toHaveLength(5);
  });
});
