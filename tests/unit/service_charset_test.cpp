// Error bodies in declared charsets: every decode returns, stateful charsets included.
#include <gtest/gtest.h>

#include "service/client.hpp"

namespace {

using service::RawReply;

std::string message_of(std::string body, std::string charset) {
    RawReply reply{500, {{"Content-Type", "text/plain; charset=" + charset}}, std::move(body)};
    const auto error = service::detail::refusal_from_reply(reply);
    const auto* server = std::get_if<service::ServiceError::Server>(&error.detail);
    return server ? server->message : "<not a server error>";
}

// SCSU: SDX defines window 0 at U+10000, then every byte from 0x80 is one supplementary
// character, two UTF-16 units. Fourteen of them (17 bytes in, 28 units out) once made ICU's
// UnicodeString converter loop for ever.
std::string scsu_supplementary(std::size_t count) {
    std::string body("\x0B\x00\x00", 3);
    body.append(count, '\x81');
    return body;
}

std::string repeated(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

TEST(ServiceErrorBody, EveryDeclaredCharsetReturns) {
    struct Case {
        const char* name;
        std::string charset;
        std::string body;
        std::optional<std::string> expected;  // nothing: any text, as long as it returns
    };
    const std::vector<Case> cases = {
        {"SCSU owing output at the end", "scsu", scsu_supplementary(14),
         repeated("\U00010001", 14)},
        {"SCSU, longer", "scsu", scsu_supplementary(200), repeated("\U00010001", 200)},
        {"SCSU cut inside a window definition", "scsu", std::string("\x0B\x00", 2), {}},
        {"SCSU reserved tag bytes", "scsu", std::string("\x0C\x0F\xF2\x0E\x80\x81", 6), {}},
        {"BOCU-1 truncated", "bocu-1", "\xFF\xFF\xFF\x21", {}},
        {"UTF-7 broken base64", "utf-7", "+AGE-+!!!+ZZZZZZZZZZZ", {}},
        {"ISO-2022-JP bad escape", "iso-2022-jp", "\x1B$B\x7F\x7F\x1B(J\x1B$", {}},
        {"HZ unterminated", "hz-gb-2312", "~{\x21", {}},
        {"UTF-16BE odd length", "utf-16be", std::string("\x00\x41\x00", 3), "A\uFFFD"},
        {"UTF-16 lone surrogate", "utf-16le", std::string("\x00\xD8\x41\x00", 4), {}},
        {"UTF-32 out of range", "utf-32be", std::string("\x7F\xFF\xFF\xFF", 4), {}},
        {"Shift_JIS cut lead byte", "shift_jis", "abc\x81", {}},
        {"GB18030 cut four-byte form", "gb18030", "\x81\x30\x81", {}},
        {"an empty body", "scsu", "", ""},
        {"ISO-8859-1", "iso-8859-1", "caf\xe9", "caf\u00e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = message_of(c.body, c.charset);
        if (c.expected) {
            EXPECT_EQ(message, *c.expected);
        }
        EXPECT_FALSE(message.starts_with("<not"));
    }
}

}  // namespace
