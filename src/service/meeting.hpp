// The running meeting: its state, its one writer, the billing heartbeat and the speech-to-text
// credential that the live sessions fetch through `SttCredentialSource`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "service/client.hpp"
#include "service/records.hpp"
#include "shell/app.hpp"
#include "util/expected.hpp"
#include "util/guarded.hpp"

namespace service {

struct SttCredential {
    std::string header_value;  // "Bearer {}" or "Token {}"
    rt::Clock::time_point expires_at;
};

// Lock order where two nest: `session_id`, then `stt_credential`; nowhere else do two nest.
struct MeetingState {
    std::shared_ptr<util::SharedGuarded<std::optional<std::string>>> session_id;
    std::shared_ptr<std::atomic<std::uint64_t>> reported_seconds;
    std::shared_ptr<rt::Notify> changed;
    std::shared_ptr<util::SharedGuarded<std::optional<SttCredential>>> stt_credential;
    // Set from the end of a meeting's capture (⏹) until its summary is done and the meeting has
    // ended: nothing starts or resumes capture meanwhile.
    std::shared_ptr<std::atomic<bool>> ending;
    // The ends taken so far (see `take_meeting_end`): a start or resume still on its way when
    // this moves was overtaken by a ⏹.
    std::shared_ptr<std::atomic<std::uint64_t>> ends;
};

MeetingState make_meeting_state();

// Why no credential was handed out, told by kind so that callers never compare texts: no
// meeting runs (nothing to retry until one starts), or the grant could not be had (the service
// error's display text).
struct GrantError {
    enum class Kind { NoMeeting, Failed };
    Kind kind;
    std::string text;
};

// What the live speech-to-text sessions ask of the running meeting. Each task owns copies of
// the handles it uses; cancelling it abandons its request and changes no slot.
class SttCredentialSource {
  public:
    virtual ~SttCredentialSource() = default;
    // The Authorization header value for one connection.
    virtual rt::Task<util::Expected<std::string, GrantError>> fetch_stt_grant() = 0;
    virtual rt::Task<void> wait_for_meeting() = 0;
};

std::shared_ptr<SttCredentialSource> make_stt_credential_source(ServiceClient, MeetingState);

// Usable until 10 s before the grant runs out; a lifetime past the clock's range saturates.
SttCredential stt_credential_from_grant(SttGrant, rt::Clock::time_point now = rt::Clock::now());

inline constexpr std::string_view kNoMeetingRunning = "no meeting is running";
inline constexpr std::string_view kMeetingStillEnding =
    "The meeting is still ending — press ▶ again once its summary is done.";
inline constexpr std::chrono::seconds kSttGrantMargin{10};

// Installs (an id) or clears (nothing) the running meeting, whatever it held: `reported_seconds`
// back to 0, the id, the credential from `grant`; an install wakes the waiters of `changed`.
void set_meeting(const MeetingState& meeting, std::optional<std::string> id,
                 std::optional<SttGrant> grant);

// Installs `id` only while no meeting runs (tested and written under one write lock); false,
// and nothing changed, when another meeting is installed.
[[nodiscard]] bool install_meeting(const MeetingState& meeting, std::string id,
                                   std::optional<SttGrant> grant);

// Clears the meeting only while it is `id`; false, and nothing changed, otherwise.
bool clear_meeting_if(const MeetingState& meeting, const std::string& id);

struct TakenMeeting {
    std::string id;
    std::uint64_t reported_seconds = 0;  // read before the meeting was cleared
};
// Copies and clears the running meeting under one write lock; nothing when none runs.
std::optional<TakenMeeting> take_meeting(const MeetingState& meeting);

bool meeting_running(const MeetingState& meeting);

// Marks the meeting as ending and counts the end; false, and nothing changed, while another end
// is under way. `release_meeting_end` clears the mark once that end is done.
[[nodiscard]] bool take_meeting_end(const MeetingState& meeting);
void release_meeting_end(const MeetingState& meeting);

// What a start or resume of the capture saw of the meeting's ends as it began. The last press
// wins: a ⏹ taken after it began overtakes it, and it undoes what it did.
class EndWatch {
  public:
    // Nothing while a meeting is ending: the capture neither starts nor resumes then.
    static std::optional<EndWatch> begin(const MeetingState& meeting);
    [[nodiscard]] bool overtaken() const;

  private:
    EndWatch(MeetingState meeting, std::uint64_t ends)
        : meeting_(std::move(meeting)), ends_(ends) {}
    MeetingState meeting_;
    std::uint64_t ends_;
};

inline constexpr std::uint64_t kHeartbeatMinSeconds = 5;
inline constexpr std::uint64_t kHeartbeatMaxSeconds = 120;
inline constexpr std::string_view kDefaultStopReason = "limit reached";

// `second` scales the wall clock of the heartbeat in tests; beats still report whole periods.
struct MeetingTimings {
    std::chrono::milliseconds second{1000};
};

// The service's period kept within 5 to 120.
std::uint64_t heartbeat_period_seconds(std::uint64_t asked);

// How a meeting's heartbeat ended: the meeting was no longer the running one, the service
// stopped it (and it was forgotten here), or the service refused a report.
enum class HeartbeatEnd { MeetingGone, Stopped, Refused };

// One meeting's heartbeat: beats every `period_seconds` while `session_id` is the running
// meeting, and ends by itself (stop, refusal, or another meeting in the slot).
rt::Task<HeartbeatEnd> heartbeat_loop(shell::AppHandle app, MeetingState meeting,
                                      std::shared_ptr<std::atomic<bool>> paused,
                                      ServiceClient service, std::string session_id,
                                      std::uint64_t period_seconds, MeetingTimings timings = {});

}  // namespace service
