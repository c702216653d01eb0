// The speech-to-text credential: built from a grant, cached for the running meeting, fetched
// anew from the service stand-in when stale.
#include <gtest/gtest.h>

#include <limits>

#include "meeting_support.hpp"

namespace {

using namespace std::chrono_literals;
using meeting_support::kLimit;
using meeting_support::MeetingRig;
using testing_support::LogCapture;
using Fetched = util::Expected<std::string, service::GrantError>;

// The exact warning text that DevelopmentGrantsWarnOncePerFetchedGrant searches the captured log
// for. Only lines whose message equals it are counted.
constexpr std::string_view kDevWarning =
    "stt: server returned a raw API key instead of a short-lived token (local dev fallback) — "
    "do not run a real deployment this way";

// Builds options for the development service so that every STT grant it hands out has the given
// lifetime. A true dev_fallback marks the grant as a raw key, which FromGrant shows becomes a
// "Token" header instead of "Bearer".
devservice::Options grants(std::uint64_t expires_in, bool dev_fallback = false) {
    auto options = meeting_support::stand_in_options();
    options.stt_expires_in = expires_in;
    options.stt_dev_fallback = dev_fallback;
    return options;
}

// Turns a fetch result into one string so each case needs only one EXPECT_EQ. Success gives the
// header value. A NoMeeting error gives "no meeting: " plus its text, and any other error gives
// "error: " plus its text.
std::string describe(const Fetched& fetched) {
    if (fetched) return *fetched;
    const bool no_meeting = fetched.error().kind == service::GrantError::Kind::NoMeeting;
    return (no_meeting ? "no meeting: " : "error: ") + fetched.error().text;
}

// Counts the token POSTs the server recorded for this session. Tests use this count to tell a
// cache hit (no new request) from a fetch.
std::size_t token_requests(const MeetingRig& rig, const std::string& id) {
    return rig.requests_to("POST", "sessions/" + id + "/token").size();
}

// The expiry is the grant's lifetime in seconds minus a ten-second margin, floored at now. So 0
// and 10 both expire at now (already stale), 11 lasts one second, and 600 becomes now + 590s. The
// largest lifetimes saturate to time_point::max and do not wrap. dev_fallback only changes the
// scheme word.
TEST(SttCredential, FromGrant) {
    const auto now = rt::Clock::now();
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t expires_in;
        bool dev_fallback;
        std::string header;
        rt::Clock::time_point expires_at;
    };
    const std::vector<Case> cases = {
        {0, false, "Bearer k", now},
        {10, false, "Bearer k", now},
        {11, false, "Bearer k", now + 1s},
        {600, true, "Token k", now + 590s},
        {kMax, false, "Bearer k", rt::Clock::time_point::max()},
        {kMax / 1'000'000'000, false, "Bearer k", rt::Clock::time_point::max()},
    };
    // SCOPED_TRACE tags any failure with the lifetime of the case that produced it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expires_in);
        const auto credential =
            service::stt_credential_from_grant({"k", c.expires_in, c.dev_fallback}, now);
        EXPECT_EQ(credential.header_value, c.header);
        EXPECT_TRUE(credential.expires_at == c.expires_at);
    }
}

