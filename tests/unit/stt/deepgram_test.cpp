// The speech-to-text session: the address it connects to, then whole sessions against the
// stand-in with a scripted credential source.
#include "stt/deepgram.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "../test_support.hpp"
#include "rt/notify.hpp"
#include "scripted_results.hpp"
#include "service/meeting.hpp"
#include "stt_standin.hpp"

namespace {

using namespace std::chrono_literals;
using sttstandin::Fault;
using Connections = std::vector<sttstandin::RecordedConnection>;
using testing_support::described;
using testing_support::LogCapture;

constexpr auto kSessionWait = 15s;
constexpr std::string_view kFixedQuery =
    "?model=nova-3&interim_results=true&smart_format=true&encoding=linear16&sample_rate=16000"
    "&channels=1&language=";

TEST(SttListenUrl, DropsTheQueryAndTrimsTheLanguage) {
    struct Case {
        std::string_view endpoint, language, url;
    };
    const Case cases[] = {
        {"wss://api.deepgram.com/v1/listen", "de", "wss://api.deepgram.com/v1/listen"},
        {"wss://h/v1/listen?old=1&x=2", " \t fr\n", "wss://h/v1/listen"},
        {"ws://127.0.0.1:9/v1/listen", "", "ws://127.0.0.1:9/v1/listen"},
        {"ws://127.0.0.1:9/v1/listen", "\u00a0 \u3000", "ws://127.0.0.1:9/v1/listen"},
        {"wss://h/v1/listen", "pt-BR", "wss://h/v1/listen"},
    };
    const std::string_view languages[] = {"de", "fr", "en", "en", "pt-BR"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].language);
        EXPECT_EQ(stt::listen_url(cases[i].endpoint, cases[i].language),
                  std::string(cases[i].url) + std::string(kFixedQuery) + std::string(languages[i]));
    }
}

// A credential source played from a script; past its end every fetch yields `fallback`.
class ScriptedSource final : public service::SttCredentialSource {
  public:
    using Grant = util::Expected<std::string, service::GrantError>;

    explicit ScriptedSource(Grant fallback) : fallback_(std::move(fallback)) {}

    rt::Task<Grant> fetch_stt_grant() override {
        std::lock_guard lock(mutex_);
        fetch_times_.push_back(rt::Clock::now());
        if (script_.empty()) co_return fallback_;
        auto next = std::move(script_.front());
        script_.pop_front();
        co_return next;
    }

    rt::Task<void> wait_for_meeting() override {
        auto notified = meeting_.notified();
        if (running_.load()) co_return;
        co_await notified.wait();
    }

    // A meeting starts: every later fetch yields `grant`, the waits end.
    void start_meeting(Grant grant) {
        {
            std::lock_guard lock(mutex_);
            fallback_ = std::move(grant);
        }
        running_ = true;
        meeting_.notify_waiters();
    }
    void set_fallback(Grant grant) {
        std::lock_guard lock(mutex_);
        fallback_ = std::move(grant);
    }
    std::vector<rt::Clock::time_point> fetch_times() const {
        std::lock_guard lock(mutex_);
        return fetch_times_;
    }

  private:
    mutable std::mutex mutex_;
    std::deque<Grant> script_;
    Grant fallback_;
    std::vector<rt::Clock::time_point> fetch_times_;
    std::atomic<bool> running_{false};
    rt::Notify meeting_;
};

// The flag queue has closed.
const std::optional<std::optional<bool>> kFlagsClosed{std::optional<bool>()};

ScriptedSource::Grant refused(service::GrantError::Kind kind, std::string text) {
    return util::unexpected(service::GrantError{kind, std::move(text)});
}

const ScriptedSource::Grant kNoMeeting =
    refused(service::GrantError::Kind::NoMeeting, "no meeting is running");
const ScriptedSource::Grant kNotSignedIn =
    refused(service::GrantError::Kind::Failed, "not signed in");
const ScriptedSource::Grant kGrant = std::string("Bearer T");

