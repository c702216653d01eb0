/*
 * Checks the logging filter, the options read from the environment, line formatting and record
 * capture, mostly through tables of cases run in a loop. Each filter case says whether a directive
 * string parses, then asks `enabled()` about a level and target pair. The format cases compare
 * whole `format_line` outputs: plain, coloured, and with outside text escaped. The same escaping
 * is checked in a field value, the message and the target. The capture case checks that records
 * below the capture's level never reach `lines()` and that fields survive.
 */
#include "logging.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using logging::Level;

// The table pins down the directive rules. A default level applies to every target, and
// `target=level` overrides it for that target and its `::` descendants. A target that only shares
// the prefix text falls back to the default. An empty string lets nothing through, not even Error.
// A bare target enables every level for itself and nothing else. `off` silences a subtree, and the
// more specific directive wins over a broader one. Level names ignore case and empty directives
// are skipped. A bad level, a space in a target, an empty target or span brackets fail the whole
// string.
TEST(LoggingFilter, DirectivesDecideWhatPasses) {
    // One `enabled()` query and the answer it must give.
    struct Probe {
        Level level;
        const char* target;
        bool passes;
    };
    // The probes run only when `parses` is true, so every failing case carries none.
    struct Case {
        const char* filter;
        bool parses;
        std::vector<Probe> probes;
    };
    const std::vector<Case> cases = {
        {"info,nevlo_rivivud_lib=debug",
         true,
         {{Level::Debug, "nevlo_rivivud_lib", true},
          {Level::Debug, "nevlo_rivivud_lib::config", true},
          {Level::Trace, "nevlo_rivivud_lib::config", false},
          {Level::Debug, "nevlo_rivivud_library", false},  // not a `::` descendant
          {Level::Info, "hyper", true},
          {Level::Debug, "hyper", false}}},
        {"", true, {{Level::Error, "nevlo_rivivud_lib", false}, {Level::Error, "x", false}}},
        {"warn", true, {{Level::Warn, "a::b", true}, {Level::Info, "a::b", false}}},
        {"nevlo_rivivud_lib",
         true,
         {{Level::Trace, "nevlo_rivivud_lib::sidecar", true}, {Level::Error, "other", false}}},
        {"trace,nevlo_rivivud_lib::sidecar=off",
         true,
         {{Level::Error, "nevlo_rivivud_lib::sidecar", false},
          {Level::Trace, "nevlo_rivivud_lib::config", true}}},
        {"nevlo_rivivud_lib=warn,nevlo_rivivud_lib::stt=trace",
         true,
         {{Level::Trace, "nevlo_rivivud_lib::stt::deepgram", true},
          {Level::Info, "nevlo_rivivud_lib::config", false}}},
        {"DEBUG", true, {{Level::Debug, "x", true}}},
        {"info,,", true, {{Level::Info, "x", true}}},
        {"info,nevlo_rivivud_lib=loud", false, {}},
        {"info,bad target", false, {}},
        {"=debug", false, {}},
        {"a[span]=debug", false, {}},
    };
    for (const auto& c : cases) {
        // All cases share one test, so the trace names the filter text in any failure.
        SCOPED_TRACE(c.filter);
        auto filter = logging::Filter::parse(c.filter);
        // ASSERT, not EXPECT: a parse result that disagrees ends the test before the probes
        // dereference the optional.
        ASSERT_EQ(filter.has_value(), c.parses);
        for (const auto& probe : c.probes) {
            SCOPED_TRACE(probe.target);
            EXPECT_EQ(filter->enabled(probe.level, probe.target), probe.passes);
        }
    }
}

