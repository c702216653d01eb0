/*
 * Holds the selectable languages as a fixed table of codes and English labels. language_table
 * hands out the whole table, and language_label finds the label of one code.
 */
#include "languages.hpp"

namespace languages {
namespace {

// The array's size is fixed by kLanguageCount, so more entries than that fail to compile.
constexpr std::array<LanguageEntry, kLanguageCount> kTable = {{
    {"multi", "Multilingual (auto-detect)"},
    {"af", "Afrikaans"},
    {"ar", "Arabic"},
    {"hy", "Armenian"},
    {"be", "Belarusian"},
    {"bn", "Bengali"},
    {"bs", "Bosnian"},
    {"bg", "Bulgarian"},
    {"ca", "Catalan"},
    {"zh", "Chinese"},
    {"hr", "Croatian"},
    {"cs", "Czech"},
    {"da", "Danish"},
    {"nl", "Dutch"},
    {"en", "English"},
    {"et", "Estonian"},
    {"fi", "Finnish"},
    {"fr", "French"},
    {"ka", "Georgian"},
    {"de", "German"},
    {"el", "Greek"},
    {"gu", "Gujarati"},
    {"he", "Hebrew"},
    {"hi", "Hindi"},
    {"hu", "Hungarian"},
    {"id", "Indonesian"},
    {"it", "Italian"},
    {"ja", "Japanese"},
    {"kn", "Kannada"},
    {"ko", "Korean"},
    {"lv", "Latvian"},
    {"lt", "Lithuanian"},
    {"mk", "Macedonian"},
    {"ms", "Malay"},
    {"mr", "Marathi"},
    {"ne", "Nepali"},
    {"no", "Norwegian"},
    {"fa", "Persian"},
    {"pl", "Polish"},
    {"pt", "Portuguese"},
    {"pa", "Punjabi"},
    {"ro", "Romanian"},
    {"ru", "Russian"},
    {"sr", "Serbian"},
    {"sk", "Slovak"},
    {"sl", "Slovenian"},
    {"es", "Spanish"},
    {"sv", "Swedish"},
    {"tl", "Tagalog"},
    {"ta", "Tamil"},
    {"te", "Telugu"},
    {"th", "Thai"},
    {"tr", "Turkish"},
    {"uk", "Ukrainian"},
    {"ur", "Urdu"},
    {"vi", "Vietnamese"},
}};

}  // namespace

// Returns a reference to static storage, valid for the whole run.
const std::array<LanguageEntry, kLanguageCount>& language_table() {
    return kTable;
}

// Linear scan in table order with exact byte comparison; nothing when no entry matches.
std::optional<std::string_view> language_label(std::string_view code) {
    for (const auto& entry : kTable) {
        // The returned view refers to a string literal, so it stays valid after the call.
        if (entry.code == code) return entry.label;
    }
    return std::nullopt;
}

}  // namespace languages