std::size_t count_text(const sttstandin::RecordedConnection& c, std::string_view text) {
    return static_cast<std::size_t>(std::count_if(c.frames.begin(), c.frames.end(),
                                                  [&](const auto& f) { return f.text == text; }));
}

// Scaled so that a test runs in a fraction of a second.
stt::SessionTimings scaled() {
    return {200ms, 100ms, 100ms, 5ms, 150ms, 50ms, 300ms};
}

// A session of one speaker against a stand-in, with the test holding the far ends.
struct Fixture {
    explicit Fixture(sttstandin::Options standin_options = {},
                     stt::SessionTimings timings = scaled(), ScriptedSource::Grant first = kGrant,
                     std::string stored = "en")
        : server(sttstandin::Server::start(std::move(standin_options))),
          source(std::make_shared<ScriptedSource>(std::move(first))),
          language(std::make_shared<util::SharedGuarded<std::string>>(std::move(stored))) {
        if (!server->ca_file().empty()) trust.emplace("SSL_CERT_FILE", server->ca_file().c_str());
        auto [segment_tx, segment_rx] = rt::unbounded_channel<stt::SttOutput>();
        auto [flag_tx, flag_rx] = rt::unbounded_channel<bool>();
        segments.emplace(std::move(segment_rx));
        flags.emplace(std::move(flag_rx));
        rt::EnterGuard entered(runtime.handle());
        sink = stt::start_stt_session(source, language, stt::Speaker::Them, std::move(segment_tx),
                                      std::move(flag_tx),
                                      {server->url() + "?ignored=1", timings, nullptr});
    }

    // The next connected flag; nothing on time-out; "closed" as an empty inner optional.
    std::optional<std::optional<bool>> next_flag(std::chrono::milliseconds limit = kSessionWait) {
        auto& receiver = *flags;
        return testing_support::run_task(runtime, rt::with_timeout(limit, receiver.recv()));
    }
    // The next result or finalize mark; nothing on time-out or when the queue closed.
    std::optional<stt::SttOutput> next_output() {
        auto& receiver = *segments;
        auto got =
            testing_support::run_task(runtime, rt::with_timeout(kSessionWait, receiver.recv()));
        if (!got || !*got) return std::nullopt;
        return std::move(**got);
    }
    // The next result; a mark on the way is answered and skipped.
    std::optional<stt::SttSegment> next_segment() {
        for (;;) {
            auto output = next_output();
            if (!output) return std::nullopt;
            if (auto* segment = std::get_if<stt::SttSegment>(&*output)) return std::move(*segment);
            (void)std::move(std::get<stt::FinalizeMark>(*output).reached).send(true);
        }
    }
    bool wait(const std::function<bool(const Connections&)>& condition) {
        return server->wait_until(condition, kSessionWait);
    }
    // The flag goes out just before the session takes audio: its first KeepAlive comes after.
    void wait_streaming() {
        ASSERT_TRUE(wait([](const Connections& c) {
            return !c.empty() && count_text(c.back(), R"({"type":"KeepAlive"})") > 0;
        }));
    }
    void send_audio(std::size_t bytes, std::uint8_t value = 100) {
        sink->send_audio(std::vector<std::uint8_t>(bytes, value));
    }

    LogCapture logs;
    rt::Runtime runtime{2};
    std::unique_ptr<sttstandin::Server> server;
    std::optional<testing_support::ScopedEnv> trust;
    std::shared_ptr<ScriptedSource> source;
    std::shared_ptr<util::SharedGuarded<std::string>> language;
    std::optional<rt::Receiver<stt::SttOutput>> segments;
    std::optional<rt::Receiver<bool>> flags;
    std::unique_ptr<stt::SttSink> sink;
};

std::vector<std::string> field_values(const LogCapture& logs, std::string_view message,
                                      std::string_view field) {
    std::vector<std::string> out;
    for (const auto& line : logs.with_message(message)) out.push_back(line.field(field));
    return out;
}

