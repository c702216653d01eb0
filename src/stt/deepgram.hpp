// Live speech-to-text sessions as the pipeline sees them.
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
#include "util/guarded.hpp"

namespace service {
class SttCredentialSource;
}
namespace net {
class Resolver;
}

namespace stt {

enum class Speaker : std::uint8_t { Them = 0, Me = 1 };

inline std::string_view speaker_wire(Speaker speaker) {
    return speaker == Speaker::Them ? "them" : "me";
}
inline std::string_view speaker_log(Speaker speaker) {
    return speaker == Speaker::Them ? "Them" : "Me";
}

// One transcription result; the interim results and the final one of an utterance share the
// id: the speaker's wire text, "-", the start time with two decimals (see `SegmentTimeline`).
// The text is never empty but in a withdrawal: a final with no text ends the interim results of
// its id without a line, because the service found no words in them or moved on past them.
struct SttSegment {
    std::string id;
    std::string text;
    Speaker speaker = Speaker::Them;
    bool is_final = false;
};

inline SttSegment withdrawal(std::string id, Speaker speaker) {
    return SttSegment{std::move(id), std::string(), speaker, true};
}
// A result with no words: read from the service, it only ends an interim; on the segment queue
// it is a withdrawal.
inline bool has_no_words(const SttSegment& segment) {
    return segment.text.empty();
}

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
    // once when the session is not streaming, since it then holds nothing.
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

// Where a session's results sit in time, in whole hundredths of a second (an id's last digit).
// Every connection counts its result start times from 0, so a later connection's first results
// would take the ids of the first connection's first utterances and replace them. The first
// connection's times are written as they come; each later connection's are moved to the time
// since the first connection began, and always past every time written before: an id names one
// utterance of the session, and ids follow the order of speech.
class SegmentTimeline {
  public:
    using Hundredths = std::int64_t;
    // A start beyond this many seconds either way (or infinite) is taken as this bound, one that
    // is not a number as 0. Times add up to at most the largest `Hundredths`, where they stay.
    static constexpr double kLongestStart = 1e16;

    // A connection of the session is streaming from `at` on.
    void connected(std::chrono::steady_clock::time_point at);
    // The id of a result of the current connection that starts `start` seconds into it.
    std::string segment_id(Speaker speaker, double start);

  private:
    std::optional<std::chrono::steady_clock::time_point> first_connected_;
    std::optional<Hundredths> offset_;  // added on a later connection; none on the first
    std::optional<Hundredths> latest_;  // the latest time written so far
};

// The results of one connection in the order the service sends them, with the interim under
// way. An interim ends in one of three ways: its final replaces it; the service ends it without
// one (a final of its id with no words, or a result of another start: one connection carries
// one speaker, in order) and it is withdrawn; or it is settled as final, the words shown being
// the words said, when its connection ends or a finalize ends its stretch of audio.
// A finalize (the meeting paused or ended) covers the audio sent before it. It is complete at
// the service's answer to it, at a result of later audio, or at its time limit or the
// connection's end (`settle`); from then on a result of the audio it covered is late: the
// stretch it belonged to is over, and it is dropped.
class InterimUnderWay {
  public:
    struct Followed {
        std::vector<SttSegment> segments;  // for the consumer, in order
        bool finalized = false;            // the finalize under way is complete
    };

    // Follows one result, with or without words, that starts `start` seconds into the
    // connection's audio; `from_finalize` marks the service's last answer to a finalize.
    Followed follow(SttSegment result, double start, bool from_finalize);
    // A finalize went out after `sent_seconds` of the connection's audio. One still under way
    // is completed first, what it left under way settled and yielded: a stretch cut short right
    // after another leaves no time to wait for both.
    std::optional<SttSegment> finalize(double sent_seconds);
    bool finalizing() const { return finalizing_.has_value(); }
    // The interim under way as final; completes a finalize under way. Nothing is under way
    // afterwards.
    std::optional<SttSegment> settle();

  private:
    std::optional<SttSegment> interim_;  // with its latest text
    std::optional<double> finalizing_;   // the audio the finalize under way covers
    std::optional<double> finalized_;    // the audio the completed finalizes covered
};

// One `Results` message: the segment it reads as, where it starts in the connection's audio,
// and whether it is the service's last answer to a finalize.
struct ResultMessage {
    SttSegment segment;
    double start = 0;
    bool from_finalize = false;
};
std::optional<ResultMessage> read_result_message(std::string_view text, Speaker speaker,
                                                 SegmentTimeline& timeline);

// One text frame read as a result of `speaker`'s session; nothing when it is no `Results`
// message with a transcript. A transcript with no words is read too, as empty text: it may end
// an interim (see `InterimUnderWay`), but it is never passed on. Without a timeline the id is
// that of a first connection: "them-3.50".
std::optional<SttSegment> read_result(std::string_view text, Speaker speaker);
std::optional<SttSegment> read_result(std::string_view text, Speaker speaker,
                                      SegmentTimeline& timeline);

// Spawns the session task on the current runtime and returns its handle. `language` is the
// shared configured language, read once per connection attempt.
std::unique_ptr<SttSink> start_stt_session(
    std::shared_ptr<service::SttCredentialSource> source,
    std::shared_ptr<util::SharedGuarded<std::string>> language, Speaker speaker,
    rt::Sender<SttOutput> segments, rt::Sender<bool> connected, SessionOptions options = {});

}  // namespace stt
