// How a `Results` message reads, the id it takes in the session's time, and how the interim
// results of a connection end.
#include "stt/results.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "logging.hpp"

namespace stt {
namespace {

logging::Field result_speaker(Speaker speaker) {
    return logging::field("speaker", speaker_log(speaker));
}

// Where a result lies against a finalize's point in the connection's audio: the one place
// where a time of the service meets one of ours, so never compared exactly.
enum class Side { Before, Across, After };

// Checks After first, so a result starting anywhere from kTolerance before the point onward counts
// as later audio, whatever its length; only a result that ends by kRunOn past the point is Before,
// and anything else spans it.
Side side_of(const ResultMessage& result, double point) {
    if (result.start >= point - InterimUnderWay::kTolerance) return Side::After;
    if (result.start + result.duration <= point + InterimUnderWay::kRunOn) return Side::Before;
    return Side::Across;
}

using Hundredths = SegmentTimeline::Hundredths;
constexpr Hundredths kLatestTime = std::numeric_limits<Hundredths>::max();

// `a + b` for b >= 0, the largest time where that would overflow.
Hundredths add_times(Hundredths a, Hundredths b) {
    // Compares before adding so the signed sum never overflows; the result sticks at kLatestTime
    // instead.
    return a > kLatestTime - b ? kLatestTime : a + b;
}

// A start time in whole hundredths, rounded as fixed formatting with two digits rounds it, so
// that an id reads as the service's time did ("me-1.50" for 1.504).
Hundredths hundredths_of(double seconds) {
    // A NaN start reads as 0; the clamp keeps the formatted text within the 32-character buffer.
    if (std::isnan(seconds)) return 0;
    seconds = std::clamp(seconds, -SegmentTimeline::kLongestStart, SegmentTimeline::kLongestStart);
    std::array<char, 32> fixed;  // "-10000000000000000.00" at most
    const auto formatted = std::to_chars(fixed.data(), fixed.data() + fixed.size(), seconds,
                                         std::chars_format::fixed, 2);
    std::array<char, 32> digits;
    // Dropping the dot turns the two-digit text into whole hundredths: 1.504 formats as "1.50",
    // becomes "150" and parses to 150; -0.5 gives "-050", which parses to -50.
    const auto end = std::remove_copy(fixed.data(), formatted.ptr, digits.data(), '.');
    Hundredths value = 0;
    std::from_chars(digits.data(), end, value);
    return value;
}

std::string format_id(Speaker speaker, Hundredths time) {
    // The magnitude is taken in unsigned arithmetic so that negating the smallest Hundredths
    // cannot overflow; -5 then writes a second '-' after the speaker's dash, then "0.05".
    const auto magnitude =
        time < 0 ? 0 - static_cast<std::uint64_t>(time) : static_cast<std::uint64_t>(time);
    const auto cents = magnitude % 100;
    std::string id(speaker_wire(speaker));
    id += '-';
    if (time < 0) id += '-';
    id += std::to_string(magnitude / 100);
    id += '.';
    id += static_cast<char>('0' + cents / 10);
    id += static_cast<char>('0' + cents % 10);
    return id;
}

}  // namespace

void SegmentTimeline::connected(std::chrono::steady_clock::time_point at) {
    // On the first connection no offset is set, so its ids carry the service's own times
    // unchanged.
    if (!first_connected_) {
        first_connected_ = at;
        return;
    }
    using Centiseconds = std::chrono::duration<Hundredths, std::centi>;
    // Each reconnection starts its ids at the time since the first connection, rounded up to
    // hundredths, and at least one past the latest id given out, so new ids always sort after the
    // old ones: with 12.00 given out and a reconnection 10.004 s in, the offset is max(1001, 1201)
    // = 1201, and a result at 0.50 reads 17.01.
    const auto since = std::chrono::ceil<Centiseconds>(at - *first_connected_).count();
    Hundredths offset = std::max<Hundredths>(since, 0);
    if (latest_) offset = std::max(offset, add_times(*latest_, 1));
    offset_ = offset;
}

std::string SegmentTimeline::segment_id(Speaker speaker, double start) {
    const Hundredths written = hundredths_of(start);
    // Once an offset exists, a negative start counts as 0 so that no id falls below the offset.
    const Hundredths at = offset_ ? add_times(*offset_, std::max<Hundredths>(written, 0)) : written;
    latest_ = latest_ ? std::max(*latest_, at) : at;
    return format_id(speaker, at);
}

InterimUnderWay::Followed InterimUnderWay::follow(ResultMessage message) {
    Followed out;
    auto& result = message.segment;
    // Anything wholly before the furthest settled point belongs to audio already finished and is
    // dropped.
    if (finalized_ && side_of(message, *finalized_) == Side::Before) {
        logging::debug(kLogTarget, "deepgram: result of finished audio dropped",
                       result_speaker(result.speaker), logging::field("id", result.id));
        return out;
    }
    // The service has answered for the finalised audio once it reports later audio; its last
    // answer settles, never withdraws, what it left under way.
    const bool later_audio = finalizing_ && side_of(message, *finalizing_) == Side::After;
    const bool leaves_interim = interim_ && interim_->id != result.id;
    // Settling here clears `interim_`, so the check below never withdraws a result that was just
    // kept as final.
    if (later_audio || (finalizing_ && message.from_finalize && leaves_interim)) {
        if (auto settled = settle()) out.segments.push_back(std::move(*settled));
        out.finalized = true;
    }
    const bool ended =
        interim_ && (interim_->id != result.id || (result.is_final && has_no_words(result)));
    if (ended) {
        logging::debug(kLogTarget, "deepgram: unfinished result withdrawn",
                       result_speaker(interim_->speaker), logging::field("id", interim_->id));
        out.segments.push_back(withdrawal(std::move(interim_->id), interim_->speaker));
        interim_.reset();
    }
    // A final result ends the interim; an empty interim result leaves the current one in place.
    if (result.is_final) {
        interim_.reset();
    } else if (!has_no_words(result)) {
        interim_ = result;
    }
    // Results with no words only close an interim; they are never forwarded.
    if (!has_no_words(result)) out.segments.push_back(std::move(result));
    // The finalize's own answer goes out before whatever it left under way is settled behind it.
    if (finalizing_ && message.from_finalize) {
        if (auto settled = settle()) out.segments.push_back(std::move(*settled));
        out.finalized = true;
    }
    return out;
}

std::optional<SttSegment> InterimUnderWay::finalize(double sent_seconds) {
    // A finalize still under way is settled first, moving its point into `finalized_` before the
    // new point replaces it.
    auto settled = finalizing_ ? settle() : std::nullopt;
    finalizing_ = sent_seconds;
    return settled;
}

InterimUnderWay::Followed InterimUnderWay::limit_passed() {
    Followed out;
    // With no finalize under way the result says not finalized, so the caller logs and releases
    // nothing.
    if (!finalizing_) return out;
    if (auto settled = settle()) out.segments.push_back(std::move(*settled));
    out.finalized = true;
    return out;
}

std::optional<SttSegment> InterimUnderWay::settle() {
    // `finalized_` only ever grows, so a later finalize cut at an earlier point never lets older
    // audio back in.
    if (finalizing_) finalized_ = std::max(finalized_.value_or(*finalizing_), *finalizing_);
    finalizing_.reset();
    auto settled = std::exchange(interim_, std::nullopt);
    if (!settled) return settled;
    settled->is_final = true;
    logging::debug(kLogTarget, "deepgram: unfinished results kept as final",
                   result_speaker(settled->speaker), logging::field("count", 1));
    return settled;
}

std::optional<SttSegment> read_result(std::string_view text, Speaker speaker) {
    // A fresh timeline has no offset, so the id is the service's start time as written.
    SegmentTimeline first_connection;
    return read_result(text, speaker, first_connection);
}

std::optional<SttSegment> read_result(std::string_view text, Speaker speaker,
                                      SegmentTimeline& timeline) {
    auto message = read_result_message(text, speaker, timeline);
    if (!message) return std::nullopt;
    return std::move(message->segment);
}

std::optional<ResultMessage> read_result_message(std::string_view text, Speaker speaker,
                                                 SegmentTimeline& timeline) {
    // Parsing with exceptions off yields a discarded value for bad JSON, which fails the object
    // check.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto type = json.find("type");
    if (type == json.end() || !type->is_string() || *type != "Results") return std::nullopt;
    const auto channel = json.find("channel");
    if (channel == json.end() || !channel->is_object()) return std::nullopt;
    const auto alternatives = channel->find("alternatives");
    if (alternatives == channel->end() || !alternatives->is_array() || alternatives->empty()) {
        return std::nullopt;
    }
    // Only the first alternative is read.
    const auto& first = alternatives->front();
    if (!first.is_object()) return std::nullopt;
    const auto transcript = first.find("transcript");
    if (transcript == first.end() || !transcript->is_string()) return std::nullopt;
    auto words = transcript->get<std::string>();
    // A missing or non-boolean flag counts as false, and a missing or non-numeric time counts as
    // 0.0.
    const auto flag = [&](const char* name) {
        const auto member = json.find(name);
        return member != json.end() && member->is_boolean() && member->get<bool>();
    };
    const auto seconds = [&](const char* name) {
        const auto member = json.find(name);
        return member != json.end() && member->is_number() ? member->get<double>() : 0.0;
    };
    const double start = seconds("start");
    // Taking the id advances the timeline's latest time for every message that gets this far,
    // words or not.
    SttSegment segment{timeline.segment_id(speaker, start), std::move(words), speaker,
                       flag("is_final")};
    return ResultMessage{std::move(segment), start, seconds("duration"), flag("from_finalize")};
}

}  // namespace stt
