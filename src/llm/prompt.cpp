/*
 * Builds the system prompts sent to the language model. answer_base_prompt joins the fixed
 * instruction texts for a mode, or takes the custom prompt. build_system_prompt then puts the
 * user's name in place of the placeholders and adds the reply-language line. It also adds the role
 * and CV blocks, each trimmed and cut by truncate_context.
 */
#include "llm/prompt.hpp"

#include "languages.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"

namespace llm {
namespace {

using namespace prompt_text;

// Replaces every placeholder from left to right; a name containing "{name}" is not rescanned,
// because base moves past each placeholder it replaces.
std::string replace_name(std::string_view base, std::string_view name) {
    std::string out;
    out.reserve(base.size());
    for (;;) {
        auto at = base.find(kNamePlaceholder);
        // With no placeholder left, substr(0, npos) appends the rest of base before returning.
        out.append(base.substr(0, at));
        if (at == std::string_view::npos) return out;
        out.append(name);
        base.remove_prefix(at + kNamePlaceholder.size());
    }
}

void append_language_line(std::string& out, std::string_view language) {
    // "multi" or a blank language gets the multilingual line.
    if (language == kMultilingualCode || text::trim_whitespace(language).empty()) {
        out.append(kMultilingualLine);
        return;
    }
    out.append(kLanguageLinePrefix);
    // An unknown code stands in as its own label: "xx" gives "Always reply in xx (xx), …".
    out.append(languages::language_label(language).value_or(language));
    out.append(kLanguageLineMiddle);
    out.append(language);
    out.append(kLanguageLineSuffix);
}

}  // namespace

std::string answer_base_prompt(config::Mode mode, std::string_view custom_prompt) {
    switch (mode) {
        case config::Mode::Meeting:
            return std::string(kHyphenRule) + std::string(kMeetingText) + std::string(kSharedRules);
        case config::Mode::Interview:
            return std::string(kHyphenRule) + std::string(kInterviewCvRule) +
                   std::string(kInterviewText) + std::string(kSharedRules);
        case config::Mode::Custom:
            break;
    }
    // Reached for Custom mode, returning the custom prompt unchanged.
    return std::string(custom_prompt);
}

std::optional<std::string> truncate_context(std::string_view context) {
    auto trimmed = text::trim_whitespace(context);
    if (trimmed.empty()) return std::nullopt;
    // npos means the trimmed text fits within kContextLimit and is kept whole; otherwise the text
    // is cut at that byte offset and the truncation marker is added.
    auto cut = text::scalar_offset(trimmed, kContextLimit);
    if (cut == std::string_view::npos) return std::string(trimmed);
    return std::string(trimmed.substr(0, cut)) + std::string(kTruncatedMarker);
}

std::string build_system_prompt(std::string_view base, std::string_view user_name,
                                std::string_view role_context, std::string_view cv_context,
                                std::string_view language) {
    auto name = text::trim_whitespace(user_name);
    // A blank name becomes kDefaultName, used both in the placeholders and in the CV header.
    if (name.empty()) name = kDefaultName;
    auto out = replace_name(base, name);
    // Separates the base prompt from the language line.
    out.push_back(' ');
    append_language_line(out, language);
    if (auto role = truncate_context(role_context)) {
        out.append(kRoleHeader);
        out.append(*role);
    }
    if (auto cv = truncate_context(cv_context)) {
        out.append(kCvHeaderPrefix);
        out.append(name);
        out.append(kCvHeaderMiddle);
        out.append(name);
        out.append(kCvHeaderSuffix);
        out.append(*cv);
    }
    return out;
}

}  // namespace llm