TEST(SttSession, StreamsAudioAndYieldsInterimThenFinalOverWsAndWss) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        sttstandin::Options options;
        options.tls = tls;
        options.script = {{0.0, 0.5, "hello there big world"}};
        Fixture f(options);
        ASSERT_EQ(f.next_flag(), std::optional<bool>(true));
        f.wait_streaming();
        for (int i = 0; i < 5; ++i) f.send_audio(3200);  // 0.1 s each
        std::vector<stt::SttSegment> got;
        while (got.empty() || !got.back().is_final) {
            auto segment = f.next_segment();
            ASSERT_TRUE(segment);
            got.push_back(*segment);
        }
        ASSERT_GE(got.size(), 2u);
        for (const auto& s : got) EXPECT_EQ(s.id, "them-0.00");
        EXPECT_FALSE(got.front().is_final);
        EXPECT_EQ(got.back().text, "hello there big world");
        const auto info = f.logs.with_message("deepgram: connected");
        ASSERT_FALSE(info.empty());
        EXPECT_EQ(info[0].target, "nevlo_rivivud_lib::stt::deepgram");
        EXPECT_EQ(info[0].field("speaker"), "Them");
    }
}

TEST(SttSession, WithoutAMeetingCyclesIdleUntilOneStarts) {
    Fixture f({}, scaled(), kNoMeeting);
    EXPECT_EQ(f.next_flag(), std::optional<bool>(false));
    EXPECT_EQ(f.next_flag(), std::optional<bool>(false));  // the 200 ms wait ended: a new cycle
    f.source->start_meeting(kGrant);
    // Flags already queued may come first; the meeting's connection ends the run of false.
    std::optional<std::optional<bool>> flag;
    do {
        flag = f.next_flag();
        ASSERT_TRUE(flag && *flag);
    } while (!**flag);
    const auto idle = f.logs.with_message("deepgram: idle, no meeting");
    ASSERT_GE(idle.size(), 2u);
    EXPECT_EQ(idle[0].level, logging::Level::Trace);
    EXPECT_EQ(idle[0].field("reason"), "no meeting is running");
    EXPECT_EQ(idle[0].field("speaker"), "Them");
    EXPECT_TRUE(f.logs.with_message("deepgram: reconnecting").empty());
}

TEST(SttSession, ABlankLanguageConnectsInEnglishAndLogsItAsStored) {
    Fixture f({}, scaled(), kGrant, "  ");
    ASSERT_EQ(f.next_flag(), std::optional<bool>(true));
    const auto connections = f.server->connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_TRUE(connections[0].target.ends_with("&language=en")) << connections[0].target;
    EXPECT_EQ(connections[0].header("Authorization"), "Bearer T");
    EXPECT_EQ(field_values(f.logs, "deepgram: connected", "language"),
              std::vector<std::string>{"  "});
}

TEST(SttSession, KeepAliveOnlyAfterQuietPeriods) {
    // Three ticks to the quiet period: the two ticks after a chunk must stay silent.
    auto timings = scaled();
    timings.keep_alive_after = 300ms;
    Fixture f({}, timings);
    ASSERT_EQ(f.next_flag(), std::optional<bool>(true));
    ASSERT_TRUE(f.wait(
        [](const Connections& c) { return count_text(c[0], R"({"type":"KeepAlive"})") >= 2; }));
    f.send_audio(640);
    ASSERT_TRUE(f.wait([](const Connections& c) {
        bool audio = false;
        for (const auto& frame : c[0].frames) {
            if (frame.size == 640) audio = true;
            if (audio && frame.text == R"({"type":"KeepAlive"})") return true;
        }
        return false;
    }));
    const auto frames = f.server->connections()[0].frames;
    std::optional<rt::Clock::time_point> chunk;
    for (const auto& frame : frames) {
        if (frame.size == 640) chunk = frame.at;
        if (chunk && frame.text == R"({"type":"KeepAlive"})") {
            EXPECT_GE(frame.at - *chunk, 2 * timings.keep_alive_period);
        }
    }
}

