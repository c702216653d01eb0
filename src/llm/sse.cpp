#include "llm/sse.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "text/trim.hpp"
#include "text/utf8.hpp"

namespace llm {
namespace {

constexpr std::string_view kDataField = "data:";
// Nesting beyond this makes a payload count as not JSON (it bounds the recursion below).
constexpr int kMaxJsonDepth = 128;

// White space at the ends of a line: a fast path for ASCII ends, Unicode rules otherwise.
std::string_view trim_line(std::string_view line) {
    auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!line.empty() && ascii_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && ascii_space(line.back())) line.remove_suffix(1);
    if (line.empty() || (!(line.front() & 0x80) && !(line.back() & 0x80))) return line;
    return text::trim(line);
}

// Bytes that stand for themselves inside a JSON string: not '"', '\\' or a control character.
constexpr auto kPlainStringByte = [] {
    std::array<bool, 256> table{};
    for (int b = 0x20; b < 256; ++b) table[b] = b != '"' && b != '\\';
    return table;
}();

// The three members a payload may carry, as far as they count (last occurrence wins, as in a
// JSON object map). The texts view the payload, or the storage when they had escapes; not
// movable, so those views stay valid.
struct PayloadFields {
    PayloadFields() = default;
    PayloadFields(const PayloadFields&) = delete;
    PayloadFields& operator=(const PayloadFields&) = delete;

    std::optional<std::string_view> error;  // a string "error"
    bool done = false;                      // "done" is true
    std::optional<std::string_view> token;  // a string "token"
    std::string error_storage, token_storage;
};

// A small strict JSON reader (RFC 8259) that validates the whole payload and keeps only the
// top-level members that matter; the payload is valid UTF-8 already.
class PayloadScanner {
  public:
    explicit PayloadScanner(std::string_view text)
        : p_(text.data()), end_(text.data() + text.size()) {}

    // Whether the whole text is one JSON value; the members found go to `fields`.
    bool scan(PayloadFields& fields) {
        skip_ws();
        bool ok = at('{') ? top_object(fields) : value(1);
        skip_ws();
        return ok && p_ == end_;
    }

  private:
    enum class Member { Error, Done, Token, Other };

    bool at(char c) const { return p_ != end_ && *p_ == c; }
    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    static Member member(std::string_view key) {
        // Length first: most keys are rejected without comparing bytes.
        switch (key.size()) {
            case 4:
                return key == "done" ? Member::Done : Member::Other;
            case 5:
                if (key == "token") return Member::Token;
                return key == "error" ? Member::Error : Member::Other;
            default:
                return Member::Other;
        }
    }

    bool top_object(PayloadFields& fields) {
        ++p_;
        skip_ws();
        if (at('}')) return ++p_, true;
        std::string decoded_key;
        for (;;) {
            std::string_view key;
            if (!at('"') || !string_text(key, decoded_key)) return false;
            skip_ws();
            if (!at(':')) return false;
            ++p_;
            skip_ws();
            if (!member_value(member(key), fields)) return false;
            skip_ws();
            if (at(',')) {
                ++p_;
                skip_ws();
                continue;
            }
            if (at('}')) return ++p_, true;
            return false;
        }
    }

    bool member_value(Member which, PayloadFields& fields) {
        switch (which) {
            case Member::Error:
            case Member::Token: {
                const bool error = which == Member::Error;
                auto& slot = error ? fields.error : fields.token;
                if (!at('"')) {
                    slot.reset();
                    return value(2);
                }
                std::string_view text;
                if (!string_text(text, error ? fields.error_storage : fields.token_storage)) {
                    return false;
                }
                slot = text;
                return true;
            }
            case Member::Done:
                fields.done = literal("true");
                return fields.done || value(2);
            case Member::Other:
                return value(2);
        }
        return false;
    }

    // A string's text: a view of the payload when it has no escapes, else decoded into
    // `storage` (and `text` views that).
    bool string_text(std::string_view& text, std::string& storage) {
        const char* start = p_ + 1;
        bool escaped = false;
        if (!skip_string(escaped)) return false;
        text = std::string_view(start, static_cast<std::size_t>(p_ - 1 - start));
        if (!escaped) return true;
        storage.clear();
        PayloadScanner inner(text);
        inner.decode_escaped(storage);
        text = storage;
        return true;
    }

    bool value(int depth) {
        if (depth > kMaxJsonDepth || p_ == end_) return false;
        switch (*p_) {
            case '{':
                return object(depth);
            case '[':
                return array(depth);
            case '"': {
                bool escaped = false;
                return skip_string(escaped);
            }
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return number();
        }
    }

    bool object(int depth) {
        ++p_;
        skip_ws();
        if (at('}')) return ++p_, true;
        for (;;) {
            bool escaped = false;
            if (!at('"') || !skip_string(escaped)) return false;
            skip_ws();
            if (!at(':')) return false;
            ++p_;
            skip_ws();
            if (!value(depth + 1)) return false;
            skip_ws();
            if (at(',')) {
                ++p_;
                skip_ws();
                continue;
            }
            if (at('}')) return ++p_, true;
            return false;
        }
    }

    bool array(int depth) {
        ++p_;
        skip_ws();
        if (at(']')) return ++p_, true;
        for (;;) {
            if (!value(depth + 1)) return false;
            skip_ws();
            if (at(',')) {
                ++p_;
                skip_ws();
                continue;
            }
            if (at(']')) return ++p_, true;
            return false;
        }
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::string_view(p_, word.size()) != word) {
            return false;
        }
        p_ += word.size();
        return true;
    }

    bool digits() {
        const char* start = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ != start;
    }

