/*
 * Pins down the fixed prompt texts and the llm prompt builders: byte lengths and key fragments of
 * the texts, how answer_base_prompt joins them per mode, and how build_system_prompt fills the
 * name and appends the language line, the role and the CV blocks. It also checks truncate_context,
 * which trims white space, counts UTF-8 characters rather than bytes, cuts at 6000 and appends a
 * marker.
 */
#include "llm/prompt.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../test_support.hpp"

namespace {

using namespace llm::prompt_text;

// The line appended for code en, built as "Always reply in <label> (<code>)" with the table label;
// other known codes use the same pattern.
const std::string kEnglishLine =
    "Always reply in English (en), whatever language these instructions are written in.";
// Appended instead of a per-code line when the code is multi, empty or only white space.
const std::string kMultiLine = "Reply in whatever language the other speakers are using.";

using testing_support::repeat;

// Lengths count UTF-8 bytes, so the em dash in the meeting text counts as three; BasePromptByMode
// depends on these sums.
TEST(Prompt, FixedTextsHaveTheirExactByteLengths) {
    struct Case {
        const char* name;
        std::string_view text;
        std::size_t bytes;
    };
    for (const auto& c :
         {Case{"hyphen rule", kHyphenRule, 136}, Case{"meeting text", kMeetingText, 196},
          Case{"interview CV rule", kInterviewCvRule, 480},
          Case{"interview text", kInterviewText, 423}, Case{"shared rules", kSharedRules, 378},
          Case{"multilingual line", kMultilingualLine, 56}, Case{"role header", kRoleHeader, 106},
          Case{"truncation marker", kTruncatedMarker, 12}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text.size(), c.bytes);
    }
    EXPECT_TRUE(kHyphenRule.ends_with("Otherwise: "));
    EXPECT_TRUE(kMeetingText.starts_with("you are helping {name}"));
    EXPECT_TRUE(kSharedRules.starts_with(" Write the exact words"));
    EXPECT_NE(kSharedRules.find("Never write \"you could say\", never"), std::string_view::npos);
    EXPECT_NE(kMeetingText.find("concretely \xE2\x80\x94 2-4"), std::string_view::npos);
}

TEST(Prompt, BasePromptByMode) {
    const auto meeting = llm::answer_base_prompt(config::Mode::Meeting, "ignored");
    // Meeting mode concatenates hyphen rule, meeting text and shared rules with no separator: 136
    // + 196 + 378 = 710 bytes.
    EXPECT_EQ(meeting.size(), 136u + 196u + 378u);
    EXPECT_TRUE(meeting.starts_with("If the transcript contains no question"));
    // The hyphen rule's trailing "Otherwise: " runs straight into the mode text.
    EXPECT_NE(meeting.find("Otherwise: you are helping {name} during"), std::string::npos);
    EXPECT_NE(meeting.find("needs more. Write the exact words"), std::string::npos);

    const auto interview = llm::answer_base_prompt(config::Mode::Interview, "ignored");
    // Interview mode inserts the CV rule before the interview text: 136 + 480 + 423 + 378 = 1417
    // bytes.
    EXPECT_EQ(interview.size(), 136u + 480u + 423u + 378u);
    EXPECT_NE(interview.find("Otherwise: This rule outranks"), std::string::npos);
    EXPECT_NE(interview.find("CV does show. {name} is the candidate"), std::string::npos);
    EXPECT_NE(interview.find("in one breath. Write the exact words"), std::string::npos);

    // Custom mode returns the given text unchanged, placeholder included, and adds none of the
    // fixed texts; the other modes ignore this argument.
    EXPECT_EQ(llm::answer_base_prompt(config::Mode::Custom, "Be {name}."), "Be {name}.");
    EXPECT_EQ(llm::answer_base_prompt(config::Mode::Custom, ""), "");
}

// The base is followed by a space and the language line; every {name} takes the trimmed name, or
// "the user" when it is blank; the role follows kRoleHeader, trimmed, and the CV follows a header
// naming the person.
TEST(Prompt, BuildSystemPrompt) {
    struct Case {
        const char* label;
        std::string base, name, role, cv, language;
        std::string expected;
    };
    const std::string role_header = std::string(kRoleHeader);
    const Case cases[] = {
        {"name in every placeholder", "{name}, ask {name}{name}", "Ana", "", "", "en",
         "Ana, ask AnaAna " + kEnglishLine},
        {"padded name is trimmed", "Hi {name}.", " \tAna Li\n ", "", "", "en",
         "Hi Ana Li. " + kEnglishLine},
        {"blank name", "Hi {name}.", "  ", "", "cv", "en",
         "Hi the user. " + kEnglishLine +
             "\n\n--- the user's CV: the ONLY source of the user's actual experience ---\ncv"},
        {"empty name", "{name}", "", "", "", "multi", "the user " + kMultiLine},
        {"empty language", "B", "A", "", "", "", "B " + kMultiLine},
        {"blank language", "B", "A", "", "", " \t", "B " + kMultiLine},
        {"unknown code used as its own label", "B", "A", "", "", "xx",
         "B Always reply in xx (xx), whatever language these instructions are written in."},
        {"lookup is case-sensitive", "B", "A", "", "", "EN",
         "B Always reply in EN (EN), whatever language these instructions are written in."},
        {"code is not trimmed", "B", "A", "", "", " de",
         "B Always reply in  de ( de), whatever language these instructions are written in."},
        {"known code", "B", "A", "", "", "de",
         "B Always reply in German (de), whatever language these instructions are written in."},
        {"role then cv", "B", "Ana", "  the role \n", "\nthe cv ", "en",
         "B " + kEnglishLine + role_header + "the role" +
             "\n\n--- Ana's CV: the ONLY source of Ana's actual experience ---\nthe cv"},
        {"white-space role is left out", "B", "Ana", " \n\t ", "", "en", "B " + kEnglishLine},
        {"custom mode with an empty prompt", "", "Ana", "", "", "multi", " " + kMultiLine},
        {"a name holding the placeholder is not expanded again", "{name}!", "{name}", "", "",
         "multi", "{name}! " + kMultiLine},
    };
    // For example, "Hi {name}." with " \tAna Li\n " and en gives "Hi Ana Li. " followed by the
    // English line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(llm::build_system_prompt(c.base, c.name, c.role, c.cv, c.language), c.expected);
    }
}