TEST(SttSession, BackoffDoublesToThirtySecondsAndReconnectResetsIt) {
    sttstandin::Options options;
    options.faults = {{Fault::Kind::Close, 0, 1000, {}, {}, {}}};
    Fixture f(options);
    ASSERT_TRUE(f.wait([](const Connections& c) { return c.size() >= 8; }));
    auto backoffs = field_values(f.logs, "deepgram: reconnecting", "backoff_ms");
    backoffs.resize(7);
    EXPECT_EQ(backoffs, (std::vector<std::string>{"1000", "2000", "4000", "8000", "16000", "30000",
                                                  "30000"}));
    // A connection that stays up takes a Reconnect; the next failure waits 1 s again.
    const auto healthy = f.server->connections().size();
    f.server->set_faults({});
    ASSERT_TRUE(f.wait(
        [&](const Connections& c) { return c.size() > healthy && c[healthy].status == 101; }));
    f.server->set_faults({{Fault::Kind::Close, 0, 1000, {}, {}, {}}});
    const auto before = f.logs.with_message("deepgram: reconnecting").size();
    f.sink->reconnect();
    ASSERT_TRUE(f.wait([&](const Connections&) {
        return f.logs.with_message("deepgram: reconnecting").size() > before;
    }));
    EXPECT_EQ(f.logs.with_message("deepgram: reconnecting for a language change").size(), 1u);
    EXPECT_EQ(field_values(f.logs, "deepgram: reconnecting", "backoff_ms")[before], "1000");
}

TEST(SttSession, RealFirstBackoffAndReconnectWithTheNewLanguage) {
    sttstandin::Options options;
    options.faults = {{Fault::Kind::Close, 1, 1000, {}, {}, {}}};
    Fixture f(options, stt::SessionTimings{});
    ASSERT_EQ(f.next_flag(), std::optional<bool>(true));
    ASSERT_EQ(f.next_flag(), std::optional<bool>(false));
    ASSERT_EQ(f.next_flag(), std::optional<bool>(true));
    auto connections = f.server->connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_GE(connections[1].accepted_at - connections[0].upgraded_at, 1s);

    f.language->set("de");
    f.sink->reconnect();
    ASSERT_EQ(f.next_flag(), std::optional<bool>(false));
    ASSERT_EQ(f.next_flag(), std::optional<bool>(true));
    connections = f.server->connections();
    ASSERT_EQ(connections.size(), 3u);
    ASSERT_FALSE(connections[1].frames.empty());
    EXPECT_EQ(connections[1].frames.back().text, R"({"type":"CloseStream"})");
    EXPECT_TRUE(f.wait([](const Connections& c) { return c[1].client_close_code == 1000; }));
    EXPECT_TRUE(connections[2].target.ends_with("&language=de"));
    // No backoff wait before the reconnection: one WARN, the first connection's.
    EXPECT_EQ(f.logs.with_message("deepgram: reconnecting").size(), 1u);
}

