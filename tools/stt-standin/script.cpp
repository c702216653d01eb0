// The script and its player: pure functions of the text and of the audio received.
#include <charconv>
#include <cmath>
#include <cstdlib>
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

ScriptPlayer::ScriptPlayer(std::vector<ScriptLine> lines, bool speech_gate)
    : lines_(std::move(lines)), states_(lines_.size()), speech_gate_(speech_gate) {}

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
    // Each line not heard yet is heard at the first voiced sample inside its scripted span.
    std::uint64_t position = bytes_;
    for (std::uint8_t byte : pcm) {
        if (has_odd_byte_) {
            const auto sample = static_cast<std::int16_t>(odd_byte_ | (byte << 8));
            if (std::abs(static_cast<int>(sample)) > kSilenceThreshold) {
                const double at = static_cast<double>(position - 1) / kBytesPerSecond;
                for (std::size_t i = 0; i < lines_.size(); ++i) {
                    auto& heard_at = states_[i].heard_at;
                    if (!heard_at && lines_[i].start <= at && at < lines_[i].end) heard_at = at;
                }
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
    auto out = due(true);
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
        return false;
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
