/*
 * Produces a meeting summary through the relay in one or more passes. run_summary_passes uses one
 * pass for a transcript of up to kSummaryChunkBytes. For a longer one it splits the text with
 * split_transcript_chunks, runs condensing passes one after another and joins their notes under
 * part headers for a final combining pass. Each pass opens its own unbounded channel, starts an
 * answer stream into it and drains it with read_pass. Only final_pass forwards tokens to the
 * sinks, and each run emits exactly one answer:done, either from a failed condensing pass or from
 * the final pass.
 */
#include "llm/summary.hpp"

#include "llm/prompt.hpp"
#include "logging.hpp"
#include "rt/queue.hpp"
#include "text/whitespace.hpp"

namespace llm {
namespace {

constexpr std::string_view kTarget = "nevlo_rivivud_lib::llm::summary";

using Json = nlohmann::json;

bool is_blank(std::string_view text) {
    return text::trim_whitespace(text).empty();
}

// What one pass's stream brought: its whole text, or the error that ended it.
struct PassRead {
    SummaryOutcome outcome;
    // Counted only for the completion log.
    std::size_t tokens = 0;
};

// Reads a pass's stream to its `Done`, handing each token to `on_token`. The passes are never
// cancelled, so a queue that closes without `Done` means the stream was stopped part-way: the
// text so far is not the pass's text.
rt::Task<PassRead> read_pass(rt::Receiver<ProxyEvent>& events,
                             std::function<void(const std::string&)> on_token) {
    std::string collected;
    std::size_t tokens = 0;
    for (;;) {
        auto event = co_await events.recv();
        // A queue that closes without Done becomes kStreamCut, and the text collected so far is
        // discarded.
        if (!event) {
            co_return PassRead{util::unexpected(std::string(summary_text::kStreamCut)), tokens};
        }
        if (auto* token = std::get_if<ProxyEvent::Token>(&event->event)) {
            ++tokens;
            collected += token->text;
            // on_token may be empty: condensing passes pass none and only collect the text.
            if (on_token) on_token(token->text);
            continue;
        }
        // An event that is not a token can only be Done, since the variant has two alternatives.
        auto error = std::get<ProxyEvent::Done>(event->event).error;
        if (error) co_return PassRead{util::unexpected(std::move(*error)), tokens};
        co_return PassRead{std::move(collected), tokens};
    }
}

// A condensing pass: the collected text, or the stream's error. Nothing is shown.
rt::Task<SummaryOutcome> condense_pass(const ProxyClient& client, std::string system,
                                       std::string user) {
    auto channel = rt::unbounded_channel<ProxyEvent>();
    // The handle is held until the pass ends, and abort is never called on it.
    auto stream =
        start_answer_stream(client, std::move(system), std::move(user), std::move(channel.sender));
    // read_pass borrows channel.receiver, which stays valid because the read is awaited inside
    // this frame.
    auto reading = read_pass(channel.receiver, {});
    auto read = co_await std::move(reading);
    co_return std::move(read.outcome);
}

// The final pass, streamed to the user as the summary's answer. It is not registered as the
// current answer: answers started meanwhile run beside it, and the summary always gets its whole
// text.
rt::Task<SummaryOutcome> final_pass(const SummaryRequest& request, const SummarySinks& sinks,
                                    std::string system, std::string user) {
    auto channel = rt::unbounded_channel<ProxyEvent>();
    auto stream = start_answer_stream(request.client, std::move(system), std::move(user),
                                      std::move(channel.sender));
    const auto& trigger_id = request.trigger_id;
    // The lambda captures sinks and trigger_id by reference, which holds because read_pass
    // finishes before this frame returns.
    auto reading = read_pass(channel.receiver, [&](const std::string& token) {
        sinks.emit("answer:token", Json{{"token", token}, {"triggerId", trigger_id}});
    });
    auto read = co_await std::move(reading);
    if (!read.outcome) {
        const auto& error = read.outcome.error();
        logging::error(kTarget, "summary: stream failed", logging::field("error", error));
        // The shown answer ends with the stream's raw error, and the same text is returned to the
        // caller.
        sinks.emit("answer:done", Json{{"error", error}, {"triggerId", trigger_id}});
        co_return std::move(read.outcome);
    }
    const auto& collected = *read.outcome;
    logging::info(kTarget, "summary: complete", logging::field("tokens", read.tokens),
                  logging::field("chars", collected.size()));
    // Done is emitted with a null error before the blank check, so a blank text still ends the
    // shown answer normally while the caller gets kEmptySummary.
    sinks.emit("answer:done", Json{{"error", nullptr}, {"triggerId", trigger_id}});
    if (is_blank(collected)) co_return util::unexpected(std::string(summary_text::kEmptySummary));
    co_return std::move(read.outcome);
}

}  // namespace

std::vector<std::string> split_transcript_chunks(std::string_view transcript, std::size_t limit) {
    std::vector<std::string> parts;
    std::string current;
    std::size_t start = 0;
    while (start < transcript.size()) {
        auto end = transcript.find('\n', start);
        const bool ended = end != std::string_view::npos;
        auto line = transcript.substr(start, ended ? end - start : std::string_view::npos);
        // Only a line ended by a newline loses a trailing CR; a final line with no newline keeps
        // it.
        if (ended && line.ends_with('\r')) line.remove_suffix(1);
        start = ended ? end + 1 : transcript.size();
        // A run is closed when adding the line and its newline would pass limit, unless the run is
        // empty, so an over-long line forms a run alone. Example with limit 10 and
        // "abc\ndefgh\nij": "abc\n" is 4 bytes, 4+5+1=10 keeps "defgh" in the run, then 10+2+1=13
        // closes it, giving "abc\ndefgh\n" and "ij\n".
        if (!current.empty() && current.size() + line.size() + 1 > limit) {
            parts.push_back(std::move(current));
            current.clear();
        }
        current += line;
        current += '\n';
    }
    // Only the last run is tested for blankness; a transcript ending in a newline adds no empty
    // line because the loop stops once start reaches the end.
    if (!is_blank(current)) parts.push_back(std::move(current));
    return parts;
}

std::string single_pass_text(std::string_view transcript) {
    std::string out(summary_text::kTranscriptBefore);
    out += transcript;
    out += summary_text::kTranscriptAfter;
    return out;
}

std::string combining_text(std::string_view notes) {
    std::string out(summary_text::kNotesBefore);
    out += notes;
    out += summary_text::kNotesAfter;
    return out;
}

// Example: part_header(2, 3) gives "\n--- Part 2 of 3 ---\n", with parts counted from 1.
std::string part_header(std::size_t part, std::size_t parts) {
    std::string out(summary_text::kPartHeaderBefore);
    out += std::to_string(part);
    out += summary_text::kPartHeaderMiddle;
    out += std::to_string(parts);
    out += summary_text::kPartHeaderAfter;
    return out;
}

// Example: part 2 of 3 with error "x" gives "Could not summarise part 2 of 3: x. The transcript
// has been kept" followed by the retry hint.
std::string condense_failed_text(std::size_t part, std::size_t parts, std::string_view error) {
    std::string out(summary_text::kCondenseFailedBefore);
    out += std::to_string(part);
    out += summary_text::kCondenseFailedMiddle;
    out += std::to_string(parts);
    out += summary_text::kCondenseFailedError;
    out += error;
    out += summary_text::kCondenseFailedAfter;
    return out;
}

rt::Task<SummaryOutcome> run_summary_passes(SummaryRequest request, SummarySinks sinks) {
    auto system = build_system_prompt(summary_text::kSummaryPrompt, request.user_name, "", "",
                                      request.language);
    std::string user;
    // The size is counted in bytes; a transcript of exactly kSummaryChunkBytes still takes the
    // single pass.
    if (request.transcript.size() <= kSummaryChunkBytes) {
        logging::info(kTarget, "summary: single pass", logging::field("lines", request.lines),
                      logging::field("transcript_chars", request.transcript.size()));
        user = single_pass_text(request.transcript);
    } else {
        // Uses the default limit, which equals the single-pass threshold, so each part fits what
        // one pass accepts unless a single line is longer.
        const auto parts = split_transcript_chunks(request.transcript);
        logging::info(kTarget, "summary: condensing a long meeting in passes",
                      logging::field("transcript_chars", request.transcript.size()),
                      logging::field("parts", parts.size()));
        const auto part_system = build_system_prompt(summary_text::kPartNotesPrompt,
                                                     request.user_name, "", "", request.language);
        std::string notes;
        // Passes run one after another, each awaited before the next starts, so the notes stay in
        // part order.
        for (std::size_t k = 0; k < parts.size(); ++k) {
            auto pass = condense_pass(request.client, part_system, single_pass_text(parts[k]));
            auto outcome = co_await std::move(pass);
            if (!outcome) {
                logging::error(kTarget, "summary: condense pass failed",
                               logging::field("part", k + 1),
                               logging::field("error", outcome.error()));
                // The first failure stops the run: no further part and no final pass run, and this
                // done is the only one the run emits.
                auto text = condense_failed_text(k + 1, parts.size(), outcome.error());
                sinks.emit("answer:done", Json{{"error", text}, {"triggerId", request.trigger_id}});
                co_return util::unexpected(std::move(text));
            }
            notes += part_header(k + 1, parts.size());
            // Whitespace around each pass's text is trimmed so that the header and the newline
            // frame it.
            notes += text::trim_whitespace(*outcome);
            notes += '\n';
        }
        user = combining_text(notes);
    }
    // The final pass emits its own answer:done on both success and failure.
    auto pass = final_pass(request, sinks, std::move(system), std::move(user));
    auto outcome = co_await std::move(pass);
    co_return outcome;
}

}  // namespace llm
