// The global hotkey and the answer step: one streamed answer per trigger, from the context to
// the relay, and the forwarder that turns its stream into the answer events.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/proxy.hpp"
#include "pipeline_state.hpp"
#include "rt/queue.hpp"
#include "shell/app.hpp"
#include "sidecar/requests.hpp"
#include "state.hpp"
#include "transcript/session.hpp"
#include "trigger/current_answer.hpp"
#include "util/expected.hpp"

namespace trigger {

// The fixed pieces of the user message, byte for byte.
namespace answer_text {
inline constexpr std::string_view kHeading = "Transcript (most recent last):\n";
inline constexpr std::string_view kNoSpeech = "(no speech captured yet)\n";
inline constexpr std::string_view kScreenHeading = "\nOn-screen text:\n";
inline constexpr std::string_view kHeardHeading =
    "\nThe question to answer, as the app heard it:\n";
inline constexpr std::string_view kClosing =
    "\nReply with the exact words the user should say out loud next, in their own voice.";
inline constexpr std::string_view kHeardRule =
    " Answer that question, not an earlier one in the transcript. If it is not in fact a "
    "question or request aimed at the user, follow the hyphen rule instead.";
inline constexpr std::string_view kEllipsis = "\u2026";
}  // namespace answer_text

// Segments of the last two minutes (wall clock, against each segment's time) go into a prompt.
inline constexpr std::uint64_t kTranscriptWindowMs = 120000;
// Unicode scalar values of the screen text shown in "answer:start".
inline constexpr std::size_t kScreenPreviewChars = 400;

struct AnswerTimings {
    rt::Clock::duration screen_deadline = sidecar::kOcrDeadline;
    std::chrono::milliseconds relay_limit = llm::kRelayTimeLimit;
};

// A random UUID version 4, lower case with hyphens.
std::string make_trigger_id();

// The user message of an answer.
std::string build_user_message(const std::vector<transcript::TranscriptSegment>& segments,
                               const std::optional<std::string>& screen,
                               const std::optional<std::string>& heard);

// "screenPreview": null without screen text, else the trimmed text, cut to 400 characters
// plus "…" when longer.
nlohmann::json screen_preview(const std::optional<std::string>& screen);

nlohmann::json answer_start_payload(std::string_view trigger_id, pipeline::TriggerKind kind,
                                    const std::optional<std::string>& heard, std::size_t segments,
                                    const std::optional<std::string>& screen);

// Parses and registers `accelerator` as the only hotkey. An invalid text keeps the previous
// hotkey; a registration the system refuses leaves none.
[[nodiscard]] util::Expected<void, std::string> register_hotkey(const shell::AppHandle& app,
                                                                const state::AppState& state,
                                                                std::string_view accelerator);

// The hotkey's handler: each press spawns one answer step; releases are ignored.
void hotkey_handler(const shell::WeakAppHandle& app, const state::AppState& state,
                    shell::ShortcutState event);

// The answer step: returns once the stream and its forwarder run (or the stream failed at
// once); the answer's outcome reaches the user through the events only.
rt::Task<void> fire_answer(shell::AppHandle app, state::AppState state,
                           std::optional<std::string> heard, bool with_screen,
                           pipeline::TriggerKind kind, AnswerTimings timings = {});

// Emits each token as "answer:token" and the end as "answer:done", each under `guard`. Once the
// answer is cancelled (or its queue closes without `Done`) what is left in the queue is dropped
// and the end is "answer:done" with "cancelled" true.
rt::Task<void> forward_answer_stream(shell::AppHandle app, std::string trigger_id,
                                     rt::Receiver<llm::ProxyEvent> events,
                                     std::shared_ptr<AnswerGuard> guard);

}  // namespace trigger
