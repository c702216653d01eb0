/*
 * Runs the running meeting's billing heartbeat and hands the live speech-to-text sessions their
 * credential. heartbeat_loop ticks on an interval and calls beat_once, which posts the seconds
 * heard, adds them to reported_seconds, emits billing:update, and on a stop or refusal emits
 * billing:stopped. MeetingCredentialSource serves the cached credential while it is unexpired and
 * otherwise asks the service for a grant for the running session. Each step that writes meeting
 * state rereads the session slot first, so a beat or grant that finishes after its meeting ended
 * or was replaced leaves a newer meeting's state alone.
 */
#include "service/meeting.hpp"

#include "logging.hpp"
#include "rt/interval.hpp"

namespace service {
namespace {

constexpr std::string_view kMeetingTarget = "nevlo_rivivud_lib::service::meeting";
constexpr std::string_view kDevFallbackWarning =
    "stt: server returned a raw API key instead of a short-lived token (local dev fallback) — "
    "do not run a real deployment this way";

using SessionSlot = std::optional<std::string>;

// Whether the slot holds exactly `id`, read under its lock.
bool holds(const MeetingState& meeting, const std::string& id) {
    return meeting.session_id->read([&](const SessionSlot& slot) { return slot == id; });
}

// A plain object keeps its keys sorted, and reason is written as null when absent so the key is
// always there. Example: stop false, no reason, 12 minutes gives
// {"reason":null,"remainingMinutes":12,"stop":false}.
nlohmann::json billing_update(const HeartbeatResult& beat) {
    nlohmann::json payload = nlohmann::json::object();  // keys in ascending order
    payload["reason"] = beat.reason ? nlohmann::json(*beat.reason) : nlohmann::json(nullptr);
    payload["remainingMinutes"] = beat.remaining_minutes;
    payload["stop"] = beat.stop;
    return payload;
}

void emit_stopped(const shell::AppHandle& app, std::string reason) {
    app.emit("billing:stopped", nlohmann::json{{"reason", std::move(reason)}});
}

// Again keeps the loop beating. Stopped and Refused end it with the matching HeartbeatEnd.
enum class Beat { Again, Stopped, Refused };

// One heartbeat request and what follows from its outcome.
rt::Task<Beat> beat_once(const shell::AppHandle& app, const MeetingState& meeting,
                         const ServiceClient& service, const std::string& session_id,
                         std::uint64_t seconds) {
    nlohmann::json body = nlohmann::json::object();
    body["seconds"] = seconds;
    auto sending =
        post_json<HeartbeatResult>(service, "sessions/" + session_id + "/heartbeat", body);
    auto reply = co_await std::move(sending);
    if (!reply) {
        const ServiceError& error = reply.error();
        // An Api error is the service refusing the report: the windows are told its message and
        // the loop ends, but the meeting stays in the slot. Any other error, such as a failed
        // connection, is only logged and retried on the next tick, and its seconds are never
        // counted.
        if (const auto* refusal = error.get<ServiceError::Api>()) {
            logging::warn(kMeetingTarget, "billing: heartbeat refused",
                          logging::field("code", refusal->code));
            emit_stopped(app, refusal->message);
            co_return Beat::Refused;
        }
        logging::warn(kMeetingTarget, "billing: heartbeat failed; will retry",
                      logging::field("error", error.display()));
        co_return Beat::Again;
    }
    // Counted only while the beat's meeting is still the running one.
    meeting.session_id->read([&](const SessionSlot& slot) {
        if (slot == session_id) meeting.reported_seconds->fetch_add(seconds);
    });
    app.emit("billing:update", billing_update(*reply));
    if (!reply->stop) co_return Beat::Again;
    // A stop without a reason reports kDefaultStopReason. The meeting is cleared only while it is
    // still this session, so a late stop cannot remove a newer meeting.
    std::string reason = reply->reason.value_or(std::string(kDefaultStopReason));
    logging::warn(kMeetingTarget, "billing: server stopped the meeting",
                  logging::field("reason", reason));
    emit_stopped(app, reason);
    clear_meeting_if(meeting, session_id);
    co_return Beat::Stopped;
}

// Credential source bound to one client and one meeting state, which it copies into each task it
// starts.
class MeetingCredentialSource final : public SttCredentialSource {
  public:
    MeetingCredentialSource(ServiceClient service, MeetingState meeting)
        : service_(std::move(service)), meeting_(std::move(meeting)) {}