// With a lifetime of 10 or 0, the credential installed at start is already stale (see FromGrant),
// so each of the two fetches asks the server: two requests. With 600 it stays fresh, so both
// fetches are served from the cache and none is sent.
TEST(SttCredential, CachedWhileFreshFetchedWhenStale) {
    struct Case {
        const char* label;
        std::uint64_t expires_in;
        std::size_t requests_for_two_fetches;
    };
    const std::vector<Case> cases = {
        {"ten seconds: stale at once", 10, 2},
        {"zero", 0, 2},
        {"ten minutes", 600, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MeetingRig rig(grants(c.expires_in));
        // The start's own grant comes from the stand-in with the same lifetime.
        const auto reply = rig.create_session_reply();
        const auto id = MeetingRig::id_of(reply);
        // The start reply's "stt" object carries the access token. Installing it seeds the cache
        // exactly as a real meeting start would.
        auto started = nlohmann::json::parse(reply).at("stt");
        ASSERT_TRUE(service::install_meeting(
            rig.meeting, id,
            service::SttGrant{started.at("access_token").get<std::string>(), c.expires_in, false}));
        // The source reads the meeting installed above, so it must be created after
        // install_meeting.
        const auto source = service::make_stt_credential_source(rig.service, rig.meeting);
        const auto first = rig.run(source->fetch_stt_grant());
        const auto second = rig.run(source->fetch_stt_grant());
        ASSERT_TRUE(first && second);
        // Tokens issued by the development service start with "stt-". Both the start grant and
        // fetched grants carry the prefix, so this check holds whether or not a fetch asked.
        EXPECT_TRUE(first->starts_with("Bearer stt-"));
        EXPECT_EQ(token_requests(rig, id), c.requests_for_two_fetches);
        // Whatever the second fetch returned is what the meeting's slot now holds, whether it came
        // from the cache or a fresh fetch.
        EXPECT_EQ(rig.meeting.stt_credential->get()->header_value, *second);
    }
}

// A credential whose expires_at equals now counts as stale, so the first fetch replaces "Bearer
// old" with exactly one request. With an 11-second grant, the new credential expires one second
// after it was built.
TEST(SttCredential, ExpiringAtNowIsStaleAndElevenSecondsLastOneSecond) {
    MeetingRig rig(grants(11));
    const auto id = rig.install_session();
    rig.meeting.stt_credential->set(service::SttCredential{"Bearer old", rt::Clock::now()});
    const auto source = service::make_stt_credential_source(rig.service, rig.meeting);
    const auto fetched = rig.run(source->fetch_stt_grant());
    ASSERT_TRUE(fetched.has_value());
    EXPECT_NE(*fetched, "Bearer old");
    EXPECT_EQ(token_requests(rig, id), 1u);
    // Real time: the new credential is served for one second, then asked for again.
    const auto expires_at = rig.meeting.stt_credential->get()->expires_at;
    const auto again = rig.run(source->fetch_stt_grant());
    // The cache check only runs if the clock has not yet passed expiry. A slow machine may already
    // be past it, and then the second fetch asks again.
    if (rt::Clock::now() < expires_at) {  // else the machine was too slow to see the cache
        EXPECT_EQ(describe(again), describe(fetched));
        EXPECT_EQ(token_requests(rig, id), 1u);
    }
    // After sleeping past the expiry, the next fetch must ask again. EXPECT_GE allows for a third
    // request if the guarded check above was skipped because the credential had already gone
    // stale.
    rig.run(rt::sleep_until(expires_at));
    ASSERT_TRUE(rig.run(source->fetch_stt_grant()).has_value());
    EXPECT_GE(token_requests(rig, id), 2u);
}

// A default MeetingRig runs no meeting. Even a credential that never expires is not served: the
// fetch fails with NoMeeting, and the unchanged request count shows nothing reached the server.
TEST(SttCredential, NoMeetingIsCheckedBeforeTheCache) {
    MeetingRig rig;
    rig.meeting.stt_credential->set(
        service::SttCredential{"Bearer fresh", rt::Clock::time_point::max()});
    const auto source = service::make_stt_credential_source(rig.service, rig.meeting);
    const auto before = rig.server->requests().size();
    EXPECT_EQ(describe(rig.run(source->fetch_stt_grant())), "no meeting: no meeting is running");
    EXPECT_EQ(rig.server->requests().size(), before);
}

// A dev-fallback grant logs one warning each time a grant is actually fetched. With 10 seconds
// both fetches ask, giving two warnings. With 600 the second fetch is served from the cache,
// giving one.
TEST(SttCredential, DevelopmentGrantsWarnOncePerFetchedGrant) {
    for (const auto& [expires_in, warnings] :
         std::vector<std::pair<std::uint64_t, std::size_t>>{{10, 2}, {600, 1}}) {
        SCOPED_TRACE(expires_in);
        MeetingRig rig(grants(expires_in, true));
        rig.install_session();
        const auto source = service::make_stt_credential_source(rig.service, rig.meeting);
        // Capture begins after install_session, so only log lines from the two fetches below are
        // counted.
        LogCapture logs;
        const auto first = rig.run(source->fetch_stt_grant());
        const auto second = rig.run(source->fetch_stt_grant());
        ASSERT_TRUE(first && second);
        EXPECT_TRUE(first->starts_with("Token stt-"));
        const auto lines = logs.with_message(kDevWarning);
        ASSERT_EQ(lines.size(), warnings);
        EXPECT_EQ(lines[0].level, logging::Level::Warn);
        EXPECT_EQ(lines[0].target, "nevlo_rivivud_lib::service::meeting");
        EXPECT_TRUE(lines[0].fields.empty());
    }
}

// Each failure leaves the session id and the stale credential as they were: no token, a 401, a 409
// refusal, a 502, or a fetch cancelled by a 50 ms timeout while the request stalls. The error text
// is the caller's only signal.
TEST(SttCredential, FailuresLeaveBothSlots) {
    struct Case {
        const char* label;
        std::optional<devservice::Server::Reply> reply;
        bool signed_out;
        bool stall;
        std::string outcome;  // "<cancelled>" for the fetch cut short
    };
    const std::vector<Case> cases = {
        {"signed out", std::nullopt, true, false, "error: not signed in"},
        {"refused sign-in",
         devservice::Server::Reply{401, R"({"code":"unauthorized","message":"revoked"})"}, false,
         false, "error: sign-in failed: revoked"},
        {"refusal", devservice::Server::Reply{409, R"({"code":"c","message":"Closed."})"}, false,
         false, "error: Closed."},
        {"server error", devservice::Server::Reply{502, "gateway", "text/plain"}, false, false,
         "error: server error 502: gateway"},
        {"cancelled mid-request", std::nullopt, false, true, "<cancelled>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MeetingRig rig;
        const auto id = rig.install_session();
        // The credential expired a second ago, so every case reaches the token request (or the
        // token check) instead of being answered from the cache.
        const service::SttCredential stale{"Bearer stale", rt::Clock::now() - 1s};
        rig.meeting.stt_credential->set(stale);
        if (c.reply) rig.server->queue_replies("POST", "sessions/" + id + "/token", {*c.reply});
        if (c.stall) rig.server->set_stall("POST", "sessions/" + id + "/token", true);
        // The token is saved before the signed-out case clears it, so later the test can check
        // that no failure, a 401 included, removes it.
        const auto token = rig.service.token->get();
        if (c.signed_out) rig.service.token->set(std::nullopt);
        const auto source = service::make_stt_credential_source(rig.service, rig.meeting);
        // Only the non-stalled branch overwrites this, so a cancelled fetch is compared as
        // "<cancelled>".
        std::string outcome = "<cancelled>";
        if (c.stall) {
            // with_timeout gives an empty result when the 50 ms run out, cancelling the stalled
            // fetch mid-request.
            EXPECT_FALSE(rig.run(rt::with_timeout(50ms, source->fetch_stt_grant())).has_value());
        } else {
            outcome = describe(rig.run(source->fetch_stt_grant()));
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(rig.meeting.session_id->get(), id);
        const auto credential = rig.meeting.stt_credential->get();
        ASSERT_TRUE(credential.has_value());
        EXPECT_EQ(credential->header_value, stale.header_value);
        EXPECT_TRUE(credential->expires_at == stale.expires_at);
        // Skipped when signed out because the test itself cleared the token.
        if (!c.signed_out) {
            EXPECT_EQ(rig.service.token->get(), token);  // a 401 keeps the token
        }
    }
}

// Two fetches of a stale credential, the first one's reply held until the second was asked.
TEST(SttCredential, ConcurrentStaleFetchesEachAskAndTheLastStoredStays) {
    // install_session leaves no fresh credential with this lifetime, so both fetches below must
    // ask the server.
    MeetingRig rig(grants(600));
    const auto id = rig.install_session();
    // The hold keeps the first queued reply ("one") from being sent until release(). The second
    // request gets "two" at once.
    auto hold = std::make_shared<devservice::Server::Hold>();
    const auto grant = [](const char* token) {
        return nlohmann::json{{"stt", {{"access_token", token}, {"expires_in", 600}}}}.dump();
    };
    rig.server->queue_replies(
        "POST", "sessions/" + id + "/token",
        {{200, grant("one"), "application/json", std::nullopt, hold}, {200, grant("two")}});
    const auto source = service::make_stt_credential_source(rig.service, rig.meeting);
    // Recording the count lets wait_for_requests detect the moment the first fetch's request
    // arrives.
    const auto seen = rig.server->requests().size();
    auto first = rt::asio::co_spawn(rig.runtime.handle().executor(), source->fetch_stt_grant(),
                                    rt::asio::use_future);
    // Waiting for that request guarantees the second fetch starts while the first is still
    // pending. It is not merged with the first fetch; it sends its own request.
    ASSERT_TRUE(rig.server->wait_for_requests(seen + 1, kLimit));
    EXPECT_EQ(describe(rig.run(source->fetch_stt_grant())), "Bearer two");
    // Releasing lets the first fetch finish last. Its credential is stored last and overwrites
    // "two", so the slot ends with "Bearer one" even though "two" was issued later.
    hold->release();
    EXPECT_EQ(describe(first.get()), "Bearer one");
    EXPECT_EQ(token_requests(rig, id), 2u);
    EXPECT_EQ(rig.meeting.stt_credential->get()->header_value, "Bearer one");
}

// A grant whose reply comes after its meeting ended: stored while no meeting runs, never over
// the credential of a meeting started meanwhile.
TEST(SttCredential, LateGrantNeverOverwritesANewerMeeting) {
    // Runs once with no meeting running when the reply lands, and once with a different meeting
    // started before the reply arrives.
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "new meeting meanwhile" : "no meeting meanwhile");
        MeetingRig rig(grants(600));
        const auto id = rig.install_session();
        auto hold = std::make_shared<devservice::Server::Hold>();
        const auto late = nlohmann::json{{"stt", {{"access_token", "late"}, {"expires_in", 600}}}};
        rig.server->queue_replies("POST", "sessions/" + id + "/token",
                                  {{200, late.dump(), "application/json", std::nullopt, hold}});
        const auto source = service::make_stt_credential_source(rig.service, rig.meeting);
        const auto seen = rig.server->requests().size();
        auto fetch = rt::asio::co_spawn(rig.runtime.handle().executor(), source->fetch_stt_grant(),
                                        rt::asio::use_future);
        // The meeting is taken only after the request has reached the server, so the reply is
        // still held when the meeting ends.
        ASSERT_TRUE(rig.server->wait_for_requests(seen + 1, kLimit));
        (void)service::take_meeting(rig.meeting);
        if (restarted) {
            // The newer meeting brings its own grant, which becomes "Bearer newer" in the slot.
            ASSERT_TRUE(service::install_meeting(rig.meeting, "newer",
                                                 service::SttGrant{"newer", 600, false}));
        }
        hold->release();
        // The caller still receives the late credential either way. Only what gets stored differs.
        EXPECT_EQ(describe(fetch.get()), "Bearer late");
        const auto credential = rig.meeting.stt_credential->get();
        ASSERT_TRUE(credential.has_value());
        EXPECT_EQ(credential->header_value, restarted ? "Bearer newer" : "Bearer late");
    }
}

// wait_for_meeting completes once a meeting is installed, even one without an STT grant (nullopt
// here). A change notification with no meeting running does not end the wait.
TEST(SttCredential, WaitForMeeting) {
    MeetingRig rig;
    const auto source = service::make_stt_credential_source(rig.service, rig.meeting);
    // Spawned as a future so the test can notify and install while the wait is pending.
    auto waiting = rt::asio::co_spawn(rig.runtime.handle().executor(), source->wait_for_meeting(),
                                      rt::asio::use_future);
    // A notification that finds no meeting does not end the wait.
    rig.meeting.changed->notify_waiters();
    // 50 ms with no result shows the empty notification was ignored.
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    ASSERT_TRUE(service::install_meeting(rig.meeting, "m", std::nullopt));
    EXPECT_EQ(waiting.wait_for(kLimit), std::future_status::ready);
    // With a meeting running it completes at once.
    EXPECT_TRUE(rig.run(rt::with_timeout(kLimit, source->wait_for_meeting())));
}

}  // namespace
