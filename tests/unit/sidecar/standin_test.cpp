// The application's sidecar path end to end: the real child-process facility running the
// sidecar stand-in from the build folder under the supervisor.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "../test_support.hpp"
#include "shell/process.hpp"
#include "sidecar/mod.hpp"
#include "sidecar/requests.hpp"
#include "sidecar_support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Forwards the sidecar's own lines (target "sidecar") to the test as they are logged, and
// keeps every record.
class SidecarLines {
  public:
    // The capture sees every record at trace level: each is stored with its fields, and those with
    // target "sidecar" are also sent to lines_. capture_ is declared after the mutex, records and
    // channel its callback uses, so it is built after them and destroyed before them.
    SidecarLines()
        : capture_(*logging::Filter::parse("trace"),
                   [this](logging::Level, std::string_view target, std::string_view message,
                          std::span<const logging::Field> fields) {
                       std::lock_guard lock(mutex_);
                       Record record{std::string(message), {}};
                       for (const auto& f : fields) record.fields.emplace_back(f.key, f.value);
                       records_.push_back(record);
                       // The result of send is discarded; lines_ is unbounded and is read only by
                       // await_line.
                       if (target == "sidecar") (void)lines_.sender.send(std::string(message));
                   }) {}

    struct Record {
        std::string message;
        std::vector<std::pair<std::string, std::string>> fields;
    };

    // The next line of the sidecar's own that reads `text`, skipping others.
    rt::Task<bool> await_line(const std::string& text, rt::Clock::duration limit) {
        // The deadline is fixed once, so skipped lines do not extend the wait: with a 10 s limit
        // and 3 s spent on other lines, the next receive gets the remaining 7 s.
        const auto deadline = rt::Clock::now() + limit;
        for (;;) {
            auto line =
                co_await sidecar_test::next_within(lines_.receiver, deadline - rt::Clock::now());
            // Returns false once nothing arrives in the remaining time or the receive yields
            // nothing.
            if (!line) co_return false;
            if (*line == text) co_return true;
        }
    }

