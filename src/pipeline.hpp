// The live meeting pipeline: the transcript consumer, the answer triggers (the name rule and the
// question collection in the consumer, the question task that waits for a pause).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline_state.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "state.hpp"
#include "stt/deepgram.hpp"
#include "transcript/session.hpp"
#include "trigger/hotkey.hpp"

namespace pipeline {

// The transcript consumer: for each segment, in queue order, the echo check (microphone) or
// the echo window update (remote), the session and rolling transcripts, the
// "transcript:segment" event and the answer triggers. Interim results that end without a line
// are withdrawn (an empty-text "transcript:segment" of their id): those of a microphone final
// dropped as echo, and those a withdrawal from the session names. A microphone final kept right
// before the remote speech it turns out to echo is withdrawn from both transcripts and the
// windows; so, with echo suppression on, a microphone final runs its triggers only once the late
// echo limit has passed with the line still kept (remote lines run theirs at once). While the
// meeting ends, segments are stored and shown but run no answer trigger. A finalize's mark is
// answered when the consumer reaches it: every segment ahead of it is in the transcripts. Ends
// when the queue is closed and empty; deferred lines not yet due then fire nothing.
rt::Task<void> stt_consumer_task(shell::AppHandle app, state::AppState state,
                                 rt::Receiver<stt::SttOutput> outputs);

// A word matches a name key at most this far apart (edit distance over the longer length).
inline constexpr float kNameMatchRatio = 0.25f;
inline constexpr std::chrono::seconds kNameCooldown{15};
inline constexpr std::size_t kQuestionMinWords = 3;
inline constexpr std::chrono::milliseconds kQuestionTick{250};
inline constexpr std::chrono::seconds kRemotePause{2};
inline constexpr std::chrono::seconds kQuestionCooldown{4};

// Compared with the first normalised word of a remote final segment.
inline constexpr std::string_view kQuestionOpeners[] = {
    "tell", "walk",      "explain",   "describe", "define",  "compare",
    "give", "summarise", "summarize", "outline",  "clarify", "elaborate"};

struct TriggerTimings {
    float name_match_ratio = kNameMatchRatio;
    rt::Clock::duration name_cooldown = kNameCooldown;
    std::size_t question_min_words = kQuestionMinWords;
    rt::Clock::duration question_tick = kQuestionTick;
    rt::Clock::duration remote_pause = kRemotePause;
    rt::Clock::duration question_cooldown = kQuestionCooldown;
    trigger::AnswerTimings answer;
};

// Letters, digits and white space kept, full lower case, trimmed; nothing when nothing is left.
std::optional<std::string> normalize_name(std::string_view text);
// Letters and digits only, each in full lower case; nothing when nothing is left.
std::optional<std::string> normalize_word(std::string_view text);
// Edit distance in characters over the larger character count; both texts non-empty.
float word_distance_ratio(std::string_view a, std::string_view b);

// Adds the normalised `text` unless it is empty or already present.
void push_unique_key(std::vector<std::string>& keys, std::string_view text);
// A fresh state: the user name's key first, then each alias's, no last trigger.
NameTriggerState name_keys(std::string_view user_name, const std::vector<std::string>& aliases);

// Whether a word of `text` matches one of `keys`, or one word of a key.
bool name_matches(std::string_view text, const std::vector<std::string>& keys,
                  float ratio = kNameMatchRatio);
// Whether a remote final text reads as a question.
bool is_question(std::string_view text, std::size_t min_words = kQuestionMinWords);

// The firing rules over given instants.
bool name_rule_armed(const NameTriggerState& state, rt::Clock::time_point now,
                     const TriggerTimings& timings = {});
bool question_due(const QuestionTriggerState& state, rt::Clock::time_point now,
                  const TriggerTimings& timings = {});

// Step 8 of the transcript consumer, for a segment that was stored and shown: the name rule
// (which waits for its answer step to start the stream) and the question collection.
rt::Task<void> run_answer_triggers(shell::AppHandle app, state::AppState state,
                                   const transcript::TranscriptSegment& segment,
                                   TriggerTimings timings = {});

// Fires one answer for the pending questions once the remote side has paused; never ends.
rt::Task<void> question_trigger_task(shell::AppHandle app, state::AppState state,
                                     TriggerTimings timings = {});

}  // namespace pipeline
