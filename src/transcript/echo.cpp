/*
 * Decides whether a microphone line echoes a recent remote line. Both sides are reduced by
 * `normalize_text` to keys of letters and digits separated by single spaces; `update_echo_window`
 * records remote finals in `recent` and the latest interim in `held`, and `is_mic_echo` compares a
 * microphone key with each. A pair matches on edit-distance similarity, on whole-word containment,
 * or on a long enough shared run of words. Lines kept by `remember_mic_line` can later be matched
 * against a remote line and handed back by `take_late_echoes`.
 */
#include "transcript/echo.hpp"

#include <unicode/utf8.h>

#include <algorithm>

#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace transcript {
namespace {

// In ASCII the letters and digits are exactly A-Z, a-z and 0-9: no property lookup needed.
bool is_key_character(UChar32 c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    return text::is_letter_or_digit(static_cast<char32_t>(c));
}

template <class Entry>
bool is_aged(const Entry& entry, EchoClock::time_point now,
             EchoClock::duration limit = kEchoAgeLimit) {
    // An entry is aged only once strictly more than `limit` has passed since it was recorded.
    return now - entry.at > limit;
}

void prune_kept_mic(EchoWindow& window, EchoClock::time_point now) {
    // Stops at the first entry that is not aged, relying on entries being appended oldest first.
    while (!window.kept_mic.empty() && is_aged(window.kept_mic.front(), now, kLateEchoLimit)) {
        window.kept_mic.pop_front();
    }
}

// Takes `key` as the microphone side of the comparisons that follow: its words, its padded form
// and its scalars go into the scratch.
void load_mic_key(std::string_view key, EchoScratch& scratch) {
    split_words(key, scratch.mic_words);
    // The padded key lets `contains_padded` match only at word boundaries: " cat " is not found
    // inside "concat".
    scratch.padded_mic_key.assign(1, ' ');
    scratch.padded_mic_key.append(key).push_back(' ');
    // Its scalars go into `distance.a`, the microphone side that later comparisons read;
    // `is_similar` fills only `distance.b`, so they outlast every comparison.
    auto& scalars = scratch.distance.a;
    scalars.clear();
    text::append_scalars(key, scalars);
}

// Whether " " + remote + " " contains `padded_mic` (" " + mic + " "), without building it.
bool contains_padded(std::string_view remote, std::string_view padded_mic) {
    // The four cases stand in for the padded remote key: equal keys, the padded key inside, at its
    // start or at its end; mic "the cat" and remote "the cat sat" match by `starts_with("the cat
    // ")`.
    const auto mic = padded_mic.substr(1, padded_mic.size() - 2);
    return remote == mic || remote.find(padded_mic) != std::string_view::npos ||
           remote.starts_with(padded_mic.substr(1)) ||
           remote.ends_with(padded_mic.substr(0, padded_mic.size() - 1));
}

// 1 - d / m >= threshold, with d the edit distance and m the larger scalar count.
bool is_similar(std::u32string_view mic_scalars, std::string_view remote_key,
                EchoScratch& scratch) {
    // Remote keys come from `normalize_text`, which keeps only well-formed characters, so counting
    // lead bytes counts their scalars.
    const std::size_t remote_count = text::count_scalars(remote_key);
    const std::size_t m = std::max(mic_scalars.size(), remote_count);
    const std::size_t gap =
        std::max(mic_scalars.size(), remote_count) - std::min(mic_scalars.size(), remote_count);
    // `den * d <= (den - num) * m` is 1 - d / m >= num / den kept in integers: with 4/5 and m =
    // 10, 5d <= 10, so d <= 2.
    const auto allowed_distance = [&](std::size_t d) {
        return kSimilarityThreshold.den * d <=
               (kSimilarityThreshold.den - kSimilarityThreshold.num) * m;
    };
    if (!allowed_distance(gap)) return false;  // the distance is at least the length gap
    // The largest allowed distance, rounded down; `levenshtein` stops early once the distance must
    // exceed it.
    const std::size_t limit =
        (kSimilarityThreshold.den - kSimilarityThreshold.num) * m / kSimilarityThreshold.den;
    scratch.distance.b.clear();
    text::append_scalars(remote_key, scratch.distance.b);
    return text::levenshtein(mic_scalars, scratch.distance.b, limit, scratch.distance.row) <= limit;
}

// The longest run of consecutive words found in both lists is long enough and covers enough of
// the microphone words.
bool has_common_run(std::span<const std::string_view> mic_words, std::string_view remote_key,
                    EchoScratch& scratch) {
    const std::size_t w = mic_words.size();
    // A run holds with at least `kCommonRunMinWords` words that make up at least the share num /
    // den of the microphone's w words.
    const auto run_holds = [&](std::size_t run) {
        return run >= kCommonRunMinWords && kCommonRunShare.den * run >= kCommonRunShare.num * w;
    };
    if (!run_holds(w)) return false;  // no run is longer than the microphone's words
    auto& remote = scratch.remote_words;
    split_words(remote_key, remote);
    // No common run is longer than the remote word count either, so a short remote key ends the
    // test before the table is built.
    if (!run_holds(std::min(w, remote.size()))) return false;
    // row[j]: length of the common run ending at the current microphone word and remote[j - 1].
    auto& row = scratch.run_row;
    row.assign(remote.size() + 1, 0);
    std::size_t longest = 0;
    for (const auto& word : mic_words) {
        // j runs downward so that row[j - 1] still holds the previous microphone word's value when
        // row[j] is written; mic "a b c" against "x a b c" gives 3.
        for (std::size_t j = remote.size(); j > 0; --j) {
            row[j] = word == remote[j - 1] ? row[j - 1] + 1 : 0;
            longest = std::max(longest, row[j]);
        }
    }
    return run_holds(longest);
}

bool compare(std::u32string_view mic_scalars, std::span<const std::string_view> mic_words,
             std::string_view padded_mic_key, std::string_view remote_key, EchoScratch& scratch) {
    if (is_similar(mic_scalars, remote_key, scratch)) return true;
    // Containment counts only for microphone lines of at least `kContainmentMinWords` words.
    if (mic_words.size() >= kContainmentMinWords && contains_padded(remote_key, padded_mic_key)) {
        return true;
    }
    return has_common_run(mic_words, remote_key, scratch);
}

}  // namespace

