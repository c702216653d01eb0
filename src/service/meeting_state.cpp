// The running meeting's slots and their writers. No service call here: the concurrency tests
// build this file alone.
#include <algorithm>

#include "service/meeting.hpp"

namespace service {
namespace {

using SessionSlot = std::optional<std::string>;

std::optional<SttCredential> credential_of(std::optional<SttGrant> grant) {
    if (!grant) return std::nullopt;
    return stt_credential_from_grant(std::move(*grant));
}

// Runs under the write lock of `session_id`: the credential's lock nests inside it.
void replace_meeting(const MeetingState& meeting, SessionSlot& slot, SessionSlot id,
                     std::optional<SttCredential> credential) {
    meeting.reported_seconds->store(0);
    slot = std::move(id);
    meeting.stt_credential->set(std::move(credential));
}

}  // namespace

MeetingState make_meeting_state() {
    return {std::make_shared<util::SharedGuarded<std::optional<std::string>>>(),
            std::make_shared<std::atomic<std::uint64_t>>(0),
            std::make_shared<rt::Notify>(),
            std::make_shared<util::SharedGuarded<std::optional<SttCredential>>>(),
            std::make_shared<std::atomic<bool>>(false),
            std::make_shared<std::atomic<std::uint64_t>>(0)};
}

SttCredential stt_credential_from_grant(SttGrant grant, rt::Clock::time_point now) {
    const char* scheme = grant.dev_fallback ? "Token " : "Bearer ";
    const std::uint64_t margin = static_cast<std::uint64_t>(kSttGrantMargin.count());
    const std::uint64_t lifetime = grant.expires_in > margin ? grant.expires_in - margin : 0;
    // Saturate in whole seconds before converting, so nothing overflows on the way.
    using Seconds = std::chrono::duration<std::uint64_t>;
    const auto room = std::chrono::duration_cast<Seconds>(rt::Clock::time_point::max() - now);
    const auto expires_at =
        lifetime >= room.count()
            ? rt::Clock::time_point::max()
            : now + std::chrono::duration_cast<rt::Clock::duration>(Seconds(lifetime));
    return {scheme + std::move(grant.access_token), expires_at};
}

void set_meeting(const MeetingState& meeting, std::optional<std::string> id,
                 std::optional<SttGrant> grant) {
    const bool installs = id.has_value();
    auto credential = credential_of(std::move(grant));
    meeting.session_id->write([&](SessionSlot& slot) {
        replace_meeting(meeting, slot, std::move(id), std::move(credential));
    });
    if (installs) meeting.changed->notify_waiters();
}

bool install_meeting(const MeetingState& meeting, std::string id, std::optional<SttGrant> grant) {
    auto credential = credential_of(std::move(grant));
    const bool installed = meeting.session_id->write([&](SessionSlot& slot) {
        if (slot) return false;
        replace_meeting(meeting, slot, std::move(id), std::move(credential));
        return true;
    });
    if (installed) meeting.changed->notify_waiters();
    return installed;
}

bool clear_meeting_if(const MeetingState& meeting, const std::string& id) {
    return meeting.session_id->write([&](SessionSlot& slot) {
        if (slot != id) return false;
        replace_meeting(meeting, slot, std::nullopt, std::nullopt);
        return true;
    });
}

std::optional<TakenMeeting> take_meeting(const MeetingState& meeting) {
    return meeting.session_id->write([&](SessionSlot& slot) -> std::optional<TakenMeeting> {
        if (!slot) return std::nullopt;
        TakenMeeting taken{*slot, meeting.reported_seconds->load()};
        replace_meeting(meeting, slot, std::nullopt, std::nullopt);
        return taken;
    });
}

bool meeting_running(const MeetingState& meeting) {
    return meeting.session_id->read([](const SessionSlot& slot) { return slot.has_value(); });
}

// The mark goes up before the count, and a watch reads the count before the mark: a watch that
// saw no mark either counted that end already (and sees it as ending) or sees the count move.
bool take_meeting_end(const MeetingState& meeting) {
    if (meeting.ending->exchange(true)) return false;
    meeting.ends->fetch_add(1);
    return true;
}

void release_meeting_end(const MeetingState& meeting) {
    meeting.ending->store(false);
}

std::optional<EndWatch> EndWatch::begin(const MeetingState& meeting) {
    const auto ends = meeting.ends->load();
    if (meeting.ending->load()) return std::nullopt;
    return EndWatch(meeting, ends);
}

bool EndWatch::overtaken() const {
    return meeting_.ends->load() != ends_;
}

std::uint64_t heartbeat_period_seconds(std::uint64_t asked) {
    return std::clamp(asked, kHeartbeatMinSeconds, kHeartbeatMaxSeconds);
}

}  // namespace service