// The filter variable chooses the filter, and NO_COLOR turns colour off for any non-empty value
// ("1", "yes"). An empty NO_COLOR keeps colour on. An invalid directive anywhere, or bytes that
// are not UTF-8, make the whole filter variable fall back to the default. That default passes
// Debug for the library's own targets and Info for others. An empty filter value passes nothing.
TEST(LoggingFilter, EnvironmentChoosesFilterAndColour) {
    using testing_support::ScopedEnv;
    struct Case {
        const char* name;
        const char* filter;    // nullptr: unset
        const char* no_color;  // nullptr: unset
        bool debug_own_target;
        bool info_other;
        bool color;
    };
    const std::vector<Case> cases = {
        {"unset", nullptr, nullptr, true, true, true},
        {"one invalid directive spoils the whole variable", "error,x=nope", "", true, true, true},
        {"empty lets nothing through", "", "1", false, false, false},
        {"not UTF-8", "\xff", nullptr, true, true, true},
        {"valid", "error", "yes", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables are set for this iteration before `options_from_environment` reads them;
        // nullptr in the table stands for unset.
        ScopedEnv filter("VANTREL_LOG", c.filter);
        ScopedEnv colour("NO_COLOR", c.no_color);
        const auto options = logging::options_from_environment();
        EXPECT_EQ(options.filter.enabled(Level::Debug, "nevlo_rivivud_lib::x"), c.debug_own_target);
        EXPECT_EQ(options.filter.enabled(Level::Info, "other"), c.info_other);
        EXPECT_EQ(options.color, c.color);
    }
}

// A line is the time, two spaces, the level padded to five columns, the target, a colon, the
// message, then each field as `key=value` separated by spaces. With no time it shows "<unknown
// time>". That text is 14 characters, plus "  WARN" makes the 20 that `substr` keeps.
TEST(LoggingFormat, LineHoldsTimeLevelTargetMessageFields) {
    const logging::Field fields[] = {logging::field("error", "boom"), logging::field("attempt", 2)};
    const logging::Record record{Level::Warn, "nevlo_rivivud_lib::sidecar", "sidecar: exited",
                                 fields};
    EXPECT_EQ(logging::format_line(record, false, "2026-01-02T03:04:05.000006Z"),
              "2026-01-02T03:04:05.000006Z  WARN nevlo_rivivud_lib::sidecar: sidecar: exited "
              "error=boom attempt=2");
    EXPECT_EQ(logging::format_line(record, false, std::nullopt).substr(0, 20),
              "<unknown time>  WARN");
    // Only the coloured level is looked for here; the full coloured layout is pinned by the last
    // format test.
    const auto coloured = logging::format_line(record, true, "t");
    EXPECT_NE(coloured.find("\x1b[33mWARN"), std::string::npos);
}

// Outside text in a value, the message or the target can neither break the line nor reach the
// terminal as a command; the line stays valid UTF-8.
TEST(LoggingFormat, ControlCharactersAndInvalidBytesAreEscaped) {
    // `raw` is the text given to the logger, and `shown` is how it must appear in the line.
    struct Case {
        const char* name;
        std::string raw;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"printable ASCII stays", "boom: a / b \"c\" ~", "boom: a / b \"c\" ~"},
        {"a backslash is doubled", "a \\ b\\", "a \\\\ b\\\\"},
        {"text that spells an escape", "forged\\nline \\x1b[2J \\u202e",
         "forged\\\\nline \\\\x1b[2J \\\\u202e"},
        {"line breaks", "boom\n2026-01-01T00:00:00Z  INFO x: forged\r",
         "boom\\n2026-01-01T00:00:00Z  INFO x: forged\\r"},
        {"terminal commands", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"tab, NUL, the last C0 and DEL",
         std::string("a\tb\0c\x1f"
                     "d\x7f",
                     8),
         "a\\tb\\x00c\\x1fd\\x7f"},
        {"C1 characters as UTF-8",
         "\xc2\x80|\xc2\x85|\xc2\x9b"
         "2J|\xc2\x9f",
         "\\u0080|\\u0085|\\u009b2J|\\u009f"},
        {"the first character past C1 and other UTF-8 stay", "\xc2\xa0|é|€|😀", "\xc2\xa0|é|€|😀"},
        {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        {"bidirectional embeddings and overrides", "\u202a|\u202b|\u202c|\u202d|\u202e",
         "\\u202a|\\u202b|\\u202c|\\u202d|\\u202e"},
        {"bidirectional isolates", "\u2066|\u2067|\u2068|\u2069",
         "\\u2066|\\u2067|\\u2068|\\u2069"},
        {"the neighbours of those stay", "\u2027|\u202f|\u2065|\u206a|\u200f",
         "\u2027|\u202f|\u2065|\u206a|\u200f"},
        {"an overridden file name", "report\u202etxt.exe", "report\\u202etxt.exe"},
        {"lone bytes of C1 values",
         "\x9b"
         "2J\x85",
         "\\x9b2J\\x85"},
        {"invalid and truncated UTF-8", "a\xff\xc3(\xe2\x82", "a\\xff\\xc3(\\xe2\\x82"},
        {"an overlong ESC", "\xc0\x9b", "\\xc0\\x9b"},
        {"empty", "", ""},
    };
    // Time "t", two spaces, then WARN, which already fills the five-column level.
    const auto prefix = std::string("t  WARN ");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same raw text goes through a field value, then the message, then the target, and
        // must be escaped alike in all three.
        const logging::Field fields[] = {logging::field("error", c.raw)};
        const logging::Record value{Level::Warn, "x", "failed", fields};
        EXPECT_EQ(logging::format_line(value, false, "t"), prefix + "x: failed error=" + c.shown);
        const logging::Record message{Level::Warn, "x", c.raw, {}};
        EXPECT_EQ(logging::format_line(message, false, "t"), prefix + "x: " + c.shown);
        const logging::Record target{Level::Warn, c.raw, "m", {}};
        EXPECT_EQ(logging::format_line(target, false, "t"), prefix + c.shown + ": m");
    }
}

// The formatter's own SGR sequences stay raw: around the time, the level, the target with its
// colon, and the field key only. Escape bytes from the message and the value are shown as text.
// ERROR fills five columns, so only one space precedes it.
TEST(LoggingFormat, ColoursStayWhileOutsideEscapesAreShown) {
    const logging::Field fields[] = {logging::field("error", "\x1b[2Jboom\n")};
    const logging::Record record{Level::Error, "x", "failed \x1b[31m", fields};
    EXPECT_EQ(logging::format_line(record, true, "t"),
              "\x1b[2mt\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mx:\x1b[0m failed \\x1b[31m "
              "\x1b[3merror\x1b[0m=\\x1b[2Jboom\\n");
}

// The capture is built with the filter "info", so the debug record is dropped before it is
// recorded. `field()` looks up a recorded field by key.
TEST(LoggingCapture, CapturedRecordsCarryFields) {
    testing_support::LogCapture capture("info");
    logging::debug("t", "dropped");
    logging::info("t", "kept", logging::field("key", "value"));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "kept");
    EXPECT_EQ(lines[0].field("key"), "value");
}

}  // namespace
