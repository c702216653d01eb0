// Recent remote speech, against which microphone segments are checked for echo: the other
// side's voice leaking from the speakers into the microphone.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/distance.hpp"

namespace transcript {

using EchoClock = std::chrono::steady_clock;

struct EchoEntry {
    EchoClock::time_point at;
    std::string normalized;  // the echo key: normalize_text of the segment text, never empty
};

// A microphone final that was kept: remote speech that reaches the consumer right after it may
// still show that it was echo.
struct KeptMicLine {
    EchoClock::time_point at;
    std::string normalized;  // the echo key, never empty
    std::string id;          // the segment's
    std::string text;        // as received
};

struct EchoWindow {
    std::deque<EchoEntry> recent;      // remote finals, oldest first
    std::optional<EchoEntry> held;     // the latest remote interim
    std::deque<KeptMicLine> kept_mic;  // microphone finals kept, oldest first
};

// A fraction num / den, compared in integers so that the boundary is exact.
struct Ratio {
    std::size_t num;
    std::size_t den;
};

// An entry exactly this old is still young.
inline constexpr std::chrono::seconds kEchoAgeLimit{8};
// A kept microphone final is echo of remote speech that arrives at most this long after it (the
// two channels' results of one sound arrive within moments of each other); later remote speech
// that repeats it is the other side's reply.
inline constexpr std::chrono::milliseconds kLateEchoLimit{500};
inline constexpr std::size_t kEchoWindowSize = 24;
// Similar when 1 - d / m >= 17 / 20, that is 20 d <= 3 m.
inline constexpr Ratio kSimilarityThreshold{17, 20};
inline constexpr std::size_t kContainmentMinWords = 2;
inline constexpr std::size_t kCommonRunMinWords = 5;
inline constexpr Ratio kCommonRunShare{3, 5};

// The echo key of a text: letters and digits (Alphabetic, Nd, Nl, No) kept, ASCII capitals
// lowered, every other character a word break; words joined by single spaces.
std::string normalize_text(std::string_view text);

// Removes aged entries from the front of `recent`, stopping at the first young one, then an
// aged `held`.
void prune_echo_window(EchoWindow& window, EchoClock::time_point now);

// Buffers reused across comparisons, so that comparing an entry allocates nothing once warm.
struct EchoScratch {
    text::DistanceScratch distance;  // `a` holds the microphone key's scalars during a check
    std::vector<std::string_view> mic_words;
    std::vector<std::string_view> remote_words;
    std::vector<std::size_t> run_row;
    std::string padded_mic_key;
};

// Whether the microphone key (with its words and its padded form " key ") repeats the remote
// key: by similarity, by whole-word containment, or by a long common run of words. Both keys
// are non-empty.
bool is_echo(std::string_view mic_key, std::span<const std::string_view> mic_words,
             std::string_view padded_mic_key, std::string_view remote_key, EchoScratch& scratch);
bool is_echo(std::string_view mic_key, std::span<const std::string_view> mic_words,
             std::string_view padded_mic_key, std::string_view remote_key);

// The whole check of a microphone text: prunes the window, then compares the text's key with
// every entry, oldest first, `held` last. A text with an empty key is never an echo.
bool is_mic_echo(EchoWindow& window, std::string_view text, EchoClock::time_point now,
                 EchoScratch& scratch);

// Records a remote segment: a final joins `recent` (after a prune, dropping the oldest at the
// size limit), an interim replaces `held` without pruning. An empty key changes nothing.
void update_echo_window(EchoWindow& window, std::string_view text, bool is_final,
                        EchoClock::time_point now);

// Records a microphone final that was kept, for `take_late_echoes`: it joins `kept_mic` after
// those older than the late echo limit left, dropping the oldest at the size limit. An empty key
// changes nothing.
void remember_mic_line(EchoWindow& window, std::string_view text, std::string id,
                       EchoClock::time_point now);

// The first instant at which a microphone final kept at `kept_at` is past the late echo limit:
// from then on no remote text takes it back.
inline EchoClock::time_point late_echo_deadline(EchoClock::time_point kept_at) {
    return kept_at + kLateEchoLimit + EchoClock::duration(1);
}

// The kept microphone finals, no older than the late echo limit, that repeat the remote text by
// the rules of `is_echo`, as if the remote text had come first; they leave `kept_mic`. A remote
// text with an empty key matches nothing.
std::vector<KeptMicLine> take_late_echoes(EchoWindow& window, std::string_view remote_text,
                                          EchoClock::time_point now, EchoScratch& scratch);

// The words of a key, split at single spaces.
void split_words(std::string_view key, std::vector<std::string_view>& words);

}  // namespace transcript
