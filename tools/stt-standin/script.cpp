// The script and its player: pure functions of the text and of the audio received (and of the
// recordings the script was timed against).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "stt_standin.hpp"

namespace sttstandin {
namespace {

// A sample counts as voice above this amplitude (16-bit).
constexpr int kSilenceThreshold = 64;

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

std::string join_prefix(const std::vector<std::string>& words, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && i < words.size(); ++i) {
        if (i > 0) out += ' ';
        out += words[i];
    }
    return out;
}

nlohmann::json metadata_of_model() {
    return {
        {"request_id", "00000000-0000-4000-8000-000000000000"},
        {"model_info", {{"name", "2-general-nova"}, {"version", "2024-01-01"}, {"arch", "nova-3"}}},
        {"model_uuid", "00000000-0000-4000-8000-000000000001"}};
}

// One `Results` message as the public API shapes it.
std::string results(double start, double duration, const std::vector<std::string>& words,
                    std::size_t count, bool is_final, bool from_finalize = false) {
    nlohmann::json word_list = nlohmann::json::array();
    const double step = count > 0 ? duration / static_cast<double>(count) : 0;
    for (std::size_t i = 0; i < count && i < words.size(); ++i) {
        const double from = start + step * static_cast<double>(i);
        word_list.push_back({{"word", words[i]},
                             {"start", from},
                             {"end", from + step},
                             {"confidence", 0.99},
                             {"punctuated_word", words[i]}});
    }
    nlohmann::json message = {
        {"type", "Results"},
        {"channel_index", {0, 1}},
        {"duration", duration},
        {"start", start},
        {"is_final", is_final},
        {"speech_final", is_final},
        {"from_finalize", from_finalize},
        {"channel",
         {{"alternatives",
           {{{"transcript", join_prefix(words, count)},
             {"confidence", count > 0 ? 0.99 : 0.0},
             {"words", word_list}}}}}},
        {"metadata", metadata_of_model()},
    };
    return message.dump();
}

bool is_voiced(std::uint8_t low, std::uint8_t high) {
    const auto sample = static_cast<std::int16_t>(low | (high << 8));
    return std::abs(static_cast<int>(sample)) > kSilenceThreshold;
}

// Calls `voiced(position, low, high)` for each voiced sample that `pcm` completes, `position`
// being the sample's first byte, as long as it answers true; `pcm` starts at byte `at` and
// `half` carries a sample's first byte from one chunk to the next. Samples start at even
// positions: the connection's first byte starts one.
template <class Half, class Voiced>
bool each_voiced(std::span<const std::uint8_t> pcm, std::uint64_t at, Half& half, Voiced voiced) {
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        if (!half.present) {
            half = {pcm[i], true};
            continue;
        }
        half.present = false;
        if (is_voiced(half.low, pcm[i]) && !voiced(at + i - 1, half.low, pcm[i])) return false;
    }
    return true;
}

// Where `window` lies in the recordings at a sample-aligned offset: in the first recording that
// holds it, its first such place, as (recording, byte).
std::optional<std::pair<std::size_t, std::size_t>> find_in(
    const std::vector<std::string>& recordings, std::string_view window) {
    const std::boyer_moore_horspool_searcher searcher(window.begin(), window.end());
    for (std::size_t index = 0; index < recordings.size(); ++index) {
        const auto& recording = recordings[index];
        for (auto from = recording.begin();;) {
            const auto found = searcher(from, recording.end()).first;
            if (found == recording.end()) break;
            const auto at = static_cast<std::size_t>(found - recording.begin());
            if (at % 2 == 0) return std::pair(index, at);
            from = found + 1;
        }
    }
    return std::nullopt;
}

// Whether `window` lies at byte `at` of `recording`.
bool lies_at(const std::string& recording, std::int64_t at, std::string_view window) {
    return at >= 0 && static_cast<std::uint64_t>(at) + window.size() <= recording.size() &&
           recording.compare(static_cast<std::size_t>(at), window.size(), window) == 0;
}

double seconds_of(std::int64_t bytes) {
    return static_cast<double>(bytes) / static_cast<double>(kBytesPerSecond);
}

