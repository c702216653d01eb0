// The answer triggers: the name rule and the question collection for each transcript segment,
// and the question task.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "logging.hpp"
#include "pipeline.hpp"
#include "rt/interval.hpp"
#include "text/distance.hpp"
#include "text/unicode.hpp"
#include "text/whitespace.hpp"

namespace pipeline {
namespace {

constexpr std::string_view kTarget = "nevlo_rivivud_lib::pipeline";

bool is_white_space(char32_t c) {
    // Uses the Unicode White_Space property, so separators beyond ASCII, such as no-break space,
    // split words too.
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// Calls `f` with each scalar value of `utf8` and the byte range it covers; an ill-formed
// sequence counts as one U+FFFD.
template <class F>
void for_each_scalar(std::string_view utf8, F f) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    int32_t at = 0;
    while (at < length) {
        const int32_t start = at;
        UChar32 c;
        // U8_NEXT moves `at` past the sequence and gives a negative value when the bytes are
        // ill-formed. The substitution keeps callers on scalar values while the byte range still
        // covers the bad bytes.
        U8_NEXT(bytes, at, length, c);
        if (c < 0) c = 0xFFFD;
        f(static_cast<char32_t>(c),
          utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    }
}

// The pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t word_start = 0;
    std::size_t offset = 0;
    bool in_word = false;
    for_each_scalar(text, [&](char32_t c, std::string_view bytes) {
        if (is_white_space(c)) {
            // `offset` is the byte position of the current scalar, so each word is a view into
            // `text` and must not outlive it. Runs of white space, including leading or trailing
            // ones, produce no empty word: "  ab  c " gives "ab" and "c".
            if (in_word) words.push_back(text.substr(word_start, offset - word_start));
            in_word = false;
        } else if (!in_word) {
            word_start = offset;
            in_word = true;
        }
        offset += bytes.size();
    });
    // A last word that is not followed by white space.
    if (in_word) words.push_back(text.substr(word_start));
    return words;
}

std::size_t scalar_count(std::string_view utf8) {
    std::size_t count = 0;
    for_each_scalar(utf8, [&count](char32_t, std::string_view) { ++count; });
    return count;
}

// Whether the edit distance of `a` and `b` over the longer length is at most `ratio`.
bool within_ratio(std::string_view a, std::string_view b, float ratio,
                  text::DistanceScratch& scratch) {
    const auto longer = std::max(scalar_count(a), scalar_count(b));
    if (longer == 0) return false;
    // The limit is rounded down. Example: with ratio 0.25, an 8-scalar word allows 2 edits, while
    // anything of 3 scalars or fewer needs an exact match.
    const auto limit = static_cast<std::size_t>(std::floor(ratio * static_cast<float>(longer)));
    return text::levenshtein(a, b, limit, scratch) <= limit;
}

bool word_matches_key(std::string_view word, std::string_view key, float ratio,
                      text::DistanceScratch& scratch) {
    if (within_ratio(word, key, ratio, scratch)) return true;
    // Lets one spoken word match one part of a multi-word key. Example: "ada" matches the key "ada
    // lovelace" through its part "ada".
    for (const auto part : split_white_space(key)) {
        if (within_ratio(word, part, ratio, scratch)) return true;
    }
    return false;
}

// "?" and the question marks of the languages offered: the Arabic "؟" (also Persian and Urdu),
// the full-width "？" of Chinese and Japanese, and the small forms "﹖" and "︖".
constexpr std::string_view kQuestionMarks[] = {"?", "\u061F", "\uFF1F", "\uFE56", "\uFE16"};

bool ends_with_question_mark(std::string_view text) {
    return std::ranges::any_of(kQuestionMarks,
                               [text](std::string_view mark) { return text.ends_with(mark); });
}

bool is_opener(std::string_view word) {
    return std::ranges::find(kQuestionOpeners, word) != std::end(kQuestionOpeners);
}

std::string join_spaces(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& piece : texts) {
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

bool elapsed_at_least(std::optional<rt::Clock::time_point> since, rt::Clock::time_point now,
                      rt::Clock::duration span) {
    return since && now - *since >= span;
}

}  // namespace

std::optional<std::string> normalize_name(std::string_view text) {
    std::string kept;
    for_each_scalar(text, [&kept](char32_t c, std::string_view bytes) {
        // Keeps the original bytes of letters, digits and white space and drops the rest, so
        // "O'Neil," becomes "oneil". White space is kept, so trimming happens only after lowering.
        if (text::is_letter_or_digit(c) || is_white_space(c)) kept += bytes;
    });
    auto lowered = text::lower_full(kept);
    auto trimmed = text::trim_whitespace(lowered);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> normalize_word(std::string_view text) {
    std::string out;
    for_each_scalar(text, [&out](char32_t c, std::string_view bytes) {
        // Lowers each kept scalar on its own and concatenates the results.
        if (text::is_letter_or_digit(c)) out += text::lower_full(bytes);
    });
    if (out.empty()) return std::nullopt;
    return out;
}

float word_distance_ratio(std::string_view a, std::string_view b) {
    const auto longer = std::max(scalar_count(a), scalar_count(b));
    if (longer == 0) return 0.0f;
    // Passes `longer` as the bound, which the edit distance can never exceed, so the exact
    // distance is returned.
    const auto distance = text::levenshtein(a, b, longer);
    return static_cast<float>(distance) / static_cast<float>(longer);
}

void push_unique_key(std::vector<std::string>& keys, std::string_view text) {
    auto key = normalize_name(text);
    // Normalising first merges keys that differ only in case or punctuation, such as "Ada" and
    // "ada!".
    if (!key || std::ranges::find(keys, *key) != keys.end()) return;
    keys.push_back(std::move(*key));
}

NameTriggerState name_keys(std::string_view user_name, const std::vector<std::string>& aliases) {
    NameTriggerState state;
    push_unique_key(state.keys, user_name);
    for (const auto& alias : aliases) push_unique_key(state.keys, alias);
    return state;
}

bool name_matches(std::string_view text, const std::vector<std::string>& keys, float ratio) {
    text::DistanceScratch scratch;
    for (const auto word : split_white_space(text)) {
        // A word made only of punctuation normalises to nothing and is skipped.
        auto normalized = normalize_name(word);
        if (!normalized) continue;
        for (const auto& key : keys) {
            if (word_matches_key(*normalized, key, ratio, scratch)) return true;
        }
    }
    return false;
}

bool is_question(std::string_view text, std::size_t min_words) {
    std::vector<std::string> words;
    for (const auto word : split_white_space(text)) {
        if (auto normalized = normalize_word(word)) words.push_back(std::move(*normalized));
    }
    // Counts normalised words only. Example: "so, what?" has 2, fewer than 3, so it is no question
    // despite its mark.
    if (words.size() < min_words) return false;
    const auto trimmed = text::trim_whitespace(text);
    // Trimming first means spaces after a "?" do not hide it. Only the first word is checked for
    // an opener: "Tell me more" qualifies.
    return ends_with_question_mark(trimmed) || is_opener(words.front());
}

bool name_rule_armed(const NameTriggerState& state, rt::Clock::time_point now,
                     const TriggerTimings& timings) {
    // With no keys, the name rule never fires.
    if (state.keys.empty()) return false;
    return !state.last_fired || elapsed_at_least(state.last_fired, now, timings.name_cooldown);
}

bool question_due(const QuestionTriggerState& state, rt::Clock::time_point now,
                  const TriggerTimings& timings) {
    if (state.pending.empty()) return false;
    // With no remote result yet recorded, no pause has begun and nothing is due.
    if (!elapsed_at_least(state.last_remote, now, timings.remote_pause)) return false;
    return !state.last_fired || elapsed_at_least(state.last_fired, now, timings.question_cooldown);
}

rt::Task<void> run_answer_triggers(shell::AppHandle app, state::AppState state,
                                   const transcript::TranscriptSegment& segment,
                                   TriggerTimings timings) {
    // While not listening, segments change no trigger state at all.
    if (!state.name_listening->load(std::memory_order_acquire)) co_return;
    const bool remote = segment.speaker == stt::Speaker::Them;
    if (!segment.is_final) {
        // A remote interim marks the remote side as still speaking, which pushes the pause back.
        if (remote) state.question_trigger->lock()->last_remote = rt::Clock::now();
        co_return;
    }

    bool fired = false;
    {
        // The lock covers only the check and the stamp and is released before the answer is
        // awaited.
        auto names = state.name_trigger->lock();
        const auto now = rt::Clock::now();
        if (name_rule_armed(*names, now, timings) &&
            name_matches(segment.text, names->keys, timings.name_match_ratio)) {
            // The cooldown counts from the moment of firing, not from the end of the answer.
            names->last_fired = now;
            fired = true;
        }
    }
    if (fired) {
        logging::info(kTarget, "name trigger fired");
        auto answer =
            trigger::fire_answer(app, state, std::string(text::trim_whitespace(segment.text)),
                                 false, TriggerKind::Name, timings.answer);
        co_await std::move(answer);
        // After a name answer, the collected questions are dropped and the question cooldown
        // starts, so the question task does not answer them again. The segment that fired is
        // neither collected nor counted toward the pause.
        auto questions = state.question_trigger->lock();
        questions->pending.clear();
        questions->last_fired = rt::Clock::now();
        co_return;
    }

    if (!remote) co_return;
    auto questions = state.question_trigger->lock();
    // Every remote final restarts the pause, whether or not it is a question.
    questions->last_remote = rt::Clock::now();
    if (is_question(segment.text, timings.question_min_words)) {
        questions->pending.emplace_back(text::trim_whitespace(segment.text));
        // Wakes the question task if it sleeps because nothing was pending.
        questions->collected.notify_waiters();
    }
}

rt::Task<void> question_trigger_task(shell::AppHandle app, state::AppState state,
                                     TriggerTimings timings) {
    auto executor = co_await boost::asio::this_coro::executor;
    rt::Interval interval(executor, timings.question_tick, rt::MissedTick::Delay);
    for (;;) {
        // Nothing pending, nothing to check: the task sleeps instead of ticking, so an idle
        // application never wakes for it.
        {
            // The waiter is taken before `pending` is checked, so a notification sent between the
            // check and the wait still wakes it.
            auto collected = state.question_trigger->lock()->collected.notified();
            if (state.question_trigger->lock()->pending.empty()) co_await collected.wait();
        }
        // After a wake, checks come at most once per `question_tick`; with Delay, missed ticks are
        // not made up.
        co_await interval.tick();
        // Not listening: the pending questions stay, and the task waits again.
        if (!state.name_listening->load(std::memory_order_acquire)) continue;
        std::optional<std::vector<std::string>> taken;
        {
            auto questions = state.question_trigger->lock();
            const auto now = rt::Clock::now();
            if (question_due(*questions, now, timings)) {
                questions->last_fired = now;
                // All pending questions leave together and are answered as one text joined with
                // single spaces.
                taken = std::exchange(questions->pending, {});
            }
        }
        if (!taken) continue;
        logging::info(kTarget, "question trigger fired (remote speaker paused)",
                      logging::field("count", taken->size()));
        auto answer = trigger::fire_answer(app, state, join_spaces(*taken), true,
                                           TriggerKind::Question, timings.answer);
        co_await std::move(answer);
    }
}

}  // namespace pipeline