    rt::Task<util::Expected<std::string, GrantError>> fetch_stt_grant() override {
        return fetch(service_, meeting_);
    }
    rt::Task<void> wait_for_meeting() override { return wait(meeting_); }

  private:
    // Both take their handles by value: the task outlives the call, and may outlive the source.
    static rt::Task<util::Expected<std::string, GrantError>> fetch(ServiceClient service,
                                                                   MeetingState meeting);
    static rt::Task<void> wait(MeetingState meeting);

    ServiceClient service_;
    MeetingState meeting_;
};

rt::Task<util::Expected<std::string, GrantError>> MeetingCredentialSource::fetch(
    ServiceClient service, MeetingState meeting) {
    // The id is read once, and the grant below is asked for that session even if the slot changes
    // during the request.
    const SessionSlot session_id = meeting.session_id->get();
    if (!session_id) {
        co_return util::unexpected(
            GrantError{GrantError::Kind::NoMeeting, std::string(kNoMeetingRunning)});
    }
    const auto now = rt::Clock::now();
    auto cached = meeting.stt_credential->read(
        [&](const std::optional<SttCredential>& credential) -> std::optional<std::string> {
            // A cached credential is reused only while its expiry, already shortened by
            // kSttGrantMargin, lies ahead. The cache carries no session id because every install
            // and clear replaces it.
            if (credential && credential->expires_at > now) return credential->header_value;
            return std::nullopt;
        });
    if (cached) co_return std::move(*cached);

    auto asking = post_json<SttTokenResponse>(
        std::move(service), "sessions/" + *session_id + "/token", nlohmann::json::object());
    auto reply = co_await std::move(asking);
    if (!reply)
        co_return util::unexpected(GrantError{GrantError::Kind::Failed, reply.error().display()});
    // A fallback grant is still used. stt_credential_from_grant gives it the Token scheme instead
    // of Bearer.
    if (reply->stt.dev_fallback) logging::warn(kMeetingTarget, kDevFallbackWarning);
    SttCredential credential = stt_credential_from_grant(std::move(reply->stt));
    // The header is copied before the credential moves toward the slot, so the caller gets it even
    // when the slot keeps its own.
    std::string header = credential.header_value;
    // A late grant is stored while no meeting runs, never over a newer meeting's credential.
    meeting.session_id->read([&](const SessionSlot& slot) {
        if (!slot || slot == session_id) meeting.stt_credential->set(std::move(credential));
    });
    co_return header;
}

// The notification is taken before the slot is tested, so an install that lands between the test
// and the wait still wakes this task. The loop tests again after every wake.
rt::Task<void> MeetingCredentialSource::wait(MeetingState meeting) {
    for (;;) {
        auto notified = meeting.changed->notified();
        if (meeting_running(meeting)) co_return;
        co_await notified.wait();
    }
}

}  // namespace

std::shared_ptr<SttCredentialSource> make_stt_credential_source(ServiceClient service,
                                                                MeetingState meeting) {
    return std::make_shared<MeetingCredentialSource>(std::move(service), std::move(meeting));
}

rt::Task<HeartbeatEnd> heartbeat_loop(shell::AppHandle app, MeetingState meeting,
                                      std::shared_ptr<std::atomic<bool>> paused,
                                      ServiceClient service, std::string session_id,
                                      std::uint64_t period_seconds, MeetingTimings timings) {
    // Example: a 1000 ms second and a 30-second period give a 30 s tick. Tests shrink second to
    // run faster, and each beat still reports 30 seconds.
    const auto wall_period = timings.second * static_cast<std::int64_t>(period_seconds);
    rt::Interval interval(co_await rt::asio::this_coro::executor, wall_period,
                          rt::MissedTick::Burst);
    (void)co_await interval.tick();  // the first tick is immediate
    for (;;) {
        (void)co_await interval.tick();
        // Ended, stopped, or another meeting's.
        if (!holds(meeting, session_id)) co_return HeartbeatEnd::MeetingGone;
        // A paused beat still reaches the service with zero seconds, so the service can still
        // answer stop and report the remaining minutes.
        const std::uint64_t seconds = paused->load() ? 0 : period_seconds;
        auto beating = beat_once(app, meeting, service, session_id, seconds);
        switch (co_await std::move(beating)) {
            case Beat::Again:
                break;
            case Beat::Stopped:
                co_return HeartbeatEnd::Stopped;
            case Beat::Refused:
                co_return HeartbeatEnd::Refused;
        }
    }
}

}  // namespace service
