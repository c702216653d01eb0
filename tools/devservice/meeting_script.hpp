// The relay's scripted replies, read from the sample meeting's script
// (tools/sample-meeting/meeting.txt): the words to say for its questions and its summary, so a
// demo meeting shows what a user would see instead of its prompts echoed back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace devservice {

struct MeetingScript {
    struct Answer {
        std::string question;  // the text of the speech line the answer follows
        std::string words;
    };
    std::vector<Answer> answers;  // in the script's order
    std::string summary;          // the "summary:" lines joined with line feeds; empty: none
};

// The script's lines: "SPEAKER START END TEXT" speech lines, "answer: WORDS" (the words to say
// for the nearest speech line above it), "summary: LINE" (one line of the meeting's summary,
// in order); blank lines, '#' comments and other "key:" lines are skipped. An error names the
// first bad line.
struct MeetingScriptError {
    std::string text;
};
std::variant<MeetingScript, MeetingScriptError> parse_meeting_script(std::string_view text);

// The scripted reply to a relay request: the summary for the summary prompt, otherwise the
// answer whose question appears last in the user text; nothing when the script has none.
std::optional<std::string> scripted_reply(const MeetingScript& script, std::string_view system,
                                          std::string_view user);

}  // namespace devservice