    // Copies the matching records under the lock, in the order they were logged.
    std::vector<Record> with_message(std::string_view message) const {
        std::lock_guard lock(mutex_);
        std::vector<Record> out;
        for (const auto& r : records_) {
            if (r.message == message) out.push_back(r);
        }
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
    rt::Channel<std::string> lines_ = rt::unbounded_channel<std::string>();
    logging::ScopedCapture capture_;
};

// Sample i is i*step mod 30000, so every value fits in int16. Different steps give the two
// channels different PCM, so swapped channels would fail the comparisons.
std::string samples(std::size_t count, int step) {
    std::vector<std::int16_t> values;
    for (std::size_t i = 0; i < count; ++i)
        values.push_back(static_cast<std::int16_t>((i * step) % 30000));
    return sidecar_test::pcm(values);
}

// Takes chunks until each channel has `count`; what each channel received, joined.
rt::Task<std::array<std::string, 2>> take_audio(rt::Receiver<sidecar::AudioChunk>& rx,
                                                std::size_t count) {
    // Stops once both channels have `count` chunks or after 5 s with no chunk. Any channel number
    // other than 0 is counted as channel 1.
    std::array<std::string, 2> joined;
    std::array<std::size_t, 2> frames{0, 0};
    while (frames[0] < count || frames[1] < count) {
        auto chunk = co_await sidecar_test::next_within(rx, 5s);
        if (!chunk) break;
        const auto channel = chunk->channel == 0 ? 0 : 1;
        joined[channel].append(chunk->pcm.begin(), chunk->pcm.end());
        frames[channel] += 1;
    }
    co_return joined;
}

TEST(SidecarStandIn, AudioRepliesAndRestartThroughTheRealFacility) {
    TempDir dir;
    // At 16 kHz, 16000 samples last 1 s and 8000 samples last 0.5 s.
    const std::string them = samples(16000, 7);  // 1 s
    const std::string me = samples(8000, 13);    // 0.5 s
    sidecar_test::write_wav(dir.path() / "them.wav", them);
    sidecar_test::write_wav(dir.path() / "me.wav", me);
    std::ofstream(dir.path() / "notes.md") << "# Role\nSenior engineer\n";
    const auto notes = (dir.path() / "notes.md").string();
    const auto slides = (dir.path() / "slides.pdf").string();

    ScopedEnv scenario("VANTREL_SIDECAR_SCENARIO", nullptr);
    ScopedEnv them_wav("VANTREL_SIDECAR_THEM_WAV", (dir.path() / "them.wav").c_str());
    ScopedEnv me_wav("VANTREL_SIDECAR_ME_WAV", (dir.path() / "me.wav").c_str());
    ScopedEnv loop("VANTREL_SIDECAR_LOOP", "1");
    ScopedEnv ocr("VANTREL_SIDECAR_OCR_TEXT", "Quarterly review — agenda");
    ScopedEnv greeting("VANTREL_SIDECAR_STDERR", "stand-in ready");

    SidecarLines lines;
    rt::Runtime runtime;
    // The real spawner looks for the program named kSidecarName in the build folder.
    auto spawner = shell::spawner_in(VANTREL_BUILD_DIR);
    auto link = std::make_shared<util::Guarded<sidecar::SidecarLink>>();
    auto chunks = rt::unbounded_channel<sidecar::AudioChunk>();
    auto status = rt::unbounded_channel<bool>();

    std::array<std::string, 2> audio;
    std::optional<std::string> screen;
    std::string document, unreadable;
    std::vector<bool> flags;
    rt::Clock::duration restart_gap{};

    auto body = [&]() -> rt::Task<void> {
        EXPECT_TRUE(co_await lines.await_line("stand-in ready", 10s));
        EXPECT_TRUE(sidecar::send_start_audio(link).has_value());
        // flags records four checks in order: true after start, false after stop, false after the
        // crash, and true after the restart. The assertion after the run expects all four to be
        // true.
        flags.push_back(co_await sidecar_test::next_within(status.receiver, 5s) ==
                        std::optional(true));
        audio = co_await take_audio(chunks.receiver, 10);
        screen = co_await sidecar::request_screen_text(link);
        auto doc = co_await sidecar::request_document_text(link, notes);
        // A failed read becomes "error: " plus its message, so one string comparison covers both
        // success and failure.
        document = doc ? *doc : "error: " + doc.error();
        auto pdf = co_await sidecar::request_document_text(link, slides);
        unreadable = pdf ? *pdf : "error: " + pdf.error();
        EXPECT_TRUE(sidecar::send_stop_audio(link).has_value());
        // Audio frames may still be queued before the flag; the flag itself must come.
        flags.push_back(co_await sidecar_test::next_within(status.receiver, 5s) ==
                        std::optional(false));

        const nlohmann::json crash = {{"cmd", "crash"}};
        EXPECT_TRUE(sidecar::sidecar_send(link, crash).has_value());
        const auto crashed = rt::Clock::now();
        flags.push_back(co_await sidecar_test::next_within(status.receiver, 5s) ==
                        std::optional(false));
        EXPECT_TRUE(co_await lines.await_line("stand-in ready", 10s));
        // The gap runs from sending the crash to the second greeting, so it includes the 1000 ms
        // backoff that is logged below.
        restart_gap = rt::Clock::now() - crashed;
        EXPECT_TRUE(sidecar::send_start_audio(link).has_value());
        flags.push_back(co_await sidecar_test::next_within(status.receiver, 5s) ==
                        std::optional(true));
    };
    // The || operator ends when the first operand ends and cancels the other one, so the
    // supervisor stops once the body finishes.
    testing_support::run_task(runtime, [&]() -> rt::Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto supervisor = sidecar::sidecar_supervisor(*spawner, std::string(sidecar::kSidecarName),
                                                      link, {chunks.sender, status.sender});
        co_await (body() || std::move(supervisor));
    }());
    link->with([](sidecar::SidecarLink& l) { l.child.reset(); });  // its stdin closes: it ends

    EXPECT_EQ(flags, (std::vector<bool>{true, true, true, true}));
    // Ten chunks must carry at least 6400 bytes per channel. That is 3200 samples, or 0.2 s of 16
    // kHz 16-bit audio.
    ASSERT_GE(audio[0].size(), 10u * 640);
    ASSERT_GE(audio[1].size(), 10u * 640);
    // Each channel must be an exact prefix of its WAV's PCM: channel 0 comes from them.wav and
    // channel 1 from me.wav, in order and with nothing dropped.
    EXPECT_EQ(audio[0], them.substr(0, audio[0].size()));
    EXPECT_EQ(audio[1], me.substr(0, audio[1].size()));
    EXPECT_EQ(screen, std::optional<std::string>("Quarterly review — agenda"));
    EXPECT_EQ(document, "# Role\nSenior engineer\n");
    EXPECT_EQ(unreadable, "error: unsupported document type: " + slides);
    EXPECT_GE(restart_gap, 1s);

