// The transcript across a speech-to-text reconnect: two real sessions, each against a stand-in
// of its own that answers each connection with scripted results, feed the transcript consumer on a
// headless shell. Every connection counts its start times from 0, as the real service does.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../shell/fixture.hpp"
#include "../stt/scripted_results.hpp"
#include "../test_support.hpp"
#include "pipeline.hpp"
#include "service/meeting.hpp"
#include "stt_standin.hpp"

namespace {

using namespace std::chrono_literals;
using stt::Speaker;
using sttstandin::Fault;
using testing_support::scripted;

// Every connection gets a grant at once.
class AlwaysGranted final : public service::SttCredentialSource {
  public:
    rt::Task<util::Expected<std::string, service::GrantError>> fetch_stt_grant() override {
        co_return std::string("Bearer T");
    }
    rt::Task<void> wait_for_meeting() override { co_return; }
};

// "id:text" of each segment, front first, and of each final line's id in the session transcript.
struct Kept {
    std::vector<std::string> rolling;
    std::vector<std::string> lines;
};

struct ReconnectingMeeting {
    explicit ReconnectingMeeting(std::vector<Fault> them_script, std::vector<Fault> me_script) {
        sttstandin::Options them_options;
        them_options.faults = std::move(them_script);
        sttstandin::Options me_options;
        me_options.faults = std::move(me_script);
        them_server = sttstandin::Server::start(std::move(them_options));
        me_server = sttstandin::Server::start(std::move(me_options));

        auto [segment_tx, segment_rx] = rt::unbounded_channel<stt::SttOutput>();
        auto [them_flags, them_flag_rx] = rt::unbounded_channel<bool>();
        auto [me_flags, me_flag_rx] = rt::unbounded_channel<bool>();
        flag_receivers.push_back(std::move(them_flag_rx));
        flag_receivers.push_back(std::move(me_flag_rx));
        rt::EnterGuard entered(fixture.runtime.handle());
        const auto source = std::make_shared<AlwaysGranted>();
        stt::SessionOptions them_session{them_server->url(), {}, nullptr};
        stt::SessionOptions me_session{me_server->url(), {}, nullptr};
        them = stt::start_stt_session(source, fixture.state.language, Speaker::Them, segment_tx,
                                      std::move(them_flags), std::move(them_session));
        me = stt::start_stt_session(source, fixture.state.language, Speaker::Me,
                                    std::move(segment_tx), std::move(me_flags),
                                    std::move(me_session));
        rt::spawn(pipeline::stt_consumer_task(fixture.app(), fixture.state, std::move(segment_rx)));
    }

    ~ReconnectingMeeting() { fixture.runtime.shutdown(); }

    Kept kept() {
        Kept out;
        for (const auto& segment : fixture.state.transcript->get()) {
            out.rolling.push_back(segment.id + ":" + segment.text +
                                  (segment.is_final ? "" : " (interim)"));
        }
        for (const auto& line : fixture.state.session_transcript->get().lines) {
            out.lines.push_back(line.id + ":" + line.text);
        }
        return out;
    }

