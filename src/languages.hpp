// The fixed table of languages the user can choose: the code goes to speech-to-text and into
// the configuration, the label is shown and named in prompts.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace languages {

struct LanguageEntry {
    std::string_view code;
    std::string_view label;
};

inline constexpr std::size_t kLanguageCount = 56;

// "multi" first, then the languages ordered by their labels.
const std::array<LanguageEntry, kLanguageCount>& language_table();

// The label of the first row whose code equals `code` exactly (case-sensitive, untrimmed).
std::optional<std::string_view> language_label(std::string_view code);

}  // namespace languages