    // Exactly one end is logged, with code "none", and exactly one restart, attempt 1 with a 1000
    // ms backoff.
    const auto terminated = lines.with_message("sidecar: terminated");
    ASSERT_EQ(terminated.size(), 1u);
    EXPECT_EQ(terminated[0].fields,
              (std::vector<std::pair<std::string, std::string>>{{"code", "none"}}));
    const auto restarting = lines.with_message("sidecar: restarting");
    ASSERT_EQ(restarting.size(), 1u);
    EXPECT_EQ(restarting[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                        {"attempt", "1"}, {"backoff_ms", "1000"}}));
}

// The stand-in under the supervisor, for the request tests below; `body` runs beside it once
// the stand-in has started.
void with_standin(SidecarLines& lines, const sidecar::SharedLink& link,
                  const std::function<rt::Task<void>()>& body) {
    // Each call uses its own runtime. The audio and status channels are never read here.
    rt::Runtime runtime;
    auto spawner = shell::spawner_in(VANTREL_BUILD_DIR);
    auto chunks = rt::unbounded_channel<sidecar::AudioChunk>();
    auto status = rt::unbounded_channel<bool>();
    testing_support::run_task(runtime, [&]() -> rt::Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto supervisor = sidecar::sidecar_supervisor(*spawner, std::string(sidecar::kSidecarName),
                                                      link, {chunks.sender, status.sender});
        // The body starts only after the greeting or after 10 s; if the greeting is missing, the
        // expectation fails but the body still runs.
        auto started = [&]() -> rt::Task<void> {
            EXPECT_TRUE(co_await lines.await_line("stand-in ready", 10s));
            co_await body();
        };
        co_await (started() || std::move(supervisor));
    }());
    link->with([](sidecar::SidecarLink& l) { l.child.reset(); });  // its stdin closes: it ends
}

// Turns a failed read into "error: " followed by its message, the same form the expected outcomes
// use.
std::string read_or_error(const util::Expected<std::string, std::string>& read) {
    return read ? *read : "error: " + read.error();
}

// Two imports 100 ms apart while the sidecar takes 300 ms per answer: the first answer comes
// while the second import waits, and is not taken for it.
TEST(SidecarStandIn, DelayedAnswersReachTheirOwnRequests) {
    TempDir dir;
    std::ofstream(dir.path() / "role.txt") << "the role";
    std::ofstream(dir.path() / "cv.txt") << "the CV";
    ScopedEnv scenario("VANTREL_SIDECAR_SCENARIO", nullptr);
    ScopedEnv delay("VANTREL_SIDECAR_REPLY_DELAY_MS", "300");
    ScopedEnv greeting("VANTREL_SIDECAR_STDERR", "stand-in ready");
    SidecarLines lines;
    auto link = std::make_shared<util::Guarded<sidecar::SidecarLink>>();
    std::string role, cv;
    rt::Clock::duration role_waited{}, cv_waited{};
    with_standin(lines, link, [&]() -> rt::Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto import = [&](std::string name, std::string& out,
                          rt::Clock::duration& waited) -> rt::Task<void> {
            const auto started = rt::Clock::now();
            out = read_or_error(
                co_await sidecar::request_document_text(link, (dir.path() / name).string()));
            waited = rt::Clock::now() - started;
        };
        auto later = [&]() -> rt::Task<void> {
            co_await rt::sleep_for(100ms);
            co_await import("cv.txt", cv, cv_waited);
        };
        // The && operator runs both imports at once and waits for both to finish. The second
        // import starts about 100 ms after the first.
        co_await (import("role.txt", role, role_waited) && later());
    });
    // The first import was displaced by the second: it gives up at once.
    EXPECT_EQ(role, "error: timed out reading the document after 20s");
    // The role import ends before its own 300 ms answer could arrive, because the second request
    // takes its place.
    EXPECT_LT(role_waited, 300ms);
    EXPECT_EQ(cv, "the CV");
    // The CV import still gets its own text, not the role answer that arrives while it waits.
    EXPECT_GE(cv_waited, 300ms);
}