// The script as a connection whose second 0 lies `origin` seconds into it hears it from second
// `from` on, in seconds from its first byte. Lines over by then go; a line under way keeps its
// words whose share of the span (word i of n from start + i * (end - start) / n) starts at
// `from` or later, and goes when none is left. What it loses still covers its seconds, as in
// the script.
struct FromOrigin {
    std::vector<ScriptLine> lines;
    std::vector<std::pair<double, double>> cut;
};

FromOrigin from_origin(std::vector<ScriptLine> lines, double origin, double from) {
    FromOrigin out;
    for (auto& line : lines) {
        if (line.end - origin <= from) continue;
        line.start -= origin;
        line.end -= origin;
        if (line.start < from) {
            auto words = split_words(line.text);
            const double step = (line.end - line.start) / static_cast<double>(words.size());
            const auto word_start = [&](std::size_t i) {
                return line.start + step * static_cast<double>(i);
            };
            std::size_t first = 0;
            while (first < words.size() && word_start(first) < from) ++first;
            if (first == words.size()) {
                out.cut.emplace_back(line.start, line.end);
                continue;
            }
            const double kept_from = word_start(first);
            out.cut.emplace_back(line.start, kept_from);
            line.start = kept_from;
            words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(first));
            line.text = join_prefix(words, words.size());
        }
        out.lines.push_back(std::move(line));
    }
    return out;
}

}  // namespace

