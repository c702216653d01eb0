// The rules a speech-to-text result follows: how a `Results` message reads, the id it takes
// in the session's time, and how the interim results of a connection end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stt {

// The session's log lines, those about its results included.
inline constexpr std::string_view kLogTarget = "nevlo_rivivud_lib::stt::deepgram";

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

// One `Results` message: the segment it reads as, the stretch of the connection's audio it
// covers (seconds from `start`, `duration` long, as the service writes them: in single
// precision, a sample or so off), and whether it is the service's last answer to a finalize.
struct ResultMessage {
    SttSegment segment;
    double start = 0;
    double duration = 0;
    bool from_finalize = false;
};
std::optional<ResultMessage> read_result_message(std::string_view text, Speaker speaker,
                                                 SegmentTimeline& timeline);

// The results of one connection in the order the service sends them, with the interim under
// way. An interim ends in one of three ways: its final replaces it; the service ends it without
// one (a final of its id with no words, or a result of another start: one connection carries
// one speaker, in order) and it is withdrawn; or it is settled as final, the words shown being
// the words said, when its connection ends or a finalize ends its stretch of audio.
// A finalize (the meeting paused or ended) cuts the connection's audio at the point sent before
// it. It is complete at the service's answer to it, at a result of later audio, at its time
// limit (`limit_passed`) or at the connection's end (`settle`); from then on a result that lies
// wholly before the point is late: the stretch it belonged to is over, and it is dropped.
//
// Against a point, a result is later audio when it starts at the point or after (within
// `kTolerance`: the service's times only come near ours); one that starts before it lies in the
// finished stretch unless it runs on past the point by more than `kRunOn`. One that does holds
// words said after the point: it is never dropped and is followed as any other, but it does not
// complete a finalize, since the service did not cut its audio there.
class InterimUnderWay {
  public:
    struct Followed {
        std::vector<SttSegment> segments;  // for the consumer, in order
        bool finalized = false;            // the finalize under way is complete
    };

    // One 20 ms audio frame: far above the service's rounding of a time to a sample
    // (0.0000625 s) and the error of single precision over a connection many hours long, far
    // below the length of any word.
    static constexpr double kTolerance = 0.02;
    // How far past a point a result of the finished stretch may run: a service that did not cut
    // its audio there closes the utterance it held only once it hears the silence after it, and
    // the frames on their way when the capture stopped go out behind the Finalize. A result that
    // holds a word said after the point runs further, or a later one of its start does.
    static constexpr double kRunOn = 0.5;

    // Follows one result, with or without words.
    Followed follow(ResultMessage result);
    // A finalize went out after `sent_seconds` of the connection's audio. One still under way
    // is completed first, what it left under way settled and yielded: a stretch cut short right
    // after another leaves no time to wait for both.
    std::optional<SttSegment> finalize(double sent_seconds);
    bool finalizing() const { return finalizing_.has_value(); }
    bool holds_interim() const { return interim_.has_value(); }
    // The time limit of the finalize under way passed: what is under way is settled and the
    // finalize complete. With none under way (answered already) the limit changes nothing: an
    // interim of later audio stays under way.
    Followed limit_passed();
    // The connection's end: the interim under way as final; completes a finalize under way.
    // Nothing is under way afterwards.
    std::optional<SttSegment> settle();

  private:
    std::optional<SttSegment> interim_;  // with its latest text
    std::optional<double> finalizing_;   // the point of the finalize under way
    std::optional<double> finalized_;    // the latest point of the completed finalizes
};

// One text frame read as a result of `speaker`'s session; nothing when it is no `Results`
// message with a transcript. A transcript with no words is read too, as empty text: it may end
// an interim (see `InterimUnderWay`), but it is never passed on. Without a timeline the id is
// that of a first connection: "them-3.50".
std::optional<SttSegment> read_result(std::string_view text, Speaker speaker);
std::optional<SttSegment> read_result(std::string_view text, Speaker speaker,
                                      SegmentTimeline& timeline);

}  // namespace stt