TEST(SidecarStandIn, DocumentsItCannotSendWholeAreErrors) {
    TempDir dir;
    // A folder with a .md name opens as a path but cannot be read as a file.
    std::filesystem::create_directory(dir.path() / "folder.md");
    // One byte of text more than a frame holds; the message around it adds 37.
    std::ofstream(dir.path() / "huge.txt") << std::string(sidecar::kMaxPayload + 1, 'x');
    // Opens, then every read fails (address 0 of the reader's memory is not mapped).
    std::filesystem::create_symlink("/proc/self/mem", dir.path() / "memory.txt");
    std::ofstream(dir.path() / "plain.md") << "plain";
    ScopedEnv scenario("VANTREL_SIDECAR_SCENARIO", nullptr);
    ScopedEnv greeting("VANTREL_SIDECAR_STDERR", "stand-in ready");
    struct Case {
        const char* name;
        std::string file;
        std::string outcome;
    };
    const auto at = [&](const char* name) { return (dir.path() / name).string(); };
    // The expected size is the text (kMaxPayload + 1 = 16777217 bytes) plus the 37-byte message
    // around it, which gives 16777254. That is one byte of text over 16777216.
    const std::vector<Case> cases = {
        {"a folder", "folder.md", "error: cannot read " + at("folder.md") + ": Is a directory"},
        {"a read error", "memory.txt",
         "error: cannot read " + at("memory.txt") + ": Input/output error"},
        {"larger than a frame", "huge.txt",
         "error: document too large: " + at("huge.txt") +
             " (16777254 bytes as a message, a frame holds 16777216)"},
        {"a readable file", "plain.md", "plain"},
    };
    SidecarLines lines;
    auto link = std::make_shared<util::Guarded<sidecar::SidecarLink>>();
    std::vector<std::string> outcomes;
    with_standin(lines, link, [&]() -> rt::Task<void> {
        const sidecar::RequestTimings timings{3s, 10s};
        for (const auto& c : cases) {
            outcomes.push_back(read_or_error(
                co_await sidecar::request_document_text(link, at(c.file.c_str()), timings)));
        }
    });
    ASSERT_EQ(outcomes.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(outcomes[i], cases[i].outcome);
    }
    // The oversized document is refused before anything is framed, so no decode error is logged at
    // any point in the run.
    EXPECT_TRUE(lines.with_message("sidecar: frame decode error").empty());
}

// A scenario value of the wrong type is a message and exit status 2, not an abort.
TEST(SidecarStandIn, WronglyTypedScenarioValueIsAMessage) {
    TempDir dir;
    struct Case {
        const char* scenario;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"loop":"yes"})", "`loop` must be true or false"},
        {R"({"pace":"fast"})", "`pace` must be a number"},
        {R"({"ocr_text":5})", "`ocr_text` must be a string"},
        {R"({"reply_delay_ms":-5})", "`reply_delay_ms` must be a whole number, 0 or more"},
    };
    // One runtime and one spawner serve every case; each case spawns the program directly, without
    // a supervisor.
    rt::Runtime runtime;
    auto spawner = shell::spawner_in(VANTREL_BUILD_DIR);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        const auto file = dir.path() / "scenario.json";
        // The file is rewritten for each case, so every run reads only that case's scenario.
        std::ofstream(file) << c.scenario;
        ScopedEnv scenario("VANTREL_SIDECAR_SCENARIO", file.c_str());
        std::vector<std::string> stderr_lines;
        std::optional<shell::ChildTerminated> end;
        testing_support::run_task(runtime, [&]() -> rt::Task<void> {
            auto spawned = spawner->spawn(std::string(sidecar::kSidecarName));
            EXPECT_TRUE(spawned.has_value());
            if (!spawned) co_return;
            // Events are read until the child ends or 10 s pass with no event. Stderr lines are
            // kept in the order they arrive.
            while (!end) {
                auto event = co_await sidecar_test::next_within(spawned->events, 10s);
                if (!event) break;
                if (auto* line = std::get_if<shell::ChildStderr>(&*event)) {
                    stderr_lines.emplace_back(line->line.begin(), line->line.end());
                } else if (auto* done = std::get_if<shell::ChildTerminated>(&*event)) {
                    end = *done;
                }
            }
        }());
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->code, std::optional<int>(2));
        EXPECT_EQ(end->signal, std::nullopt);
        // Stderr must hold exactly one line: the program name, the scenario path, and the message
        // for that key.
        EXPECT_EQ(stderr_lines, (std::vector<std::string>{"nevlo-sidecar: scenario " +
                                                          file.string() + ": " + c.message}));
    }
}

}  // namespace