// The stand-in plays its script against each connection's audio from 0: the second connection
// repeats the first line at the same start time, and its id must not repeat the first one's. The
// interim result under way when the first connection ends stays, as final. Its last word has
// begun, so the stand-in's own final at CloseStream has it while the interim does not: the
// settled words are the interim's.
TEST(SttSession, AReconnectionMovesIdsOnAndSettlesWhatWasUnderWay) {
    sttstandin::Options options;
    options.script = {{1.0, 1.5, "Alpha is the first topic"}, {2.0, 3.0, "Delta was cut here"}};
    Fixture f(options);
    ASSERT_EQ(f.next_flag(), std::optional<bool>(true));
    f.wait_streaming();
    for (int i = 0; i < 28; ++i) f.send_audio(3200);  // 2.8 s: Alpha whole, Delta's last word
    std::vector<stt::SttSegment> first;
    while (first.empty() || first.back().text != "Delta was cut") {
        auto segment = f.next_segment();
        ASSERT_TRUE(segment);
        first.push_back(*segment);
    }
    EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](const stt::SttSegment& s) {
        return s.id == "them-1.00" && s.is_final && s.text == "Alpha is the first topic";
    }));
    EXPECT_FALSE(first.back().is_final);
    EXPECT_EQ(first.back().id, "them-2.00");
    // The stand-in has the whole 2.8 s before the session closes the connection.
    ASSERT_TRUE(f.wait([](const Connections& c) { return c[0].audio_bytes == 28 * 3200; }));

    f.sink->reconnect();
    const auto settled = f.next_segment();
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->id, "them-2.00");
    EXPECT_EQ(settled->text, "Delta was cut");
    EXPECT_TRUE(settled->is_final);
    EXPECT_EQ(f.logs.with_message("deepgram: unfinished results kept as final").size(), 1u);

    ASSERT_EQ(f.next_flag(), std::optional<bool>(false));
    ASSERT_EQ(f.next_flag(), std::optional<bool>(true));
    ASSERT_TRUE(f.wait([](const Connections& c) {
        return c.size() == 2 && count_text(c[1], R"({"type":"KeepAlive"})") > 0;
    }));
    for (int i = 0; i < 16; ++i) f.send_audio(3200);
    std::optional<stt::SttSegment> again;
    while (!again || !again->is_final) {
        again = f.next_segment();
        ASSERT_TRUE(again);
    }
    EXPECT_EQ(again->text, "Alpha is the first topic");
    // The second connection's times move to the time since the first connection, at least a
    // hundredth past the latest written (2.00): Alpha, at 1.0 on it, is past 3.01.
    const auto connections = f.server->connections();
    const std::chrono::duration<double> apart =
        connections[1].upgraded_at - connections[0].accepted_at;
    ASSERT_TRUE(again->id.starts_with("them-"));
    const double seconds = std::stod(again->id.substr(5));
    EXPECT_GE(seconds, 3.01 - 1e-9) << again->id;
    EXPECT_LE(seconds, 1.0 + std::max(2.01, apart.count() + 0.01) + 1e-9) << again->id;
}

// Eight words in 2 s: a word begins every 0.25 s.
const sttstandin::ScriptLine kLine{0.0, 2.0, "Alpha bravo charlie delta echo foxtrot golf hotel"};
constexpr std::size_t kIntoCharlieBytes = 26 * 640;

// 0.52 s of `kLine` in 26 frames: "Alpha bravo" shown, "charlie" begun in the last frame.
void speak_into_charlie(Fixture& f) {
    for (int i = 0; i < 25; ++i) f.send_audio(640);
    std::optional<stt::SttSegment> shown;
    while (!shown || shown->text != "Alpha bravo") {
        shown = f.next_segment();
        ASSERT_TRUE(shown);
    }
    f.send_audio(640);
}

// The finals and "mark" for each mark, in order, until `marks` marks came; each is answered.
// Interim results are skipped: "Alpha bravo charlie" may still come.
std::vector<std::string> finals_until_marks(Fixture& f, std::size_t marks) {
    std::vector<std::string> got;
    while (marks > 0) {
        auto output = f.next_output();
        if (!output) {
            got.push_back("(nothing in time)");
            break;
        }
        if (auto* segment = std::get_if<stt::SttSegment>(&*output)) {
            if (segment->is_final) got.push_back(described(*segment));
            continue;
        }
        got.push_back("mark");
        --marks;
        (void)std::move(std::get<stt::FinalizeMark>(*output).reached).send(true);
    }
    return got;
}

