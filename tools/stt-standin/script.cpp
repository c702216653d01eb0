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
                    std::size_t count, bool is_final) {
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
        {"from_finalize", false},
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

// Where `window` lies in the recordings at a sample-aligned offset: in the first recording that
// holds it, its first such place.
std::optional<std::size_t> find_in(const std::vector<std::string>& recordings,
                                   std::string_view window) {
    const std::boyer_moore_horspool_searcher searcher(window.begin(), window.end());
    for (const auto& recording : recordings) {
        for (auto from = recording.begin();;) {
            const auto found = searcher(from, recording.end()).first;
            if (found == recording.end()) break;
            const auto at = static_cast<std::size_t>(found - recording.begin());
            if (at % 2 == 0) return at;
            from = found + 1;
        }
    }
    return std::nullopt;
}

// The script as a connection that starts `origin` seconds into it hears it, in seconds from its
// first byte. Lines over by then go; a line under way keeps its words whose share of the span
// (word i of n from start + i * (end - start) / n) starts at the origin or later, and goes when
// none is left. What it loses still covers its seconds, as in the script.
struct FromOrigin {
    std::vector<ScriptLine> lines;
    std::vector<std::pair<double, double>> cut;
};

FromOrigin from_origin(std::vector<ScriptLine> lines, double origin) {
    FromOrigin out;
    for (auto& line : lines) {
        if (line.end <= origin) continue;
        line.start -= origin;
        line.end -= origin;
        if (line.start < 0) {
            auto words = split_words(line.text);
            const double step = (line.end - line.start) / static_cast<double>(words.size());
            const auto word_start = [&](std::size_t i) {
                return line.start + step * static_cast<double>(i);
            };
            std::size_t first = 0;
            while (first < words.size() && word_start(first) < 0) ++first;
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
    : lines_(std::move(lines)),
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
    if (!held_) return play(pcm);
    hold(pcm);
    const auto& held = *held_;
    if (held.voiced.size() < kWindowBytes) return {};
    const auto window = std::string_view(held.voiced).substr(0, kWindowBytes);
    const auto found = find_in(*recordings_, window);
    // Found at byte r of a recording for received byte p: received byte b lies at b + r - p.
    // Audio found nowhere plays from the script's start.
    const std::int64_t origin =
        found ? static_cast<std::int64_t>(*found) - static_cast<std::int64_t>(*held.voiced_from)
              : 0;
    return release(origin);
}

void ScriptPlayer::hold(std::span<const std::uint8_t> pcm) {
    auto& held = *held_;
    if (!held.chunks.empty() && held.chunks.back().first == pcm.size()) {
        ++held.chunks.back().second;
    } else {
        held.chunks.emplace_back(pcm.size(), 1);
    }
    std::size_t keep_from = held.voiced_from ? 0 : pcm.size();
    for (std::size_t i = 0; i < pcm.size() && !held.voiced_from; ++i) {
        // Samples start at even positions: the first byte of the connection starts one.
        if (held.has_odd_byte && is_voiced(held.odd_byte, pcm[i])) {
            held.voiced_from = held.bytes + i - 1;
            // The sample's low byte came with the previous chunk: it was not kept.
            if (i == 0) held.voiced.push_back(static_cast<char>(held.odd_byte));
            keep_from = i == 0 ? 0 : i - 1;
        }
        held.odd_byte = pcm[i];
        held.has_odd_byte = !held.has_odd_byte;
    }
    held.voiced.append(pcm.begin() + static_cast<std::ptrdiff_t>(keep_from), pcm.end());
    held.bytes += pcm.size();
}

std::vector<std::string> ScriptPlayer::release(std::int64_t origin) {
    const Held held = std::move(*held_);
    held_.reset();
    if (origin != 0) {
        auto heard = from_origin(std::move(lines_), static_cast<double>(origin) / kBytesPerSecond);
        lines_ = std::move(heard.lines);
        cut_ = std::move(heard.cut);
        states_.assign(lines_.size(), {});
    }
    return replay(held);
}

std::vector<std::string> ScriptPlayer::replay(const Held& held) {
    // The held chunks play as they came: silence before the first voiced sample, then the
    // bytes kept from there on.
    std::vector<std::string> out;
    const std::uint64_t voiced_from = held.voiced_from.value_or(held.bytes);
    std::uint64_t position = 0;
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
    std::uint64_t position = bytes_;
    for (std::uint8_t byte : pcm) {
        if (has_odd_byte_ && is_voiced(odd_byte_, byte)) {
            const double at = static_cast<double>(position - 1) / kBytesPerSecond;
            for (std::size_t i = 0; i < lines_.size(); ++i) {
                auto& heard_at = states_[i].heard_at;
                if (!heard_at && lines_[i].start <= at && at < lines_[i].end) heard_at = at;
            }
        }
        odd_byte_ = byte;
        has_odd_byte_ = !has_odd_byte_;
        ++position;
    }
    bytes_ += pcm.size();
    return due(false);
}

std::vector<std::string> ScriptPlayer::flush() {
    // Too little voice to find its place: the held audio plays from the script's start.
    auto out = held_ ? release(0) : std::vector<std::string>();
    auto due_now = due(true);
    std::move(due_now.begin(), due_now.end(), std::back_inserter(out));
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
    std::vector<std::string> out;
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
        if (now >= end || flushing) {
            state.done = true;
            const std::size_t count =
                now >= end ? words.size() : std::max<std::size_t>(state.words_sent, 1);
            out.push_back(results(start, std::min(now, end) - start, words, count, true));
            continue;
        }
        const double part = (now - start) / (end - start);
        const auto count =
            static_cast<std::size_t>(std::ceil(part * static_cast<double>(words.size())));
        if (count > state.words_sent && count < words.size()) {
            state.words_sent = count;
            out.push_back(results(start, now - start, words, count, false));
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
        out.push_back(results(from, 1.0, {}, 0, true));
    }
    return out;
}

}  // namespace sttstandin
