/*
 * Turns a meeting script's text into scripted relay replies and picks the reply for a given relay
 * prompt. parse_meeting_script reads line by line and remembers the latest speech line, so each
 * "answer:" line is paired with the speech above it. It also gathers the "summary:" lines and
 * joins them once the text ends. scripted_reply tells prompts apart by how the system prompt
 * opens. The summary prompt gets the joined summary and a notes-on-one-part prompt gets nothing.
 * Any other prompt gets the answer whose question occurs latest in the user text.
 */
#include "meeting_script.hpp"

#include <algorithm>
#include <cstddef>
#include <sstream>

namespace devservice {
namespace {

// How the system prompts of the summary's passes open: the summary (single or combining pass)
// and the notes on one part of a long meeting, which get no scripted reply.
constexpr std::string_view kSummaryPromptOpening = "You are summarising a meeting ";
constexpr std::string_view kNotesPromptOpening = "You are taking notes on ONE PART ";
// Carriage returns count as blank, so files with CRLF line ends trim the same as LF files.
constexpr std::string_view kBlank = " \t\r";

// Text that is all blank comes back empty; for example "  hi \r" becomes "hi".
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// The text of "SPEAKER START END TEXT": what follows the third field; empty when there is none.
std::string_view speech_text(std::string_view row) {
    // Each pass skips the blanks and then one field. std::min turns a missing position (npos) into
    // the end, so a row with three fields or fewer ends empty. "ANA 0:01 0:05" gives "", while
    // "ANA 0:01 0:05 Hello there" gives "Hello there".
    for (int field = 0; field < 3; ++field) {
        row = row.substr(std::min(row.size(), row.find_first_not_of(kBlank)));
        row = row.substr(std::min(row.size(), row.find_first_of(kBlank)));
    }
    return trimmed(row);
}

std::string line_error(std::size_t number, std::string_view what) {
    return "line " + std::to_string(number) + ": " + std::string(what);
}

}  // namespace

std::variant<MeetingScript, MeetingScriptError> parse_meeting_script(std::string_view text) {
    MeetingScript script;
    std::vector<std::string> summary;
    std::optional<std::string> last_speech;
    std::istringstream in{std::string(text)};
    std::size_t number = 0;
    // `number` counts every physical line, blank and comment lines included, so error numbers
    // match the file's own line numbers.
    for (std::string row; std::getline(in, row);) {
        ++number;
        const auto line = trimmed(row);
        if (line.empty() || line.front() == '#') continue;
        const auto word_end = std::min(line.size(), line.find_first_of(kBlank));
        const auto first_word = line.substr(0, word_end);
        // A first word without a trailing colon marks a speech line. Any "key:" word other than
        // "answer:" and "summary:" falls through both branches below and is skipped.
        if (!first_word.ends_with(':')) {
            const auto spoken = speech_text(line);
            if (spoken.empty()) return MeetingScriptError{line_error(number, "no text")};
            // Each speech line replaces the remembered one. Two answers after the same speech line
            // therefore both get that line as their question.
            last_speech = std::string(spoken);
            continue;
        }
        const auto rest = trimmed(line.substr(first_word.size()));
        if (first_word == "answer:") {
            if (!last_speech) {
                return MeetingScriptError{line_error(number, "an answer needs a line above it")};
            }
            if (rest.empty()) return MeetingScriptError{line_error(number, "no words")};
            script.answers.push_back({*last_speech, std::string(rest)});
        } else if (first_word == "summary:") {
            // A bare "summary:" line adds an empty entry, which becomes an empty line in the
            // joined summary.
            summary.emplace_back(rest);
        }
    }
    // Entries are joined with line feeds between them and none at the end: ["A", "B"] becomes
    // "A\nB".
    for (std::size_t i = 0; i < summary.size(); ++i) {
        if (i > 0) script.summary += '\n';
        script.summary += summary[i];
    }
    return script;
}

std::optional<std::string> scripted_reply(const MeetingScript& script, std::string_view system,
                                          std::string_view user) {
    // The summary opening is tested before the notes opening. An empty summary means the script
    // has none, and the caller gets nothing.
    if (system.starts_with(kSummaryPromptOpening)) {
        if (script.summary.empty()) return std::nullopt;
        return script.summary;
    }
    if (system.starts_with(kNotesPromptOpening)) return std::nullopt;
    const MeetingScript::Answer* chosen = nullptr;
    std::size_t chosen_at = 0;
    // rfind gives each question's last position in the user text, and the latest position wins.
    // With question X at 10 and question Y at 40, Y is chosen. On a tie, the answer later in the
    // script wins, because only a strictly earlier position is skipped.
    for (const auto& answer : script.answers) {
        const auto at = user.rfind(answer.question);
        if (at == std::string_view::npos || (chosen && at < chosen_at)) continue;
        chosen = &answer;
        chosen_at = at;
    }
    if (!chosen) return std::nullopt;
    return chosen->words;
}

}  // namespace devservice