// A finalize (the meeting paused or ended) has the service finish the words under way; the
// mark follows every result of the audio before it, and the connection stays open. A service
// that never answers has what is under way settled at the time limit; a session that is not
// streaming holds nothing and answers at once.
TEST(SttSession, FinalizeFinishesTheWordsUnderWayThenMarksTheirEnd) {
    struct Case {
        const char* why;
        bool answered;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {"the service answers", true, {"them-0.00 Alpha bravo charlie!", "mark"}},
        {"the service never answers", false, {"them-0.00 Alpha bravo charlie!", "mark"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        sttstandin::Options options;
        options.script = {kLine};
        if (!c.answered) options.faults.push_back({Fault::Kind::IgnoreFinalize, 0, 0, {}, {}, {}});
        Fixture f(options);
        ASSERT_EQ(f.next_flag(), std::optional<bool>(true));
        ASSERT_NO_FATAL_FAILURE(speak_into_charlie(f));
        auto [reached, finished] = rt::oneshot<bool>();
        f.sink->finalize(stt::FinalizeMark{std::move(reached)});
        EXPECT_EQ(finals_until_marks(f, 1), c.out);
        EXPECT_EQ(f.logs.with_message("deepgram: finalize unanswered in time").size(),
                  c.answered ? 0u : 1u);
        auto answered = testing_support::run_task(f.runtime, finished.recv_for(kSessionWait));
        EXPECT_TRUE(answered.has_value());
        // The connection stays open and takes more audio.
        for (int i = 0; i < 60; ++i) f.send_audio(640);
        ASSERT_TRUE(f.wait([](const Connections& conns) {
            return count_text(conns.back(), R"({"type":"Finalize"})") == 1 &&
                   conns.back().audio_bytes >= 86 * 640;
        }));
        EXPECT_FALSE(f.server->connections().back().ended);
    }
}

// A finalize with no audio sent since the last one (the meeting ended right after a pause)
// sends no Finalize, which the service would never answer: its mark follows the last finalize,
// at once when that one is complete, and no time limit of its own runs.
TEST(SttSession, FinalizeWithNoAudioSinceTheLastOneSendsNothing) {
    struct Case {
        const char* why;
        bool answered;  // the last finalize: answered before the next; else never answered
        std::vector<std::string> out;
        std::size_t unanswered;  // "finalize unanswered in time" lines
    };
    const Case cases[] = {
        {"the last finalize answered: the mark comes at once",
         true,
         {"them-0.00 Alpha bravo charlie!", "mark", "mark"},
         0},
        {"the last finalize under way: the mark follows it at its time limit",
         false,
         {"them-0.00 Alpha bravo charlie!", "mark", "mark"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        sttstandin::Options options;
        options.script = {kLine};
        if (!c.answered) options.faults.push_back({Fault::Kind::IgnoreFinalize, 0, 0, {}, {}, {}});
        Fixture f(options);
        ASSERT_EQ(f.next_flag(), std::optional<bool>(true));
        ASSERT_NO_FATAL_FAILURE(speak_into_charlie(f));
        auto [paused, pause_reached] = rt::oneshot<bool>();
        f.sink->finalize(stt::FinalizeMark{std::move(paused)});
        std::vector<std::string> got;
        if (c.answered) got = finals_until_marks(f, 1);
        auto [ended, end_reached] = rt::oneshot<bool>();
        f.sink->finalize(stt::FinalizeMark{std::move(ended)});
        const auto rest = finals_until_marks(f, c.answered ? 1 : 2);
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, c.out);
        // Audio queued after the second finalize has reached the stand-in: the finalize was taken.
        f.send_audio(640);
        ASSERT_TRUE(f.wait([](const Connections& conns) {
            return conns.back().audio_bytes == kIntoCharlieBytes + 640;
        }));
        EXPECT_EQ(count_text(f.server->connections().back(), R"({"type":"Finalize"})"), 1u);
        EXPECT_EQ(f.logs.with_message("deepgram: finalize unanswered in time").size(),
                  c.unanswered);
    }
}

TEST(SttSession, FinalizeWhileNotStreamingMarksAtOnce) {
    Fixture f({}, scaled(), kNoMeeting);
    ASSERT_EQ(f.next_flag(), std::optional<bool>(false));
    auto [reached, finished] = rt::oneshot<bool>();
    f.sink->finalize(stt::FinalizeMark{std::move(reached)});
    auto output = f.next_output();
    ASSERT_TRUE(output);
    ASSERT_TRUE(std::holds_alternative<stt::FinalizeMark>(*output));
    f.source->start_meeting(kGrant);
    ASSERT_EQ(f.next_flag(), std::optional<bool>(true));
    EXPECT_TRUE(f.server->connections().empty() ||
                count_text(f.server->connections().back(), R"({"type":"Finalize"})") == 0);
}

TEST(SttSession, CloseWhileIdleTakesEffectAfterTheNextConnection) {
    Fixture f({}, scaled(), kNoMeeting);
    ASSERT_EQ(f.next_flag(), std::optional<bool>(false));
    f.send_audio(640);  // not streaming: dropped, never sent
    f.sink->close();
    f.source->start_meeting(kGrant);
    std::optional<std::optional<bool>> flag;
    do {
        flag = f.next_flag();
        ASSERT_TRUE(flag && *flag);
    } while (!**flag);
    EXPECT_EQ(f.next_flag(), kFlagsClosed);  // the flag queue closes
    ASSERT_TRUE(f.wait([](const Connections& c) { return c.size() == 1 && c[0].ended; }));
    const auto frames = f.server->connections()[0].frames;
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].text, R"({"type":"CloseStream"})");
    EXPECT_EQ(f.logs.with_message("deepgram: session closed by request").size(), 1u);
}

TEST(SttSession, DroppedHandleClosesTheStreamWithoutAFalseFlag) {
    Fixture f;
    ASSERT_EQ(f.next_flag(), std::optional<bool>(true));
    f.sink.reset();
    EXPECT_EQ(f.next_flag(), kFlagsClosed);
    ASSERT_TRUE(f.wait([](const Connections& c) { return c[0].ended; }));
    const auto record = f.server->connections()[0];
    EXPECT_EQ(count_text(record, R"({"type":"CloseStream"})"), 1u);
    EXPECT_EQ(record.client_close_code, 1000);
    EXPECT_EQ(f.logs.with_message("deepgram: session closed by request").size(), 1u);
}

TEST(SttSession, ServerEndsAreSilentButStreamErrorsAreLogged) {
    struct Case {
        const char* label;
        Fault fault;
        bool stream_error;
    };
    const Case cases[] = {
        {"close 1011", {Fault::Kind::Close, 1, 1011, {}, {}, {}}, false},
        {"FIN", {Fault::Kind::Fin, 1, 0, {}, {}, {}}, false},
        {"RST", {Fault::Kind::Rst, 1, 0, {}, {}, {}}, true},
        {"garbage, then binary and ping, then RST", {Fault::Kind::Rst, 1, 0, {}, 50ms, {}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sttstandin::Options options;
        options.faults = {{Fault::Kind::Text, 1, 0, "not json", {}, {}},
                          {Fault::Kind::Binary, 1, 8, {}, {}, {}},
                          {Fault::Kind::Ping, 1, 0, {}, {}, {}},
                          c.fault};
        Fixture f(options);
        ASSERT_EQ(f.next_flag(), std::optional<bool>(true));
        ASSERT_EQ(f.next_flag(), std::optional<bool>(false));
        ASSERT_EQ(f.next_flag(), std::optional<bool>(true));  // the barrier: the next connection
        const auto errors = f.logs.with_message("deepgram: stream error");
        EXPECT_EQ(errors.size(), c.stream_error ? 1u : 0u);
        if (!errors.empty()) {
            EXPECT_NE(errors[0].field("error"), "<absent>");
        }
        EXPECT_EQ(f.logs.with_message("deepgram: reconnecting").size(), 1u);
    }
}

TEST(SttSession, FloodOfResultsLosesNoChunkAndNoClose) {
    sttstandin::Options options;
    for (int i = 0; i < 200; ++i) {
        options.script.push_back({i * 0.01, i * 0.01 + 0.01, "word " + std::to_string(i)});
    }
    Fixture f(options);
    ASSERT_EQ(f.next_flag(), std::optional<bool>(true));
    f.wait_streaming();
    constexpr std::size_t kChunks = 200;
    // Half the chunks, then results are flowing back while the rest and the Close queue up.
    for (std::size_t i = 0; i < kChunks; ++i) {
        if (i == kChunks / 2) {
            ASSERT_TRUE(f.next_segment());
        }
        f.send_audio(320 + i % 7, static_cast<std::uint8_t>(i));
    }
    f.sink->close();
    EXPECT_EQ(f.next_flag(), kFlagsClosed);
    ASSERT_TRUE(f.wait([](const Connections& c) { return c[0].ended; }));
    const auto frames = f.server->connections()[0].frames;
    std::vector<std::size_t> sizes;
    for (const auto& frame : frames) {
        if (frame.kind == sttstandin::RecordedFrame::Kind::Binary) sizes.push_back(frame.size);
    }
    ASSERT_EQ(sizes.size(), kChunks);
    for (std::size_t i = 0; i < kChunks; ++i) EXPECT_EQ(sizes[i], 320 + i % 7) << i;
    EXPECT_EQ(frames.back().text, R"({"type":"CloseStream"})");
}

TEST(SttSession, BadHeaderValueNeverConnects) {
    Fixture f({}, scaled(), std::string("Bearer T\r\nX-Injected: 1"));
    ASSERT_EQ(f.next_flag(), std::optional<bool>(false));
    f.source->set_fallback(kGrant);
    std::optional<std::optional<bool>> flag;
    do {
        flag = f.next_flag();
        ASSERT_TRUE(flag && *flag);
    } while (!**flag);
    EXPECT_EQ(f.server->connections().size(), 1u);  // the good one only
    EXPECT_EQ(f.logs.with_message("deepgram: connected").size(), 1u);
    EXPECT_GE(f.logs.with_message("deepgram: reconnecting").size(), 1u);
    EXPECT_TRUE(f.logs.with_message("deepgram: idle, no meeting").empty());
}

TEST(SttSession, FailingFetchesDuringAMeetingKeepTheirGap) {
    Fixture f({}, scaled(), kNotSignedIn);
    f.source->start_meeting(kNotSignedIn);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(f.next_flag(), std::optional<bool>(false));
    const auto times = f.source->fetch_times();
    ASSERT_GE(times.size(), 4u);
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], scaled().min_fetch_gap) << i;
    }
}

