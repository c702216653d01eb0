#include "llm/sse.hpp"

#include <array>

#include "json/member.hpp"
#include "json/strict.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"

namespace llm {
namespace {

constexpr std::string_view kDataField = "data:";

// A payload is read as a plain JSON value would be: a repeated member counts by its last
// occurrence, and nesting past this depth makes it not JSON.
constexpr json::StrictOptions kPayloadReading{json::DuplicateKeys::LastWins, 128};

// Bytes that stand for themselves inside a JSON string: not '"', '\\' or a control character.
constexpr auto kPlainStringByte = [] {
    std::array<bool, 256> table{};
    for (int b = 0x20; b < 256; ++b) table[b] = b != '"' && b != '\\';
    return table;
}();

bool starts_with_data_field(std::string_view line) {
    return line.size() >= kDataField.size() && line[0] == 'd' && line[1] == 'a' && line[2] == 't' &&
           line[3] == 'a' && line[4] == ':';
}

// The token of a payload written exactly {"token":"..."} without escapes, the relay's usual
// event; nothing for any other payload, which then goes to the full reader.
std::optional<std::string_view> plain_token(std::string_view payload) {
    constexpr std::string_view kHead = R"({"token":")";
    constexpr std::string_view kTail = R"("})";
    if (payload.size() < kHead.size() + kTail.size() || !payload.starts_with(kHead) ||
        !payload.ends_with(kTail)) {
        return std::nullopt;
    }
    const auto text = payload.substr(kHead.size(), payload.size() - kHead.size() - kTail.size());
    for (char c : text) {
        if (!kPlainStringByte[static_cast<unsigned char>(c)]) return std::nullopt;
    }
    return text;
}

// The event of a payload other than the usual token: an "error" string, then a true "done",
// then a non-empty "token" string, in that order of precedence.
std::optional<SseEvent> read_payload(std::string_view payload) {
    auto parsed = json::parse_strict(payload, kPayloadReading);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    if (auto error = json::string_member(*parsed, "error")) {
        return SseEvent{SseEvent::Kind::Finish, std::move(*error)};
    }
    const auto done = parsed->find("done");
    if (done != parsed->end() && done->is_boolean() && done->get<bool>()) {
        return SseEvent{SseEvent::Kind::Finish, std::nullopt};
    }
    if (auto token = json::string_member(*parsed, "token"); token && !token->empty()) {
        return SseEvent{SseEvent::Kind::Token, std::move(*token)};
    }
    return std::nullopt;
}

// Puts the line's event, if any, into `out` (which is empty) and says whether it did.
bool read_line_into(std::string_view line, std::optional<SseEvent>& out) {
    line = text::trim_whitespace(line);
    if (!starts_with_data_field(line)) return false;
    const auto payload = text::trim_whitespace(line.substr(kDataField.size()));
    if (auto text = plain_token(payload)) {
        if (!text->empty()) out.emplace(SseEvent::Kind::Token, std::string(*text));
        return out.has_value();
    }
    out = read_payload(payload);
    return out.has_value();
}

}  // namespace

std::optional<SseEvent> read_sse_line(std::string_view line) {
    std::optional<SseEvent> out;
    read_line_into(line, out);
    return out;
}

std::optional<SseEvent> SseLineReader::feed_impl(std::string_view piece, TokenSink sink,
                                                 void* context) {
    std::string joined;
    if (!held_.empty()) {
        joined = held_ + std::string(piece);
        piece = joined;
    }
    const auto tail = text::incomplete_tail_length(piece);
    std::string_view text = piece.substr(0, piece.size() - tail);
    std::string decoded;
    if (!text::is_valid_utf8(text)) {
        decoded = text::decode_lossy(text);
        text = decoded;
    }
    held_.assign(piece.substr(piece.size() - tail));

    std::optional<SseEvent> event;
    // Reads one line; true when it finished the stream (`event` holds the finish).
    auto line_ends_stream = [&](std::string_view line) {
        if (line.size() < kDataField.size() || !read_line_into(line, event)) return false;
        if (event->kind == SseEvent::Kind::Finish) return true;
        sink(context, std::move(*event->text));
        event.reset();
        return false;
    };
    const auto too_long = [this] {
        partial_ = std::string();  // the held text goes at once, not with the reader
        return SseEvent{SseEvent::Kind::LineTooLong, std::nullopt};
    };
    // Lines are read in place; only a line still open at the end of a piece is copied.
    auto end = text.find('\n');
    if (!partial_.empty()) {
        const auto rest = text.substr(0, end);
        if (rest.size() > kSseLineLimit - partial_.size()) return too_long();
        partial_.append(rest);
        if (end == std::string_view::npos) return std::nullopt;
        const auto line = std::move(partial_);
        partial_.clear();
        if (line_ends_stream(line)) return event;
        text.remove_prefix(end + 1);
        end = text.find('\n');
    }
    while (end != std::string_view::npos) {
        if (end > kSseLineLimit) return too_long();
        if (line_ends_stream(text.substr(0, end))) return event;
        text.remove_prefix(end + 1);
        end = text.find('\n');
    }
    if (text.size() > kSseLineLimit) return too_long();
    partial_.assign(text);
    return std::nullopt;
}

}  // namespace llm