std::string normalize_text(std::string_view text) {
    std::string key;
    key.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    bool pending_space = false;
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // Ill-formed bytes and characters that are not letters or digits separate words; a space
        // is due only after text, so "  Hello, World!" gives "hello world" with no leading or
        // trailing space.
        if (c < 0 || !is_key_character(c)) {
            pending_space = !key.empty();
            continue;
        }
        if (pending_space) key.push_back(' ');
        pending_space = false;
        // Only ASCII capitals are lowered; any other character is copied as its original bytes.
        if (c >= 'A' && c <= 'Z') {
            key.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            key.append(
                text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return key;
}

void prune_echo_window(EchoWindow& window, EchoClock::time_point now) {
    while (!window.recent.empty() && is_aged(window.recent.front(), now)) {
        window.recent.pop_front();
    }
    if (window.held && is_aged(*window.held, now)) window.held.reset();
}

void split_words(std::string_view key, std::vector<std::string_view>& words) {
    words.clear();
    std::size_t start = 0;
    // `start <= key.size()` with `end + 1` lets the last word through; empty pieces between
    // repeated spaces are skipped.
    while (start <= key.size()) {
        const auto end = std::min(key.find(' ', start), key.size());
        if (end > start) words.push_back(key.substr(start, end - start));
        start = end + 1;
    }
}

bool is_echo(std::string_view mic_key, std::span<const std::string_view> mic_words,
             std::string_view padded_mic_key, std::string_view remote_key, EchoScratch& scratch) {
    // Fills `distance.a` from `mic_key`, so the words and padded key passed with it must come from
    // the same key.
    auto& scalars = scratch.distance.a;
    scalars.clear();
    text::append_scalars(mic_key, scalars);
    return compare(scalars, mic_words, padded_mic_key, remote_key, scratch);
}

bool is_echo(std::string_view mic_key, std::span<const std::string_view> mic_words,
             std::string_view padded_mic_key, std::string_view remote_key) {
    EchoScratch scratch;
    return is_echo(mic_key, mic_words, padded_mic_key, remote_key, scratch);
}

bool is_mic_echo(EchoWindow& window, std::string_view text, EchoClock::time_point now,
                 EchoScratch& scratch) {
    prune_echo_window(window, now);
    const auto key = normalize_text(text);
    if (key.empty()) return false;
    load_mic_key(key, scratch);
    const auto& scalars = scratch.distance.a;

    // Room for the longest remote key up front, so that no comparison allocates.
    std::size_t longest = 0;
    for (const auto& entry : window.recent) longest = std::max(longest, entry.normalized.size());
    if (window.held) longest = std::max(longest, window.held->normalized.size());
    scratch.distance.b.reserve(longest);
    scratch.distance.row.reserve(longest + 1);
    // A key of L bytes holds at most L / 2 + 1 words, since words are separated by a space.
    scratch.remote_words.reserve(longest / 2 + 1);
    scratch.run_row.reserve(longest / 2 + 2);

    const auto matches = [&](const EchoEntry& entry) {
        return compare(scalars, scratch.mic_words, scratch.padded_mic_key, entry.normalized,
                       scratch);
    };
    return std::any_of(window.recent.begin(), window.recent.end(), matches) ||
           (window.held && matches(*window.held));
}

void update_echo_window(EchoWindow& window, std::string_view text, bool is_final,
                        EchoClock::time_point now) {
    auto key = normalize_text(text);
    if (key.empty()) return;
    if (!is_final) {
        // Each interim replaces the one held before; a final does not clear `held`, which goes
        // only by age.
        window.held = EchoEntry{now, std::move(key)};
        return;
    }
    prune_echo_window(window, now);
    // `recent` keeps at most `kEchoWindowSize` finals, dropping the oldest to make room.
    if (window.recent.size() >= kEchoWindowSize) window.recent.pop_front();
    window.recent.push_back(EchoEntry{now, std::move(key)});
}

void remember_mic_line(EchoWindow& window, std::string_view text, std::string id,
                       EchoClock::time_point now) {
    auto key = normalize_text(text);
    if (key.empty()) return;
    prune_kept_mic(window, now);
    if (window.kept_mic.size() >= kEchoWindowSize) window.kept_mic.pop_front();
    // Each kept line carries its id and original text besides its key, so `take_late_echoes` can
    // hand back the whole line.
    window.kept_mic.push_back(KeptMicLine{now, std::move(key), std::move(id), std::string(text)});
}

std::vector<KeptMicLine> take_late_echoes(EchoWindow& window, std::string_view remote_text,
                                          EchoClock::time_point now, EchoScratch& scratch) {
    prune_kept_mic(window, now);
    std::vector<KeptMicLine> echoes;
    if (window.kept_mic.empty()) return echoes;
    const auto remote_key = normalize_text(remote_text);
    if (remote_key.empty()) return echoes;
    for (auto line = window.kept_mic.begin(); line != window.kept_mic.end();) {
        // The microphone side of the scratch is reloaded for each kept line; the remote key stays
        // the same throughout.
        load_mic_key(line->normalized, scratch);
        if (compare(scratch.distance.a, scratch.mic_words, scratch.padded_mic_key, remote_key,
                    scratch)) {
            // A matched line is moved out and erased, so it is taken at most once; `erase` gives
            // the next position.
            echoes.push_back(std::move(*line));
            line = window.kept_mic.erase(line);
        } else {
            ++line;
        }
    }
    return echoes;
}

}  // namespace transcript