// The gap after a failing fetch follows the kind of the failure, whatever its text says.
TEST(SttSession, FetchGapFollowsTheKindOfFailureNotItsText) {
    using Kind = service::GrantError::Kind;
    struct Case {
        const char* name;
        ScriptedSource::Grant failure;
        bool gapped;
    };
    const std::vector<Case> cases = {
        {"no meeting", refused(Kind::NoMeeting, "no meeting is running"), false},
        {"no meeting, in other words", refused(Kind::NoMeeting, "nothing is on"), false},
        {"a failure worded as no meeting", refused(Kind::Failed, "no meeting is running"), true},
        {"a failure", refused(Kind::Failed, "server error 502: gateway"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the gap the fetches follow one another at once; with it, an hour apart.
        auto timings = scaled();
        timings.min_fetch_gap = c.gapped ? scaled().min_fetch_gap : std::chrono::hours(1);
        Fixture f({}, timings, c.failure);
        f.source->start_meeting(c.failure);  // the waits for a meeting end at once
        for (int i = 0; i < 4; ++i) ASSERT_EQ(f.next_flag(), std::optional<bool>(false));
        const auto times = f.source->fetch_times();
        ASSERT_GE(times.size(), 4u);
        if (c.gapped) {
            for (std::size_t i = 1; i < times.size(); ++i) {
                EXPECT_GE(times[i] - times[i - 1], timings.min_fetch_gap) << i;
            }
        }
        const auto idle = f.logs.with_message("deepgram: idle, no meeting");
        ASSERT_FALSE(idle.empty());
        EXPECT_EQ(idle[0].field("reason"), c.failure.error().text);
    }
}

}  // namespace