    // Waits until the rolling transcript holds `count` segments.
    bool holds(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (fixture.state.transcript->get().size() != count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // "id:text" of every "transcript:segment" sent so far, in order.
    std::vector<std::string> shown() const {
        std::vector<std::string> out;
        for (const auto& event : fixture.shell->events()) {
            if (event.event != "transcript:segment") continue;
            const auto payload = nlohmann::json::parse(event.payload);
            out.push_back(payload["id"].get<std::string>() + ":" +
                          payload["text"].get<std::string>());
        }
        return out;
    }

    testing_support::HeadlessFixture fixture;
    std::unique_ptr<sttstandin::Server> them_server;
    std::unique_ptr<sttstandin::Server> me_server;
    std::vector<rt::Receiver<bool>> flag_receivers;  // kept open; nobody reads them
    std::unique_ptr<stt::SttSink> them;
    std::unique_ptr<stt::SttSink> me;
};

// The first connection's ids are as the service's times give them; the second connection's come
// after them, so nothing said earlier is replaced; the interim cut by the reconnect stays, as
// final, where it was; the echo of the other side on the new connection is dropped without
// touching the user's earlier line of the same start time.
TEST(SttReconnect, LaterLinesFollowTheEarlierOnesAndTheCutInterimSettles) {
    ReconnectingMeeting meeting(
        {scripted(1, 1.0, "Alpha is the first topic"), scripted(1, 5.0, "Delta was cut", false),
         scripted(2, 1.0, "Charlie comes after the change")},
        {scripted(1, 2.0, "Bravo is my answer"), scripted(2, 2.0, "Charlie comes after the change"),
         scripted(2, 3.0, "Echo is mine again")});
    ASSERT_TRUE(meeting.holds(3));
    // One side at a time, so that the remote words are in the echo window before their echo.
    meeting.them->reconnect();
    ASSERT_TRUE(meeting.holds(4));
    meeting.me->reconnect();
    ASSERT_TRUE(meeting.holds(5));

    const auto kept = meeting.kept();
    ASSERT_EQ(kept.rolling.size(), 5u);
    // The first connections' results in their order of arrival, then the second ones'.
    const std::vector<std::string> first = {kept.rolling[0], kept.rolling[1], kept.rolling[2]};
    for (const auto& line :
         {std::string("them-1.00:Alpha is the first topic"),
          std::string("me-2.00:Bravo is my answer"), std::string("them-5.00:Delta was cut")}) {
        EXPECT_NE(std::find(first.begin(), first.end(), line), first.end())
            << line << " in " << testing::PrintToString(kept.rolling);
    }
    const auto text_of = [](const std::string& entry) { return entry.substr(entry.find(':') + 1); };
    EXPECT_EQ(text_of(kept.rolling[3]), "Charlie comes after the change");
    EXPECT_EQ(text_of(kept.rolling[4]), "Echo is mine again");

    // A later connection's ids repeat none of the earlier ones and follow them in time: its
    // times move to the time since its session's first connection, at least a hundredth past
    // the latest time written on that session (them 5.00, me 2.00).
    const auto seconds_of = [](const std::string& entry) {
        return std::stod(entry.substr(entry.find('-') + 1));
    };
    const auto offset_bounds = [](const sttstandin::Server& server, double latest) {
        const auto connections = server.connections();
        const std::chrono::duration<double> apart =
            connections.at(1).upgraded_at - connections.at(0).accepted_at;
        return std::pair{latest + 0.01, std::max(latest + 0.01, apart.count() + 0.01)};
    };
    const auto [them_low, them_high] = offset_bounds(*meeting.them_server, 5.0);
    const auto [me_low, me_high] = offset_bounds(*meeting.me_server, 2.0);
    EXPECT_EQ(kept.rolling[3].rfind("them-", 0), 0u);
    EXPECT_EQ(kept.rolling[4].rfind("me-", 0), 0u);
    EXPECT_GE(seconds_of(kept.rolling[3]), 1.0 + them_low - 1e-9) << kept.rolling[3];
    EXPECT_LE(seconds_of(kept.rolling[3]), 1.0 + them_high + 1e-9) << kept.rolling[3];
    EXPECT_GE(seconds_of(kept.rolling[4]), 3.0 + me_low - 1e-9) << kept.rolling[4];
    EXPECT_LE(seconds_of(kept.rolling[4]), 3.0 + me_high + 1e-9) << kept.rolling[4];

    // The summary reads the cut interim's words too, and never the echo.
    EXPECT_EQ(kept.lines.size(), 5u) << testing::PrintToString(kept.lines);
    const auto shown = meeting.shown();
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "them-5.00:Delta was cut"), 2)
        << "the interim, then the same words as final";
    for (const auto& line : shown) EXPECT_NE(line.back(), ':') << "nothing is withdrawn";
}

}  // namespace
