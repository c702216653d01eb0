// Tasks that can be stopped from outside: `spawn_abortable` runs a task on a strand of its own
// with a cancellation slot; `AbortHandle::abort` makes the operation it is suspended in (or the
// next one it starts) fail with operation_aborted, so the task ends without doing more.
#pragma once

#include <atomic>
#include <memory>

#include "rt/runtime.hpp"

namespace rt {

namespace detail {
struct AbortState;
}

class AbortHandle {
  public:
    AbortHandle() = default;
    explicit AbortHandle(std::shared_ptr<detail::AbortState> state) : state_(std::move(state)) {}
    AbortHandle(const AbortHandle&) = default;
    AbortHandle(AbortHandle&&) noexcept = default;
    AbortHandle& operator=(const AbortHandle& other);
    AbortHandle& operator=(AbortHandle&& other) noexcept;
    ~AbortHandle();

    // Thread-safe; aborting a finished task, or twice, does nothing.
    void abort() const;
    bool is_finished() const;
    bool valid() const { return state_ != nullptr; }

  private:
    void release();

    std::shared_ptr<detail::AbortState> state_;
};

// Dropping the handle detaches the task; it keeps running.
[[nodiscard]] AbortHandle spawn_abortable(const Handle& handle, Task<void> task);

}  // namespace rt
