// The meeting summary's passes through the language-model relay: one pass for a short
// transcript; for a long one, a condensing pass per part and a combining pass over the notes.
// Only the final pass is shown, as an answer of trigger "summary".
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "llm/proxy.hpp"
#include "rt/runtime.hpp"
#include "util/expected.hpp"

namespace llm {

// Every fixed text, byte for byte ("—" is U+2014, "⏹" is U+23F9). "{name}" is the user-name
// placeholder of the two prompts; "{}" marks where the parts are filled in.
namespace summary_text {

inline constexpr std::string_view kSummaryPrompt =
    "You are summarising a meeting from its speaker-tagged transcript. `[them]` is everyone other "
    "than {name}; `[me]` is {name}. Write a concise plain-text summary with these sections, each "
    "on its own line and omitted entirely when there is nothing to put in it: \"Discussed:\" a "
    "few short bullet lines of what was covered; \"Decisions:\" what was actually agreed; "
    "\"Action items:\" each with an owner if the transcript names one; \"Open questions:\" "
    "anything left unresolved. Use \"-\" for bullets. No markdown headings, no bold, no "
    "preamble, no closing remarks. Base every line strictly on the transcript: never invent "
    "decisions, owners, dates or numbers, and if the transcript is too fragmentary to summarise, "
    "say exactly that in one line. Speech-to-text errors are expected \u2014 read through obvious "
    "mistranscriptions rather than quoting them.";
inline constexpr std::string_view kPartNotesPrompt =
    "You are taking notes on ONE PART of a longer meeting transcript. `[them]` is everyone other "
    "than {name}; `[me]` is {name}. Write terse factual notes: topics raised, anything decided, "
    "anything assigned and to whom, and questions left hanging. Use \"-\" bullets, no headings, "
    "no preamble. Do not write a conclusion or an overall summary \u2014 this is only part of the "
    "meeting and other parts are being processed separately. Never invent decisions, owners, "
    "dates or numbers. Read through obvious speech-to-text errors rather than quoting them.";
inline constexpr std::string_view kTranscriptBefore = "Meeting transcript:\n";
inline constexpr std::string_view kTranscriptAfter = "\nSummarise it as instructed.";
inline constexpr std::string_view kNotesBefore =
    "These are notes taken from consecutive parts of one meeting, in order:\n";
inline constexpr std::string_view kNotesAfter =
    "\nWrite the single combined summary as instructed. Merge duplicates across parts and keep "
    "it about the meeting as a whole.";
// "\n--- Part {k} of {n} ---\n"
inline constexpr std::string_view kPartHeaderBefore = "\n--- Part ";
inline constexpr std::string_view kPartHeaderMiddle = " of ";
inline constexpr std::string_view kPartHeaderAfter = " ---\n";
inline constexpr std::string_view kHeadMarker = "[earlier part of the meeting was dropped]\n";
inline constexpr std::string_view kEmptyTranscript = "Nothing was transcribed in this session yet.";
inline constexpr std::string_view kEmptySummary = "The summary came back empty.";
// "Could not summarise part {k} of {n}: {error}. The transcript has been kept — press ⏹ again
// to retry."
inline constexpr std::string_view kCondenseFailedBefore = "Could not summarise part ";
inline constexpr std::string_view kCondenseFailedMiddle = " of ";
inline constexpr std::string_view kCondenseFailedError = ": ";
inline constexpr std::string_view kCondenseFailedAfter =
    ". The transcript has been kept \u2014 press \u23F9 again to retry.";
// The error of a pass whose stream stopped without its end: what came is not the whole text.
inline constexpr std::string_view kStreamCut = "the summary stream stopped before its end";

}  // namespace summary_text

// A transcript of at most this many bytes is summarised in one pass.
inline constexpr std::size_t kSummaryChunkBytes = 45000;

// Runs of whole lines, each ending in "\n", at most `limit` bytes unless one line is longer;
// "\r\n" and "\n" both end a line, and a blank result is left out.
std::vector<std::string> split_transcript_chunks(std::string_view transcript,
                                                 std::size_t limit = kSummaryChunkBytes);

std::string single_pass_text(std::string_view transcript);
std::string combining_text(std::string_view notes);
std::string part_header(std::size_t part, std::size_t parts);
std::string condense_failed_text(std::size_t part, std::size_t parts, std::string_view error);

// What the passes need; nothing here reaches the shared state.
struct SummaryRequest {
    std::string transcript;  // the whole text, head marker included
    std::size_t lines = 0;
    std::string user_name;
    std::string language;
    std::string trigger_id;
    ProxyClient client;
};

// Where the final pass's events go. No pass is ever made the current answer: an answer started
// meanwhile streams beside the summary and never cuts it.
struct SummarySinks {
    // Sends an answer event to every window.
    std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
};

// The summary text as received, or the error text the user was shown.
using SummaryOutcome = util::Expected<std::string, std::string>;

// Steps from the prompt to the final pass. Emits the final pass's tokens and exactly one
// "answer:done" (a failed condensing pass's, or the final pass's).
rt::Task<SummaryOutcome> run_summary_passes(SummaryRequest request, SummarySinks sinks);

}  // namespace llm