    bool number() {
        if (at('-')) ++p_;
        if (at('0')) {
            ++p_;
        } else if (!(p_ != end_ && *p_ >= '1' && *p_ <= '9') || !digits()) {
            return false;
        }
        if (at('.')) {
            ++p_;
            if (!digits()) return false;
        }
        if (at('e') || at('E')) {
            ++p_;
            if (at('+') || at('-')) ++p_;
            if (!digits()) return false;
        }
        return true;
    }

    bool hex4(std::uint32_t& out) {
        if (end_ - p_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i, ++p_) {
            char c = *p_;
            std::uint32_t d = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : 16;
            if (d == 16) return false;
            out = out * 16 + d;
        }
        return true;
    }

    static void append_utf8(std::string& out, std::uint32_t c) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }

    // \uXXXX, with a surrogate pair joined; a lone surrogate is invalid.
    bool unicode_escape(std::string* out) {
        std::uint32_t c;
        if (!hex4(c) || (c >= 0xDC00 && c <= 0xDFFF)) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            std::uint32_t low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) append_utf8(*out, c);
        return true;
    }

    // Moves past a string starting at its opening quote, checking its escapes.
    bool skip_string(bool& escaped) {
        ++p_;
        for (;;) {
            while (p_ != end_ && kPlainStringByte[static_cast<unsigned char>(*p_)]) ++p_;
            if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
            if (*p_++ == '"') return true;
            escaped = true;
            if (p_ == end_) return false;
            switch (*p_++) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    break;
                case 'u':
                    if (!unicode_escape(nullptr)) return false;
                    break;
                default:
                    return false;
            }
        }
    }

    // Decodes the whole input, a string's content whose escapes were checked already.
    void decode_escaped(std::string& out) {
        while (p_ != end_) {
            const char* run = p_;
            while (p_ != end_ && *p_ != '\\') ++p_;
            out.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_) return;
            ++p_;
            switch (*p_++) {
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u':
                    unicode_escape(&out);
                    break;
                default:
                    out.push_back(p_[-1]);
                    break;  // '"', '\\' or '/'
            }
        }
    }

    const char* p_;
    const char* end_;
};

bool valid_continuation(unsigned char lead, std::size_t index, unsigned char b) {
    if (index == 1) {
        if (lead == 0xE0) return b >= 0xA0 && b <= 0xBF;
        if (lead == 0xED) return b >= 0x80 && b <= 0x9F;
        if (lead == 0xF0) return b >= 0x90 && b <= 0xBF;
        if (lead == 0xF4) return b >= 0x80 && b <= 0x8F;
    }
    return (b & 0xC0) == 0x80;
}

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;  // a continuation byte or a byte that never starts a character
}

// Whether `bytes` is well-formed UTF-8; runs of ASCII are skipped eight bytes at a time.
bool is_valid_utf8_fast(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p != end) {
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const auto length = sequence_length(*p);
        if (length == 0 || static_cast<std::size_t>(end - p) < length) return false;
        for (std::size_t i = 1; i < length; ++i) {
            if (!valid_continuation(*p, i, p[i])) return false;
        }
        p += length;
    }
    return true;
}

}  // namespace

std::size_t incomplete_utf8_tail(std::string_view bytes) {
    const std::size_t n = bytes.size();
    for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
        const auto lead = static_cast<unsigned char>(bytes[n - k]);
        if ((lead & 0xC0) == 0x80) continue;
        if (sequence_length(lead) <= k) return 0;
        for (std::size_t i = 1; i < k; ++i) {
            if (!valid_continuation(lead, i, static_cast<unsigned char>(bytes[n - k + i]))) {
                return 0;
            }
        }
        return k;
    }
    return 0;
}

namespace {

bool starts_with_data_field(std::string_view line) {
    return line.size() >= kDataField.size() && line[0] == 'd' && line[1] == 'a' && line[2] == 't' &&
           line[3] == 'a' && line[4] == ':';
}

// Puts the line's event, if any, into `out` (which is empty) and says whether it did.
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

bool read_line_into(std::string_view line, std::optional<SseEvent>& out) {
    line = trim_line(line);
    if (!starts_with_data_field(line)) return false;
    const auto payload = trim_line(line.substr(kDataField.size()));
    if (auto text = plain_token(payload)) {
        if (!text->empty()) out.emplace(SseEvent::Kind::Token, std::string(*text));
        return out.has_value();
    }
    PayloadFields fields;
    if (!PayloadScanner(payload).scan(fields)) return false;
    if (fields.error) {
        out.emplace(SseEvent::Kind::Finish, std::string(*fields.error));
    } else if (fields.done) {
        out.emplace(SseEvent::Kind::Finish, std::nullopt);
    } else if (fields.token && !fields.token->empty()) {
        out.emplace(SseEvent::Kind::Token, std::string(*fields.token));
    }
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
    const auto tail = incomplete_utf8_tail(piece);
    std::string_view text = piece.substr(0, piece.size() - tail);
    std::string decoded;
    if (!is_valid_utf8_fast(text)) {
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
    // Lines are read in place; only a line still open at the end of a piece is copied.
    auto end = text.find('\n');
    if (!partial_.empty()) {
        partial_.append(text.substr(0, end));
        if (end == std::string_view::npos) return std::nullopt;
        const auto line = std::move(partial_);
        partial_.clear();
        if (line_ends_stream(line)) return event;
        text.remove_prefix(end + 1);
        end = text.find('\n');
    }
    while (end != std::string_view::npos) {
        if (line_ends_stream(text.substr(0, end))) return event;
        text.remove_prefix(end + 1);
        end = text.find('\n');
    }
    partial_.assign(text);
    return std::nullopt;
}

}  // namespace llm
