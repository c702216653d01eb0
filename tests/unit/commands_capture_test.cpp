/*
 * Drives the shell's commands on a headless fixture and checks their rendered answers, the shared
 * app state, the lines sent to the sidecar, and the log: capture toggling, name listening,
 * context-document import and the configuration commands. Commands go through the shell's invoke,
 * and answer_of waits for the answer carrying that id and renders it as "ok …" or "error …". The
 * sidecar is faked in two ways: a RecordingChild placed directly in the state's sidecar link
 * records or refuses lines, while ImportRig runs a supervisor over a scripted process that answers
 * with framed replies. ConfigRig points XDG_CONFIG_HOME at a temporary folder, so set_config
 * writes, and load_config reads, a file the test owns.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "dispatch.hpp"
#include "service/meeting.hpp"
#include "shell/fixture.hpp"
#include "shell/shortcuts.hpp"
#include "sidecar/requests.hpp"
#include "sidecar/rig.hpp"
#include "test_support.hpp"

namespace {

using testing_support::HeadlessFixture;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::route_commands;
using testing_support::shown;
using Json = nlohmann::json;

// Returns "<no answer>" when no answer carries the id, so a failed comparison shows a readable
// value.
std::string answer_of(HeadlessFixture& fixture, std::uint64_t id) {
    for (const auto& answer : fixture.shell->wait_for_answers(id)) {
        if (answer.request == id) return shown(answer.outcome);
    }
    return "<no answer>";
}

// One "loaded context document" line with its length in bytes, or none when `chars` is "".
void expect_loaded_chars(const LogCapture& log, const std::string& chars) {
    // An empty chars means the command must log nothing under this message; otherwise exactly one
    // line whose chars field is the byte length.
    const auto logged = log.with_message("loaded context document");
    ASSERT_EQ(logged.size(), chars.empty() ? 0u : 1u);
    if (!chars.empty()) {
        EXPECT_EQ(logged[0].field("chars"), chars);
    }
}

// Routes commands on every call, then invokes from the "rivivud" window and waits for that
// invocation's answer.
std::string invoke_shown(HeadlessFixture& fixture, std::string command,
                         Json args = Json::object()) {
    route_commands(fixture);
    return answer_of(fixture,
                     fixture.shell->invoke("rivivud", std::move(command), std::move(args)));
}

// A sidecar that records the lines written to it, or refuses them.
class RecordingChild final : public shell::CommandChild {
  public:
    explicit RecordingChild(std::optional<std::string> failure = std::nullopt)
        : failure_(std::move(failure)) {}

    util::Expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
        // A refusing child returns before on_line runs and before anything is recorded, so lines()
        // stays empty.
        if (failure_) return util::unexpected(*failure_);
        std::string line(bytes.begin(), bytes.end());
        // The hook runs outside the lock while the command is still inside its write, which lets
        // SetCapture change the meeting at the moment the audio starts.
        if (on_line) on_line(line);
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        written_.notify_all();
        return {};
    }
    std::uint32_t pid() const override { return 4242; }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Waits until `count` lines were written; false after the limit.
    bool wait_lines(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Gives up after ten seconds and returns false instead of hanging the test.
        return written_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return lines_.size() >= count; });
    }

    // Called with each line as it is written, before it is recorded.
    std::function<void(std::string_view)> on_line;

  private:
    std::optional<std::string> failure_;
    // Mutable, so the const lines() can lock it.
    mutable std::mutex mutex_;
    std::condition_variable written_;
    std::vector<std::string> lines_;
};

// Places the child in the state's sidecar link and returns a shared handle, so the test can read
// what the commands wrote.
std::shared_ptr<RecordingChild> install_sidecar(const state::AppState& state,
                                                std::optional<std::string> failure = {}) {
    auto child = std::make_shared<RecordingChild>(std::move(failure));
    state.sidecar->lock()->install_child(child);
    return child;
}

// ---- set_capture ----

TEST(CaptureCommands, SetCapture) {
    struct Case {
        std::string name;
        bool running;
        bool meeting;                      // a meeting runs
        std::optional<std::string> child;  // nullopt: no sidecar; "": one that takes lines
        std::string expected;
        std::vector<std::string> lines;  // written to the sidecar
        bool changed;  // paused set, echo window cleared (kept lines too), status refreshed, logged
        // What happens as the audio starts: nothing, a ⏹ taken, or the service stopping the
        // meeting. Either way the capture is left off.
        enum class Overtaken { No, ByAnEnd, ByABillingStop } overtaken = Overtaken::No;
    };
    using Overtaken = Case::Overtaken;
    // The overtaken cases expect a start followed by a stop: when the meeting ends while the audio
    // is starting, the capture is switched off again.
    const std::vector<std::string> started_then_stopped = {"{\"cmd\":\"start_audio\"}\n",
                                                           "{\"cmd\":\"stop_audio\"}\n"};
    // For example, "meeting start refused" asks to resume with no meeting and gets "not signed in"
    // before any line is written, and nothing changes; "pause without a meeting" still writes
    // stop_audio.
    const std::vector<Case> cases = {
        {"pause without a meeting still stops the audio",
         false,
         false,
         "",
         "ok null",
         {"{\"cmd\":\"stop_audio\"}\n"},
         true},
        {"resume a running meeting: only its audio",
         true,
         true,
         "",
         "ok null",
         {"{\"cmd\":\"start_audio\"}\n"},
         true},
        {"no sidecar", false, true, std::nullopt, "error sidecar not running", {}, false},
        {"write fails", true, true, "Broken pipe", "error shell error: Broken pipe", {}, false},
        {"meeting start refused", true, false, "", "error not signed in", {}, false},
        {"resume overtaken by a stop pressed as the audio starts", true, true, "",
         "error " + std::string(service::kMeetingStillEnding), started_then_stopped, false,
         Overtaken::ByAnEnd},
        {"resume of a meeting the service stops as the audio starts", true, true, "",
         "error " + std::string(service::kNoMeetingRunning), started_then_stopped, false,
         Overtaken::ByABillingStop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        HeadlessFixture fixture;
        const auto& state = fixture.state;
        if (c.meeting) state.meeting.session_id->set("s-1");
        std::shared_ptr<RecordingChild> child;
        // An empty string gives a child that takes lines; any other text becomes the failure every
        // write returns.
        if (c.child) child = install_sidecar(state, c.child->empty() ? std::nullopt : c.child);
        if (c.overtaken != Overtaken::No) {
            // Fires on the start_audio line only, imitating a stop pressed, or a service end,
            // racing the start.
            child->on_line = [&state, overtaken = c.overtaken](std::string_view line) {
                if (line.find("start_audio") == std::string_view::npos) return;
                if (overtaken == Overtaken::ByAnEnd) {
                    ASSERT_TRUE(service::take_meeting_end(state.meeting));
                } else {
                    // Clearing the session id imitates the service stopping the meeting.
                    state.meeting.session_id->set(std::nullopt);
                }
            };
        }
        // Starts in the opposite state: paused equals the requested running flag, so a successful
        // command flips paused to its negation.
        state.paused->store(c.running);
        {
            // Seeds all three parts of the echo window, so a change can be shown to clear recent,
            // held and kept lines alike.
            auto echo = state.echo_window->lock();
            echo->recent.push_back({transcript::EchoClock::now(), "hello"});
            echo->held = transcript::EchoEntry{transcript::EchoClock::now(), "hel"};
            echo->kept_mic.push_back(
                {transcript::EchoClock::now(), "we ship on thursday", "me-4.00", "We ship"});
        }
        // A fresh channel becomes the status sender, so refresh requests can be counted.
        auto refreshes = rt::unbounded_channel<state::Refresh>();
        *state.status_tx->lock() = refreshes.sender;

        EXPECT_EQ(invoke_shown(fixture, "set_capture", {{"running", c.running}}), c.expected);

        if (child) {
            EXPECT_EQ(child->lines(), c.lines);
        }
        EXPECT_EQ(state.paused->load(), c.changed ? !c.running : c.running);
        {
            auto echo = state.echo_window->lock();
            EXPECT_EQ(echo->recent.empty(), c.changed);
            EXPECT_EQ(!echo->held.has_value(), c.changed);
            EXPECT_EQ(echo->kept_mic.empty(), c.changed);
        }
        // Exactly one refresh when something changed and none otherwise; the second try_recv rules
        // out duplicates.
        EXPECT_EQ(refreshes.receiver.try_recv().has_value(), c.changed);
        EXPECT_FALSE(refreshes.receiver.try_recv().has_value());
        const auto logged = log.with_message("capture toggled");
        ASSERT_EQ(logged.size(), c.changed ? 1u : 0u);
        if (c.changed) {
            EXPECT_EQ(logged[0].field("running"), c.running ? "true" : "false");
        }
        // A running meeting stays the same one.
        EXPECT_EQ(state.meeting.session_id->get().has_value(),
                  c.meeting && c.overtaken != Overtaken::ByABillingStop);
    }
}

// Starting from the opposite value, each call stores the flag and sends one refresh.
TEST(CaptureCommands, NameListening) {
    for (const bool enabled : {false, true}) {
        SCOPED_TRACE(enabled);
        HeadlessFixture fixture;
        fixture.state.name_listening->store(!enabled);
        auto refreshes = rt::unbounded_channel<state::Refresh>();
        *fixture.state.status_tx->lock() = refreshes.sender;
        EXPECT_EQ(invoke_shown(fixture, "set_name_listening", {{"enabled", enabled}}), "ok null");
        EXPECT_EQ(fixture.state.name_listening->load(), enabled);
        EXPECT_TRUE(refreshes.receiver.try_recv().has_value());
    }
    // With no status sender installed, the command still succeeds and stores the flag.
    HeadlessFixture fixture;  // no status sender yet
    EXPECT_EQ(invoke_shown(fixture, "set_name_listening", {{"enabled", false}}), "ok null");
    EXPECT_FALSE(fixture.state.name_listening->load());
}

// ---- load_context_file ----

std::string extract_line(std::string_view path) {
    // The exact line the import writes to the sidecar, with its trailing newline.
    return Json{{"cmd", "extract_text"}, {"path", path}}.dump() + "\n";
}

TEST(ContextCommands, LoadContextFile) {
    struct Case {
        std::string name;
        sidecar::DocMessage reply;
        std::string expected;
        std::string chars;  // the logged length in bytes; "" when nothing is logged
    };
    // The logged length is in bytes: "Stakeholder: Grüße" is 13 bytes of prefix plus 7 for
    // "Grüße", where ü and ß take two bytes each, giving 20.
    const std::vector<Case> cases = {
        {"text", {"Stakeholder: Grüße", std::nullopt}, "ok \"Stakeholder: Grüße\"", "20"},
        {"empty text", {"", std::nullopt}, "ok \"\"", "0"},
        {"sidecar error", {"", "unsupported file: x.pdf"}, "error unsupported file: x.pdf", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        HeadlessFixture fixture;
        auto child = install_sidecar(fixture.state);
        route_commands(fixture);
        // Invoked without waiting, because the command blocks until a reply is delivered.
        const auto id = fixture.shell->invoke("settings", "load_context_file", {{"path", "/d/x"}});
        // Waits for the written line before delivering, so the reply belongs to this request.
        ASSERT_TRUE(child->wait_lines(1));
        EXPECT_EQ(child->lines()[0], extract_line("/d/x"));
        sidecar::deliver_doc_reply(fixture.state.sidecar, c.reply);
        EXPECT_EQ(answer_of(fixture, id), c.expected);
        expect_loaded_chars(log, c.chars);
    }
}

// With no sidecar the command fails at once; with a refusing one the write error comes back
// prefixed with "shell error: ".
TEST(ContextCommands, LoadContextFileFailsAtOnceWithoutASidecar) {
    HeadlessFixture fixture;
    EXPECT_EQ(invoke_shown(fixture, "load_context_file", {{"path", "/d/x"}}),
              "error sidecar is not running");
    install_sidecar(fixture.state, "Broken pipe");
    EXPECT_EQ(invoke_shown(fixture, "load_context_file", {{"path", "/d/x"}}),
              "error shell error: Broken pipe");
}

TEST(ContextCommands, SecondImportDisplacesTheFirst) {
    HeadlessFixture fixture;
    auto child = install_sidecar(fixture.state);
    route_commands(fixture);
    const auto first = fixture.shell->invoke("settings", "load_context_file", {{"path", "/a.md"}});
    ASSERT_TRUE(child->wait_lines(1));
    const auto second = fixture.shell->invoke("settings", "load_context_file", {{"path", "/b.md"}});
    ASSERT_TRUE(child->wait_lines(2));
    // The first gives up at once, long before its deadline.
    EXPECT_EQ(answer_of(fixture, first), "error timed out reading the document after 20s");
    // Both replies are delivered in order, and the second import answers with the later one.
    sidecar::deliver_doc_reply(fixture.state.sidecar, {"text of a", std::nullopt});
    sidecar::deliver_doc_reply(fixture.state.sidecar, {"text of b", std::nullopt});
    EXPECT_EQ(answer_of(fixture, second), "ok \"text of b\"");
}

// ---- load_context_file through a scripted sidecar ----
// The sidecar's side: each line read from its input, each reply a frame on its output, parsed
// by the supervisor that holds it in the state's link.

using namespace std::chrono_literals;

// Frames a document reply the way the supervisor parses the sidecar's output.
std::string doc_frame(const Json& doc) {
    return sidecar_test::frame(2, doc.dump());
}

// Answers "/slow.md" never, "/x.pdf" with the sidecar's error, "/held-*" only once two of
// them were read (both, in order, with a text naming the file), anything else at once with a
// text naming the file.
class DocumentSidecar {
  public:
    void operator()(shell::ScriptedProcess& child, std::string_view line) {
        // A line without a path yields "", which gets an immediate answer.
        const auto path = Json::parse(line).value("path", "");
        if (path == "/slow.md") return;
        if (path == "/x.pdf") {
            child.write_stdout(
                doc_frame({{"type", "doc"}, {"text", ""}, {"error", "unsupported file: x.pdf"}}));
            return;
        }
        if (!path.starts_with("/held-")) {
            // The logged length for "/a.md" is 17: "Grüße" is 7 bytes, " aus " 5 and "/a.md" 5.
            const std::string text = path == "/empty.md" ? "" : "Grüße aus " + path;
            child.write_stdout(doc_frame({{"type", "doc"}, {"text", text}}));
            return;
        }
        // Held paths sit behind a shared pointer, so every copy of this callable shares one list
        // under one mutex.
        std::lock_guard lock(held_->mutex);
        held_->paths.push_back(path);
        // The first held path waits; the second releases both, in arrival order, and empties the
        // list for the next pair.
        if (held_->paths.size() < 2) return;
        for (const auto& held : held_->paths)
            child.write_stdout(doc_frame({{"type", "doc"}, {"text", "text of " + held}}));
        held_->paths.clear();
    }

  private:
    struct Held {
        std::mutex mutex;
        std::vector<std::string> paths;
    };
    std::shared_ptr<Held> held_ = std::make_shared<Held>();
};

// Finishes once a value or end arrives on stop; until then, rig.run keeps the supervisor going.
rt::Task<void> until_closed(rt::Receiver<bool> stop) {
    (void)co_await stop.recv();
}

// The fixture's state with a supervisor holding a scripted sidecar that answers as above; the
// import command with a one-second deadline beside the program's own.
struct ImportRig {
    // Links the rig to the fixture's sidecar, starts the supervisor, waits up to ten seconds for
    // its first status, and then routes only kRows.
    ImportRig() {
        rig.link = fixture.state.sidecar;
        rt::spawn(fixture.runtime.handle(), rig.run(until_closed(std::move(stop.receiver))));
        up = testing_support::run_task(fixture.runtime,
                                       sidecar_test::next_within(rig.status.receiver, 10s));
        fixture.shell->set_command_handler([state = fixture.state](shell::InvokeRequest request) {
            return commands::dispatch_from(kRows, state, std::move(request));
        });
    }

    // Keeps the OCR deadline and shortens the other to one second, so "/slow.md" times out after
    // 1s instead of 20s.
    static rt::Task<commands::Answer> import_within_a_second(
        const commands::CommandContext& context) {
        return commands::load_context_file_within(context, {sidecar::kOcrDeadline, 1s});
    }
    // The only commands this rig's handler knows; invoke passes these names.
    static constexpr std::array kRows = {
        commands::CommandRow{"load_context_file", &commands::load_context_file},
        commands::CommandRow{"import_within_a_second", &import_within_a_second},
    };

    std::uint64_t invoke(std::string command, std::string path) {
        return fixture.shell->invoke("settings", std::move(command), {{"path", std::move(path)}});
    }

    // Each spawned child answers its input lines through a DocumentSidecar and at once reports a
    // status frame, which is what the constructor's wait receives.
    sidecar_test::SupervisorRig rig{
        [](const std::string&, const std::shared_ptr<shell::ScriptedProcess>& child)
            -> util::Expected<void, std::string> {
            child->on_write(DocumentSidecar{});
            child->write_stdout(sidecar_test::status_true_frame());
            return {};
        }};
    // Its receiver goes to until_closed, which holds the supervisor's run open.
    rt::Channel<bool> stop = rt::unbounded_channel<bool>();
    // Declared last, so its runtime stops before the supervisor's rig goes.
    HeadlessFixture fixture;
    // The supervisor's first status; each test asserts it is true before invoking.
    std::optional<bool> up;
};

TEST(ContextCommands, ImportsFromTheSidecar) {
    struct Case {
        std::string name;
        std::string command;
        std::string path;
        bool writes_fail;
        std::string expected;
        std::string chars;  // the logged length in bytes; "" when nothing is logged
    };
    const std::vector<Case> cases = {
        {"a document", "load_context_file", "/a.md", false, "ok \"Grüße aus /a.md\"", "17"},
        {"empty text", "load_context_file", "/empty.md", false, "ok \"\"", "0"},
        {"the sidecar's error", "load_context_file", "/x.pdf", false,
         "error unsupported file: x.pdf", ""},
        {"no reply by the scaled deadline", "import_within_a_second", "/slow.md", false,
         "error timed out reading the document after 1s", ""},
        {"the line cannot be written", "load_context_file", "/a.md", true,
         "error shell error: Broken pipe", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ImportRig rig;
        ASSERT_EQ(rig.up, std::optional<bool>(true));
        // Makes the single spawned child refuse writes, so the import fails while writing its
        // line.
        if (c.writes_fail) rig.rig.spawner.children()[0]->fail_writes("Broken pipe");
        EXPECT_EQ(answer_of(rig.fixture, rig.invoke(c.command, c.path)), c.expected);
        expect_loaded_chars(log, c.chars);
    }
}

TEST(ContextCommands, QuickSecondImportGetsItsOwnDocument) {
    ImportRig rig;
    ASSERT_EQ(rig.up, std::optional<bool>(true));
    const auto child = rig.rig.spawner.children()[0];
    // The sidecar answers both lines, in order, once it has read the second.
    const auto first = rig.invoke("load_context_file", "/held-a.md");
    // Spins, at most ten seconds, until the first line reached the child, so the two lines arrive
    // in a fixed order.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (child->stdin_bytes().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    const auto second = rig.invoke("load_context_file", "/held-b.md");
    // The first gives up when the second takes its place, long before its 20-second deadline
    // (the answers are awaited for 10 seconds at most); either may answer first.
    ASSERT_EQ(rig.fixture.shell->wait_for_answers(2).size(), 2u);
    EXPECT_EQ(answer_of(rig.fixture, first), "error timed out reading the document after 20s");
    EXPECT_EQ(answer_of(rig.fixture, second), "ok \"text of /held-b.md\"");
    // Both lines reached the sidecar in order, even though only the second import got a document.
    EXPECT_EQ(child->stdin_bytes(), extract_line("/held-a.md") + extract_line("/held-b.md"));
}

// ---- set_config ----

class RecordingSink final : public stt::SttSink {
  public:
    // Prefixes each recorded call with its name; one list is shared by both sinks, so the order
    // across them is kept.
    RecordingSink(std::string name, std::shared_ptr<std::vector<std::string>> calls)
        : name_(std::move(name)), calls_(std::move(calls)) {}
    void send_audio(std::vector<std::uint8_t>) override {}
    void close() override {}
    void reconnect() override { calls_->push_back(name_ + " reconnect"); }
    void finalize(std::optional<stt::FinalizeMark>) override {
        calls_->push_back(name_ + " finalize");
    }

  private:
    std::string name_;
    std::shared_ptr<std::vector<std::string>> calls_;
};

// Each rig has its own config folder; members build in order, so XDG_CONFIG_HOME points at home
// before the fixture exists, and is restored after the fixture is gone.
struct ConfigRig {
    ConfigRig() {
        route_commands(fixture);
        // Marks the name trigger as fired, so the tests can see whether an accepted save clears
        // it.
        fixture.state.name_trigger->lock()->last_fired = std::chrono::steady_clock::now();
    }
    // Replaces the state's sinks with two recorders and returns their shared call list.
    std::shared_ptr<std::vector<std::string>> install_sinks() {
        auto calls = std::make_shared<std::vector<std::string>>();
        auto sinks = std::make_shared<stt::SttSinks>();
        sinks->them = std::make_unique<RecordingSink>("them", calls);
        sinks->me = std::make_unique<RecordingSink>("me", calls);
        *fixture.state.stt_sinks->lock() = sinks;
        return calls;
    }
    std::string set(Json config) {
        return answer_of(fixture, fixture.shell->invoke("settings", "set_config",
                                                        {{"config", std::move(config)}}));
    }
    // Payloads of the config:updated events emitted so far.
    std::vector<std::string> updates() const {
        std::vector<std::string> out;
        for (const auto& e : fixture.shell->events()) {
            if (e.event == "config:updated") out.push_back(e.payload);
        }
        return out;
    }
    std::vector<shell::Accelerator> hotkeys() {
        return fixture.shell->headless_shortcuts().registered();
    }

    testing_support::TempDir home;
    testing_support::ScopedEnv xdg{"XDG_CONFIG_HOME", home.path().c_str()};
    HeadlessFixture fixture;
};

shell::Accelerator accelerator(std::string_view text) {
    // Dereferences without a check, so it is used only with texts that parse.
    return *shell::parse_accelerator(text);
}

Json defaults_json() {
    // Dumping and parsing turns config_json's result into a plain Json that the tests can edit.
    return Json::parse(commands::config_json(config::config_defaults()).dump());
}

TEST(ConfigCommands, SetConfig) {
    struct Case {
        std::string name;
        Json changes;  // merged into the defaults; a null value drops the key
        std::string event_opacity;
        std::string stored_opacity;  // in get_config's answer
        std::vector<std::string> hotkeys;
        bool warned;
    };
    // The event carries the opacity as a float clamped to the shown range and widened to double
    // (0.72 becomes 0.7200000286102295, 2.5 becomes 1.0, 0.05 becomes 0.15000000596046448), while
    // get_config returns the value as stored.
    const std::vector<Case> cases = {
        {"the record as read",
         Json::object(),
         "0.7200000286102295",
         "0.72",
         {"CmdOrCtrl+Shift+Space"},
         false},
        {"opacity above the range",
         {{"rivivudOpacity", 2.5}},
         "1.0",
         "2.5",
         {"CmdOrCtrl+Shift+Space"},
         false},
        {"opacity below the range",
         {{"rivivudOpacity", 0.05}},
         "0.15000000596046448",
         "0.05",
         {"CmdOrCtrl+Shift+Space"},
         false},
        {"no hotkey: the default",
         {{"hotkey", nullptr}},
         "0.7200000286102295",
         "0.72",
         {"CmdOrCtrl+Shift+Space"},
         false},
        {"new hotkey", {{"hotkey", "Alt+F5"}}, "0.7200000286102295", "0.72", {"Alt+F5"}, false},
        {"unparsable hotkey", {{"hotkey", "Shift+"}}, "0.7200000286102295", "0.72", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ConfigRig rig;
        Json config = defaults_json();
        // A null value removes the key, so "no hotkey" tests the saved record without one.
        for (const auto& [key, value] : c.changes.items()) {
            if (value.is_null()) {
                config.erase(key);
            } else {
                config[key] = value;
            }
        }
        EXPECT_EQ(rig.set(config), "ok null");
        const auto updates = rig.updates();
        ASSERT_EQ(updates.size(), 1u);
        // The event holds only the mode and the opacity, in this order.
        EXPECT_EQ(updates[0], R"({"mode":"meeting","rivivudOpacity":)" + c.event_opacity + "}");
        EXPECT_FALSE(rig.fixture.state.name_trigger->lock()->last_fired.has_value());
        std::vector<shell::Accelerator> expected_keys;
        for (const auto& text : c.hotkeys) expected_keys.push_back(accelerator(text));
        // An unparsable hotkey registers nothing and logs one warning, but the save still answers
        // ok.
        EXPECT_EQ(rig.hotkeys(), expected_keys);
        EXPECT_EQ(log.with_message("set_config: hotkey re-register failed").size(),
                  c.warned ? 1u : 0u);
        // The language stays at its default here, so no reconnect may be logged.
        EXPECT_TRUE(log.with_message("language changed; reconnecting stt").empty());
        // substr(3) drops the "ok " prefix before parsing get_config's answer.
        const auto stored = Json::parse(
            answer_of(rig.fixture, rig.fixture.shell->invoke("settings", "get_config")).substr(3));
        EXPECT_EQ(stored["rivivudOpacity"].dump(), c.stored_opacity);
        // With no hotkey in the record, the answer falls back to the default.
        EXPECT_EQ(stored["hotkey"], config.value("hotkey", "CmdOrCtrl+Shift+Space"));
        std::ifstream file(rig.home.path() / "NevloRivivud" / "config.json");
        EXPECT_TRUE(file.good());
    }
}

TEST(ConfigCommands, LanguageChangeReconnectsBothSessions) {
    struct Case {
        std::string name;
        std::string language;
        bool sinks;
        std::vector<std::string> calls;
        bool logged;
    };
    // The comparison is exact: "EN" after "en" counts as a change and reconnects "them" before
    // "me".
    const std::vector<Case> cases = {
        {"same language", "en", true, {}, false},
        {"new language", "de", true, {"them reconnect", "me reconnect"}, true},
        {"letter case is a change", "EN", true, {"them reconnect", "me reconnect"}, true},
        {"no sessions yet", "de", false, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ConfigRig rig;
        rig.fixture.state.language->set("en");
        // Without sinks the call list stays empty, so "no sessions yet" expects no calls and no
        // log line.
        auto calls = c.sinks ? rig.install_sinks() : std::make_shared<std::vector<std::string>>();
        Json config = defaults_json();
        config["language"] = c.language;
        EXPECT_EQ(rig.set(config), "ok null");
        EXPECT_EQ(rig.fixture.state.language->get(), c.language);
        EXPECT_EQ(*calls, c.calls);
        const auto lines = log.with_message("language changed; reconnecting stt");
        ASSERT_EQ(lines.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(lines[0].field("language"), c.language);
        }
    }
}

// Whatever `set_config` accepts, the next start loads back as `get_config` answers it; what
// the file could not hold is refused before anything is saved.
TEST(ConfigCommands, EveryAcceptedRecordLoadsBackAsStored) {
    // Contains an embedded NUL; sizeof minus one keeps every byte, that one included, and drops
    // only the terminator.
    constexpr char kControls[] = "nul\0tab\tline\nfeed\x01\x1f\x7f\"\\/";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string refused =
        "error invalid args `config` for command `set_config`: invalid value: expected a number "
        "within the 32-bit float range for `rivivudOpacity`";
    struct Case {
        std::string name;
        Json changes;  // merged into the defaults
        bool accepted;
    };
    // Opacity must fit a 32-bit float: 1e39 is refused, 3.4028235e38 rounds down to the largest
    // float and is accepted, and 1e-50 rounds to zero and is accepted.
    const std::vector<Case> cases = {
        {"beyond the float range", {{"rivivudOpacity", 1e39}}, false},
        {"beyond the float range, negative", {{"rivivudOpacity", -1e39}}, false},
        {"far beyond", {{"rivivudOpacity", 1.7e308}}, false},
        {"infinity", {{"rivivudOpacity", inf}}, false},
        {"negative infinity", {{"rivivudOpacity", -inf}}, false},
        {"not a number", {{"rivivudOpacity", nan}}, false},
        {"the largest float", {{"rivivudOpacity", 3.4028234663852886e38}}, true},
        {"rounds down to the largest float", {{"rivivudOpacity", 3.4028235e38}}, true},
        {"negative", {{"rivivudOpacity", -0.5}}, true},
        {"negative zero", {{"rivivudOpacity", -0.0}}, true},
        {"tiny: rounds to zero", {{"rivivudOpacity", 1e-50}}, true},
        {"subnormal", {{"rivivudOpacity", 1e-40}}, true},
        {"smallest subnormal", {{"rivivudOpacity", 1.401298464324817e-45}}, true},
        {"long text", {{"cvContext", std::string(1 << 20, 'x')}}, true},
        {"outside the basic plane",
         {{"userName", "\xF0\x9F\x98\x80 \xF0\x9D\x84\x9E"}, {"aliases", {"\xF0\x90\x8D\x88", ""}}},
         true},
        {"control characters",
         {{"roleContext", std::string(kControls, sizeof kControls - 1)}, {"hotkey", "\b\f\r"}},
         true},
        {"line and paragraph separators", {{"systemPrompt", "a\u2028b\u2029c"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigRig rig;
        Json config = defaults_json();
        // A first save makes the file exist with known contents, so a refusal can be shown to
        // leave it byte for byte.
        config["userName"] = "before";
        ASSERT_EQ(rig.set(config), "ok null");
        const auto file = rig.home.path() / "NevloRivivud" / "config.json";
        const auto before = read_file(file);
        // The changes go on top of the record already saved.
        for (const auto& [key, value] : c.changes.items()) config[key] = value;

        EXPECT_EQ(rig.set(config), c.accepted ? "ok null" : refused);
        if (!c.accepted) {
            EXPECT_EQ(read_file(file), before);
        }
        const auto answered =
            answer_of(rig.fixture, rig.fixture.shell->invoke("settings", "get_config"));
        // load_config reads the file as the next start would, and both get_config's answer and the
        // in-memory record must match it.
        const auto loaded = config::load_config();  // the next start
        ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
        EXPECT_EQ(answered, "ok " + commands::config_json(*loaded).dump());
        EXPECT_EQ(*loaded, *rig.fixture.state.config->lock());
    }
}

TEST(ConfigCommands, RefusedArgumentOrWriteChangesNothing) {
    struct Case {
        std::string name;
        // The whole arguments object, so a case can omit the config key entirely.
        std::optional<Json> args;  // the whole arguments object
        bool unwritable;
        std::string expected_prefix;
    };
    Json changed = defaults_json();
    changed["userName"] = "Ada";
    const std::vector<Case> cases = {
        {"missing argument", Json::object(), false,
         "error invalid args `config` for command `set_config`: "},
        {"wrong type", Json{{"config", {{"userName", 5}}}}, false,
         "error invalid args `config` for command `set_config`: "},
        {"unknown mode", Json{{"config", {{"mode", "loud"}}}}, false,
         "error invalid args `config` for command `set_config`: "},
        {"file not writable", Json{{"config", changed}}, true, "error "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigRig rig;
        std::optional<testing_support::ScopedEnv> blocked;
        const auto file = rig.home.path() / "not-a-folder";
        // XDG_CONFIG_HOME is pointed at an ordinary file, so no config folder can be created under
        // it.
        if (c.unwritable) {
            std::ofstream(file) << "x";
            blocked.emplace("XDG_CONFIG_HOME", file.c_str());
        }
        const auto answer =
            answer_of(rig.fixture, rig.fixture.shell->invoke("settings", "set_config", *c.args));
        EXPECT_EQ(answer.substr(0, c.expected_prefix.size()), c.expected_prefix) << answer;
        EXPECT_NE(answer, "ok null");
        EXPECT_TRUE(rig.updates().empty());
        EXPECT_TRUE(rig.hotkeys().empty());
        // Nothing was applied: no event, no hotkeys, the trigger mark still set, the user name
        // untouched and no folder created.
        EXPECT_TRUE(rig.fixture.state.name_trigger->lock()->last_fired.has_value());
        EXPECT_EQ(rig.fixture.state.config->lock()->user_name, "");
        EXPECT_FALSE(std::filesystem::exists(rig.home.path() / "NevloRivivud"));
    }
}

}  // namespace
