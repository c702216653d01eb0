// The answer being streamed: a newer answer, or the end-of-meeting summary, cancels it. The
// summary's own passes are never recorded here, so no answer cuts them.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "llm/proxy.hpp"

namespace trigger {

struct CurrentAnswer {
    std::optional<std::string> trigger_id;
    std::optional<llm::AnswerStream> stream;

    // Aborts and releases the stream, if any, and clears the trigger id. Called under the lock
    // that guards this record.
    void cancel() {
        if (auto running = std::exchange(stream, std::nullopt)) running->abort();
        trigger_id.reset();
    }
};

}  // namespace trigger
