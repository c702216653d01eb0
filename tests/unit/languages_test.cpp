/*
 * Checks the language table's size, its first, English and last entries, and that label lookup
 * matches a code only exactly: a different case, a leading space, an unknown code or an empty code
 * all give no label.
 */
#include "languages.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Languages, TableShapeAndExactLookup) {
    using languages::kLanguages;
    ASSERT_EQ(kLanguages.size(), 56u);
    EXPECT_EQ(kLanguages.front().code, "multi");
    EXPECT_EQ(kLanguages.front().label, "Multilingual (auto-detect)");
    EXPECT_EQ(kLanguages[14].code, "en");
    EXPECT_EQ(kLanguages.back().code, "vi");
    EXPECT_EQ(kLanguages.back().label, "Vietnamese");

    struct Case {
        const char* code;
        std::optional<std::string_view> label;
    };
    for (const auto& c :
         {Case{"en", "English"}, Case{"EN", {}}, Case{" en", {}},
          Case{"multi", "Multilingual (auto-detect)"}, Case{"xx", {}}, Case{"", {}}}) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(languages::language_label(c.code), c.label);
    }
}

}  // namespace
