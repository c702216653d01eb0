// A live speech-to-text session as the pipeline sees it: the sink and its handle, the commands,
// the timings and the start. What a result reads as and how it is followed: `stt/results.hpp`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "stt/results.hpp"
#include "util/guarded.hpp"

namespace service {
class SttCredentialSource;
}
namespace net {
class Resolver;
}

namespace stt {

// Put on the segment queue behind every result of a stretch of finalised audio: the consumer
// answers `reached` when it gets there, so that whoever waits knows every word of that audio is
// in the transcript.
struct FinalizeMark {
    rt::OneshotSender<bool> reached;
};

// What the sessions hand the transcript consumer, in order.
using SttOutput = std::variant<SttSegment, FinalizeMark>;

// One live session: none of the operations waits or reports a failure.
class SttSink {
  public:
    virtual ~SttSink() = default;
    virtual void send_audio(std::vector<std::uint8_t> pcm) = 0;
    virtual void close() = 0;
    virtual void reconnect() = 0;
    // Ends the stretch of audio sent so far (the meeting paused or ended): the service is asked
    // to finish the words it holds at once, what is still under way when it has, or after the
    // session's finalize limit, is settled as final, and a later result of that audio is
    // dropped. `mark`, when given, goes on the segment queue behind that stretch's results; at
    // once when the session holds nothing: it is not streaming, or it sent no audio since a
    // finalize that is complete.
    virtual void finalize(std::optional<FinalizeMark> mark) = 0;
};

// Element 0 is the `Them` session, element 1 the `Me` session.
struct SttSinks {
    std::unique_ptr<SttSink> them;
    std::unique_ptr<SttSink> me;

    SttSink& operator[](Speaker speaker) const { return speaker == Speaker::Them ? *them : *me; }
};

// One message to a session.
struct SttCommand {
    enum class Kind { Audio, Close, Reconnect, Finalize };
    Kind kind;
    std::vector<std::uint8_t> audio;   // Audio only
    std::optional<FinalizeMark> mark;  // Finalize only, when somebody waits for it
};

// How one connection attempt ended.
struct ConnectionEnd {
    enum class Kind { NoCredential, Failed, Ended, LanguageChange, ClosedByRequest };
    Kind kind;
    std::string error;  // NoCredential: the source's text; Failed: the failure (never shown)
};

// The five waits of a session and the gap between failing credential fetches. Scaling them
// scales the waits only: the backoff count in the log reads 1000 ... 30000 ms at any scale.
struct SessionTimings {
    std::chrono::milliseconds meeting_wait{10'000};      // longest wait for a meeting
    std::chrono::milliseconds keep_alive_period{5'000};  // the ticker's period
    std::chrono::milliseconds keep_alive_after{5'000};   // silence before a KeepAlive
    std::chrono::milliseconds first_backoff{1'000};      // the wait for a count of 1000
    std::chrono::milliseconds max_backoff{30'000};       // the wait for a count of 30000
    std::chrono::milliseconds min_fetch_gap{1'000};      // after a failing fetch, see below
    std::chrono::milliseconds finalize_limit{1'000};     // the longest wait for a Finalize
};

// `VANTREL_STT_URL` read once, else the hosted endpoint.
const std::string& default_endpoint();

struct SessionOptions {
    std::string endpoint = default_endpoint();
    SessionTimings timings;
    std::shared_ptr<const net::Resolver> resolver;  // nothing: the system's
};

// A ring of the session's doorbell: something for its streaming loop to look at.
struct Ring {};

// The session handle: every operation queues a command; audio only while connected. Each
// command, and the end of the queue when the handle goes, also rings the session's doorbell.
class SttSessionHandle final : public SttSink {
  public:
    SttSessionHandle(rt::Sender<SttCommand> commands, rt::Sender<Ring> doorbell,
                     std::shared_ptr<std::atomic<bool>> streaming, rt::Sender<SttOutput> segments)
        : doorbell_(std::move(doorbell)),
          commands_(std::move(commands)),
          streaming_(std::move(streaming)),
          segments_(std::move(segments)) {}
    ~SttSessionHandle() override;
    SttSessionHandle(const SttSessionHandle&) = delete;
    SttSessionHandle& operator=(const SttSessionHandle&) = delete;

    void send_audio(std::vector<std::uint8_t> pcm) override;
    void close() override;
    void reconnect() override;
    void finalize(std::optional<FinalizeMark> mark) override;

  private:
    void queue(SttCommand command);

    rt::Sender<Ring> doorbell_;
    rt::Sender<SttCommand> commands_;
    std::shared_ptr<std::atomic<bool>> streaming_;  // written by the session task only
    rt::Sender<SttOutput> segments_;                // for the mark of a session not streaming
};

// The address of one connection: `endpoint` without its query, the fixed parameters, and the
// language trimmed of white space ("en" when that leaves nothing), not percent-encoded.
std::string listen_url(std::string_view endpoint, std::string_view language);

// Spawns the session task on the current runtime and returns its handle. `language` is the
// shared configured language, read once per connection attempt.
std::unique_ptr<SttSink> start_stt_session(
    std::shared_ptr<service::SttCredentialSource> source,
    std::shared_ptr<util::SharedGuarded<std::string>> language, Speaker speaker,
    rt::Sender<SttOutput> segments, rt::Sender<bool> connected, SessionOptions options = {});

}  // namespace stt
