// The answer being streamed: a newer answer, or the end-of-meeting summary, cancels it. The
// summary's own passes are never recorded here, so no answer cuts them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "llm/proxy.hpp"

namespace trigger {

// Whether one answer was cancelled, shared by its forwarder and the record. The forwarder sends
// each event of the answer under this lock, so once `cancel` has returned nothing of the answer
// is sent any more but its cancelled end, whatever its queue still holds.
class AnswerGuard {
  public:
    void cancel() {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    // Runs `send` unless the answer was cancelled; false when it was.
    template <class Send>
    bool send_unless_cancelled(Send&& send) {
        std::lock_guard lock(mutex_);
        if (cancelled_) return false;
        std::forward<Send>(send)();
        return true;
    }

  private:
    std::mutex mutex_;
    bool cancelled_ = false;
};

struct CurrentAnswer {
    std::optional<std::string> trigger_id;
    std::optional<llm::AnswerStream> stream;
    std::shared_ptr<AnswerGuard> guard;

    // Marks the answer cancelled, aborts and releases its stream, if any, and clears the trigger
    // id. Called under the lock that guards this record.
    void cancel() {
        if (auto cancelled = std::exchange(guard, nullptr)) cancelled->cancel();
        if (auto running = std::exchange(stream, std::nullopt)) running->abort();
        trigger_id.reset();
    }
};

}  // namespace trigger