// The CV rule stays in the interview base with the name filled in, but with no CV text no "--- "
// block is appended.
TEST(Prompt, InterviewWithoutCvKeepsTheRuleAndAddsNoBlock) {
    const auto base = llm::answer_base_prompt(config::Mode::Interview, "");
    const auto prompt = llm::build_system_prompt(base, "Ana", "", "", "en");
    EXPECT_NE(prompt.find("must appear in Ana's CV below"), std::string::npos);
    EXPECT_EQ(prompt.find("--- "), std::string::npos);
    EXPECT_EQ(prompt.find("{name}"), std::string::npos);
    EXPECT_TRUE(
        prompt.ends_with("smoothly. Ground the answer in the speaker-tagged transcript "
                         "and any on-screen text provided. " +
                         kEnglishLine));
}

// The limit is 6000 characters after trimming; a character that would be the 6001st is dropped
// whole and the marker appended, so the kept bytes may exceed 6000.
TEST(Prompt, TruncateContextCountsCharactersAndNeverSplitsOne) {
    const std::string e_acute = "\xC3\xA9";        // 2 bytes
    const std::string euro = "\xE2\x82\xAC";       // 3 bytes
    const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
    const std::string marker(kTruncatedMarker);
    struct Case {
        const char* label;
        std::string context;
        std::optional<std::string> expected;
    };
    // The white-space case includes two non-ASCII space characters, so trimming goes beyond ASCII
    // white space.
    const Case cases[] = {
        {"empty", "", std::nullopt},
        {"white space only", " \n\t\r \xC2\xA0\xE3\x80\x80", std::nullopt},
        {"trimmed", "  text \n", "text"},
        {"6000 two-byte characters kept whole", repeat(e_acute, 6000), repeat(e_acute, 6000)},
        {"6001 two-byte characters cut", repeat(e_acute, 6001), repeat(e_acute, 6000) + marker},
        {"four-byte character as the 6000th", repeat("a", 5999) + emoji + "b",
         repeat("a", 5999) + emoji + marker},
        {"three-byte character as the 6001st", repeat("a", 6000) + euro,
         repeat("a", 6000) + marker},
        {"white space past the limit is trimmed first", "  " + repeat(euro, 6000) + " \n\n",
         repeat(euro, 6000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(llm::truncate_context(c.context), c.expected);
    }
}

// Role and CV are truncated independently: 6001 role characters keep 6000 and 7000 CV characters
// keep 6000, each followed by the marker inside its own block.
TEST(Prompt, LongContextsAreCutInsideTheirBlocks) {
    const auto prompt =
        llm::build_system_prompt("B", "Ana", repeat("r", 6001), repeat("c", 7000), "multi");
    const std::string expected = "B " + kMultiLine + std::string(kRoleHeader) + repeat("r", 6000) +
                                 "\n[truncated]" +
                                 "\n\n--- Ana's CV: the ONLY source of Ana's actual experience "
                                 "---\n" +
                                 repeat("c", 6000) + "\n[truncated]";
    EXPECT_EQ(prompt, expected);
}

}  // namespace