std::variant<std::vector<ScriptLine>, ScriptError> parse_script(std::string_view text) {
    std::vector<ScriptLine> lines;
    std::istringstream in{std::string(text)};
    std::size_t number = 0;
    for (std::string row; std::getline(in, row);) {
        ++number;
        auto first = row.find_first_not_of(" \t\r");
        if (first == std::string::npos || row[first] == '#') continue;
        std::istringstream fields(row);
        ScriptLine line;
        if (!(fields >> line.start >> line.end) || !(line.start >= 0) || !(line.end > line.start)) {
            return ScriptError{"line " + std::to_string(number) + ": expected START END TEXT"};
        }
        std::getline(fields >> std::ws, line.text);
        while (!line.text.empty() && (line.text.back() == '\r' || line.text.back() == ' ')) {
            line.text.pop_back();
        }
        if (line.text.empty()) {
            return ScriptError{"line " + std::to_string(number) + ": no text"};
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

ScriptPlayer::ScriptPlayer(std::vector<ScriptLine> lines, bool speech_gate, Recordings recordings)
    : script_(std::move(lines)),
      lines_(script_),
      states_(lines_.size()),
      speech_gate_(speech_gate),
      recordings_(std::move(recordings)) {
    const bool any_audio =
        recordings_ && std::any_of(recordings_->begin(), recordings_->end(),
                                   [](const std::string& pcm) { return !pcm.empty(); });
    if (any_audio) held_.emplace();
}

double ScriptPlayer::seconds_received() const {
    return static_cast<double>(bytes_) / static_cast<double>(kBytesPerSecond);
}

std::pair<double, double> ScriptPlayer::span_of(std::size_t line) const {
    const auto& scripted = lines_[line];
    const auto& heard_at = states_[line].heard_at;
    if (!speech_gate_ || !heard_at) return {scripted.start, scripted.end};
    return {*heard_at, *heard_at + (scripted.end - scripted.start)};
}

std::vector<std::string> ScriptPlayer::advance(std::span<const std::uint8_t> pcm) {
    // Audio that no longer follows the place it should lie at is a jump: held from here on.
    if (!held_ && place_ && !follows(pcm)) lose_place();
    if (!held_) return play(pcm);
    hold(pcm);
    return search();
}

void ScriptPlayer::keep_alive() {
    // A player searching goes on gathering its window; one that never found its place has none
    // to lose.
    if (place_ && !held_) lose_place();
}

void ScriptPlayer::lose_place() {
    held_.emplace();
    held_->from = bytes_;
    held_->half = half_;
}

bool ScriptPlayer::follows(std::span<const std::uint8_t> pcm) const {
    const auto& recording = (*recordings_)[place_->recording];
    auto half = half_;
    return each_voiced(pcm, bytes_, half, [&](std::uint64_t position, auto low, auto high) {
        const auto at = static_cast<std::int64_t>(position) + place_->offset;
        return at >= 0 && static_cast<std::uint64_t>(at) + 1 < recording.size() &&
               static_cast<std::uint8_t>(recording[static_cast<std::size_t>(at)]) == low &&
               static_cast<std::uint8_t>(recording[static_cast<std::size_t>(at) + 1]) == high;
    });
}

void ScriptPlayer::hold(std::span<const std::uint8_t> pcm) {
    auto& held = *held_;
    if (!held.chunks.empty() && held.chunks.back().first == pcm.size()) {
        ++held.chunks.back().second;
    } else {
        held.chunks.emplace_back(pcm.size(), 1);
    }
    const auto at = held.from + held.bytes;
    held.bytes += pcm.size();
    if (held.voiced_from) {
        held.voiced.append(pcm.begin(), pcm.end());
        return;
    }
    const auto half = held.half;
    each_voiced(pcm, at, held.half, [&](std::uint64_t position, auto, auto) {
        held.voiced_from = position;
        return false;
    });
    if (!held.voiced_from) return;
    // The sample's first byte came before this chunk: it was not kept.
    if (*held.voiced_from < at) held.voiced.push_back(static_cast<char>(half.low));
    const auto keep_from = *held.voiced_from < at ? 0 : *held.voiced_from - at;
    held.voiced.append(pcm.begin() + static_cast<std::ptrdiff_t>(keep_from), pcm.end());
}

std::vector<std::string> ScriptPlayer::search() {
    const auto& held = *held_;
    if (held.voiced.size() < kWindowBytes) return {};
    const auto window = std::string_view(held.voiced).substr(0, kWindowBytes);
    const auto from = static_cast<std::int64_t>(*held.voiced_from);
    // The audio simply went on: the place stays.
    if (place_ && lies_at((*recordings_)[place_->recording], from + place_->offset, window)) {
        return release(std::nullopt);
    }
    // Found at byte r of a recording for received byte p: received byte b lies at b + r - p.
    const auto found = find_in(*recordings_, window);
    if (!found) return release(std::nullopt);
    return release(Place{found->first, static_cast<std::int64_t>(found->second) - from});
}

std::vector<std::string> ScriptPlayer::release(std::optional<Place> found) {
    const Held held = std::move(*held_);
    held_.reset();
    if (found) {
        if (!place_ || place_->offset != found->offset) lay(held.from, *found);
        place_ = found;
    }
    return replay(held);
}

void ScriptPlayer::lay(std::uint64_t from, const Place& place) {
    const double jump = seconds_of(static_cast<std::int64_t>(from));
    // What the old place voiced before the jump still covers its seconds: the second under way
    // gets no empty final for it. Seconds judged already need nothing.
    const auto judged = static_cast<double>(silent_seconds_sent_);
    std::vector<std::pair<double, double>> cut;
    const auto keep = [&](double start, double end) {
        end = std::min(end, jump);
        if (start < end && end > judged) cut.emplace_back(start, end);
    };
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const auto [start, end] = span_of(i);
        keep(start, end);
    }
    for (const auto& [start, end] : cut_) keep(start, end);
    auto heard = from_origin(script_, seconds_of(place.offset), jump);
    std::move(heard.cut.begin(), heard.cut.end(), std::back_inserter(cut));
    lines_ = std::move(heard.lines);
    cut_ = std::move(cut);
    states_.assign(lines_.size(), {});
}

std::vector<std::string> ScriptPlayer::replay(const Held& held) {
    // The held chunks play as they came: silence before the first voiced sample, then the
    // bytes kept from there on.
    std::vector<std::string> out;
    const std::uint64_t voiced_from = held.voiced_from.value_or(held.from + held.bytes);
    std::uint64_t position = held.from;
    std::vector<std::uint8_t> chunk;
    for (const auto& [size, count] : held.chunks) {
        for (std::size_t n = 0; n < count; ++n, position += size) {
            chunk.assign(size, 0);
            if (position + size > voiced_from) {
                const auto skip = voiced_from > position ? voiced_from - position : 0;
                const auto from = position + skip - voiced_from;
                std::copy_n(held.voiced.begin() + static_cast<std::ptrdiff_t>(from), size - skip,
                            chunk.begin() + static_cast<std::ptrdiff_t>(skip));
            }
            auto messages = play(chunk);
            std::move(messages.begin(), messages.end(), std::back_inserter(out));
        }
    }
    return out;
}

std::vector<std::string> ScriptPlayer::play(std::span<const std::uint8_t> pcm) {
    // Each line not heard yet is heard at the first voiced sample inside its scripted span.
    each_voiced(pcm, bytes_, half_, [&](std::uint64_t position, auto, auto) {
        const double at = seconds_of(static_cast<std::int64_t>(position));
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            auto& heard_at = states_[i].heard_at;
            if (!heard_at && lines_[i].start <= at && at < lines_[i].end) heard_at = at;
        }
        return true;
    });
    bytes_ += pcm.size();
    return due(false);
}

std::vector<std::string> ScriptPlayer::finalize() {
    // Too little voice to find its place: the held audio plays on the script as it is, from its
    // start or from the place lost.
    auto out = held_ ? release(std::nullopt) : std::vector<std::string>();
    auto due_now = due(true);
    std::move(due_now.begin(), due_now.end(), std::back_inserter(out));
    return out;
}

std::vector<std::string> ScriptPlayer::flush() {
    auto out = finalize();
    nlohmann::json metadata = {
        {"type", "Metadata"},
        {"transaction_key", "deprecated"},
        {"request_id", "00000000-0000-4000-8000-000000000000"},
        {"sha256", std::string(64, '0')},
        {"created", "2024-01-01T00:00:00.000Z"},
        {"duration", seconds_received()},
        {"channels", 1},
        {"models", {"00000000-0000-4000-8000-000000000001"}},
        {"model_info",
         {{"00000000-0000-4000-8000-000000000001",
           {{"name", "2-general-nova"}, {"version", "2024-01-01"}, {"arch", "nova-3"}}}}},
    };
    out.push_back(metadata.dump());
    return out;
}

std::vector<std::string> ScriptPlayer::due(bool flushing) {
    // Each message with its start: they go out in the order of their times, as the service
    // sends them, even where a line and an empty second fall due in the same piece of audio.
    std::vector<std::pair<double, std::string>> timed;
    const double now = seconds_received();
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        auto& state = states_[i];
        const auto [start, end] = span_of(i);
        if (state.done || now <= start) continue;
        const bool voiced = !speech_gate_ || state.heard_at;
        // A line never heard within its scripted span stays silent.
        if (!voiced) {
            if (now >= lines_[i].end || flushing) state.done = true;
            continue;
        }
        const auto words = split_words(lines_[i].text);
        // The words begun by now: each word's share of the span, rounded up.
        const double part = (now - start) / (end - start);
        const auto begun =
            std::min(words.size(),
                     static_cast<std::size_t>(std::ceil(part * static_cast<double>(words.size()))));
        if (now >= end || flushing) {
            state.done = true;
            const bool finalized = now < end;
            const std::size_t count = finalized ? std::max<std::size_t>(begun, 1) : words.size();
            timed.emplace_back(
                start, results(start, std::min(now, end) - start, words, count, true, finalized));
            continue;
        }
        if (begun > state.words_sent && begun < words.size()) {
            state.words_sent = begun;
            timed.emplace_back(start, results(start, now - start, words, begun, false));
        }
    }
    // Every whole second of audio that no line covers gets an empty final, as over silence.
    const auto covered = [&](double from, double to) {
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            const auto [start, end] = span_of(i);
            if (start < to && end > from) return true;
        }
        return std::any_of(cut_.begin(), cut_.end(),
                           [&](const auto& span) { return span.first < to && span.second > from; });
    };
    const auto whole = static_cast<std::uint64_t>(now);
    for (; silent_seconds_sent_ < whole; ++silent_seconds_sent_) {
        const auto from = static_cast<double>(silent_seconds_sent_);
        if (covered(from, from + 1)) continue;
        timed.emplace_back(from, results(from, 1.0, {}, 0, true));
    }
    std::stable_sort(timed.begin(), timed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    out.reserve(timed.size());
    for (auto& [start, message] : timed) out.push_back(std::move(message));
    return out;
}

}  // namespace sttstandin
