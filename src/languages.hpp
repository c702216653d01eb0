// The fixed list of languages the user can choose: code (as configured and sent to the
// speech-to-text service) and English label.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace languages {

// Both fields are views of string literals in the tables, so an entry owns nothing and copies
// cheaply.
struct LanguageEntry {
    // Matched byte for byte against the configured text; "multi" is the entry that asks for
    // auto-detection.
    std::string_view code;
    // Shown instead of the code wherever a readable name is needed.
    std::string_view label;
};

// "multi" first, then the languages ordered by their labels.
inline constexpr std::array kLanguages = {
    LanguageEntry{"multi", "Multilingual (auto-detect)"},
    LanguageEntry{"af", "Afrikaans"},
    LanguageEntry{"ar", "Arabic"},
    LanguageEntry{"hy", "Armenian"},
    LanguageEntry{"be", "Belarusian"},
    LanguageEntry{"bn", "Bengali"},
    LanguageEntry{"bs", "Bosnian"},
    LanguageEntry{"bg", "Bulgarian"},
    LanguageEntry{"ca", "Catalan"},
    LanguageEntry{"zh", "Chinese"},
    LanguageEntry{"hr", "Croatian"},
    LanguageEntry{"cs", "Czech"},
    LanguageEntry{"da", "Danish"},
    LanguageEntry{"nl", "Dutch"},
    LanguageEntry{"en", "English"},
    LanguageEntry{"et", "Estonian"},
    LanguageEntry{"fi", "Finnish"},
    LanguageEntry{"fr", "French"},
    LanguageEntry{"ka", "Georgian"},
    LanguageEntry{"de", "German"},
    LanguageEntry{"el", "Greek"},
    LanguageEntry{"gu", "Gujarati"},
    LanguageEntry{"he", "Hebrew"},
    LanguageEntry{"hi", "Hindi"},
    LanguageEntry{"hu", "Hungarian"},
    LanguageEntry{"id", "Indonesian"},
    LanguageEntry{"it", "Italian"},
    LanguageEntry{"ja", "Japanese"},
    LanguageEntry{"kn", "Kannada"},
    LanguageEntry{"ko", "Korean"},
    LanguageEntry{"lv", "Latvian"},
    LanguageEntry{"lt", "Lithuanian"},
    LanguageEntry{"mk", "Macedonian"},
    LanguageEntry{"ms", "Malay"},
    LanguageEntry{"mr", "Marathi"},
    LanguageEntry{"ne", "Nepali"},
    LanguageEntry{"no", "Norwegian"},
    LanguageEntry{"fa", "Persian"},
    LanguageEntry{"pl", "Polish"},
    LanguageEntry{"pt", "Portuguese"},
    LanguageEntry{"pa", "Punjabi"},
    LanguageEntry{"ro", "Romanian"},
    LanguageEntry{"ru", "Russian"},
    LanguageEntry{"sr", "Serbian"},
    LanguageEntry{"sk", "Slovak"},
    LanguageEntry{"sl", "Slovenian"},
    LanguageEntry{"es", "Spanish"},
    LanguageEntry{"sv", "Swedish"},
    LanguageEntry{"tl", "Tagalog"},
    LanguageEntry{"ta", "Tamil"},
    LanguageEntry{"te", "Telugu"},
    LanguageEntry{"th", "Thai"},
    LanguageEntry{"tr", "Turkish"},
    LanguageEntry{"uk", "Ukrainian"},
    LanguageEntry{"ur", "Urdu"},
    LanguageEntry{"vi", "Vietnamese"},
};

// The label of `code`, compared exactly (case-sensitive, untrimmed); nothing when unknown.
constexpr std::optional<std::string_view> language_label(std::string_view code) {
    // Being constexpr, the lookup can run at compile time on a constant code. The codes in
    // kLanguages are all distinct, so the first match is the only one.
    for (const auto& entry : kLanguages) {
        // "EN" or " en" does not match "en", so such input yields nothing.
        if (entry.code == code) return entry.label;
    }
    // Callers decide the fallback; the prompt builder, for instance, shows the code itself when
    // this returns nothing.
    return std::nullopt;
}

}  // namespace languages
