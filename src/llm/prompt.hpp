// System prompts for the language-model relay: the fixed instruction texts of the answer modes,
// the user's name, the reply-language line and the role / CV context blocks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"

namespace llm {

// Every fixed text, byte for byte ("—" is U+2014). "{name}" is the user-name placeholder.
namespace prompt_text {

inline constexpr std::string_view kHyphenRule =
    "If the transcript contains no question or request aimed at {name}, reply with "
    "exactly one character: a hyphen. Nothing else. Otherwise: ";
inline constexpr std::string_view kMeetingText =
    "you are helping {name} during a live work meeting. Answer the most recent "
    "question or request directed at {name}, concisely and concretely — 2-4 "
    "sentences unless the question clearly needs more.";
inline constexpr std::string_view kInterviewCvRule =
    "This rule outranks sounding impressive: every technology, employer, duration "
    "and number you state must appear in {name}'s CV below. Before writing, check "
    "each noun you are about to claim against the CV; if it is not there, do not "
    "claim it. Never state a duration in years unless the CV gives it. When the CV "
    "does not cover what was asked, open by saying plainly — in the first person, "
    "as {name} — that you have not done that, then pivot to the closest thing the "
    "CV does show. ";
inline constexpr std::string_view kInterviewText =
    "{name} is the candidate in a job interview and you are answering as {name}. "
    "Answer the most recent question put to {name} — never an earlier one still "
    "visible in the transcript. Use the CV's real employers, projects and results, "
    "connected to what the role needs. Prefer a brief situation, the action {name} "
    "took, and the outcome. Keep it to 3-6 sentences: long enough to be "
    "substantive, short enough to say in one breath.";
inline constexpr std::string_view kSharedRules =
    " Write the exact words {name} should say out loud, in first person as {name} "
    "— the reply itself and never advice about how to reply. Never write \"you "
    "could say\", never describe the answer, never add a preamble, sign-off, "
    "markdown or headings. Natural spoken English that reads aloud smoothly. "
    "Ground the answer in the speaker-tagged transcript and any on-screen text "
    "provided.";
inline constexpr std::string_view kMultilingualLine =
    "Reply in whatever language the other speakers are using.";
// Filled with the language label, then the code.
inline constexpr std::string_view kLanguageLinePrefix = "Always reply in ";
inline constexpr std::string_view kLanguageLineMiddle = " (";
inline constexpr std::string_view kLanguageLineSuffix =
    "), whatever language these instructions are written in.";
inline constexpr std::string_view kRoleHeader =
    "\n\n--- Role / job description: what the employer is LOOKING FOR. This is not what the "
    "speaker has done ---\n";
// Around the name, twice.
inline constexpr std::string_view kCvHeaderPrefix = "\n\n--- ";
inline constexpr std::string_view kCvHeaderMiddle = "'s CV: the ONLY source of ";
inline constexpr std::string_view kCvHeaderSuffix = "'s actual experience ---\n";
inline constexpr std::string_view kDefaultName = "the user";
inline constexpr std::string_view kTruncatedMarker = "\n[truncated]";
inline constexpr std::string_view kNamePlaceholder = "{name}";
inline constexpr std::string_view kMultilingualCode = "multi";

// Characters (Unicode scalar values) of a context block before it is cut.
inline constexpr std::size_t kContextLimit = 6000;

}  // namespace prompt_text

// The base prompt of an answer in `mode`; `custom_prompt` (the configured system prompt) is used
// as stored in custom mode.
std::string answer_base_prompt(config::Mode mode, std::string_view custom_prompt);

// The system prompt: `base` with the user's name, then the reply-language line, then the role
// and CV blocks when their contexts hold anything.
std::string build_system_prompt(std::string_view base, std::string_view user_name,
                                std::string_view role_context, std::string_view cv_context,
                                std::string_view language);

// The trimmed context, cut to the first 6000 characters plus the marker when longer; nothing
// when it is empty or only white space.
std::optional<std::string> truncate_context(std::string_view context);

}  // namespace llm
