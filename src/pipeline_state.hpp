// The pipeline's records shared through AppState: why an answer is generated, the state of the
// name rule and of the question trigger, and the status refresh's message.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/notify.hpp"

namespace pipeline {

// The empty message of the status-refresh queue.
struct StatusRefresh {};

enum class TriggerKind : std::uint8_t { Name = 0, Question = 1, Hotkey = 2, Summary = 3 };

// The "trigger" text of the answer events and of the log line.
inline std::string_view trigger_wire(TriggerKind kind) {
    switch (kind) {
        case TriggerKind::Name:
            return "name";
        case TriggerKind::Question:
            return "question";
        case TriggerKind::Hotkey:
            return "hotkey";
        case TriggerKind::Summary:
            return "summary";
    }
    return "hotkey";
}

struct NameTriggerState {
    std::vector<std::string> keys;  // the user name first, then each alias; never empty or repeated
    std::optional<std::chrono::steady_clock::time_point> last_fired;
};

struct QuestionTriggerState {
    std::vector<std::string> pending;  // oldest first
    rt::Notify collected;              // notified when `pending` gains a text
    std::optional<std::chrono::steady_clock::time_point> last_remote;
    std::optional<std::chrono::steady_clock::time_point> last_fired;
};

}  // namespace pipeline
