#include "rt/abortable.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace rt {
namespace detail {

struct AbortState {
    explicit AbortState(const Executor& executor) : strand(asio::make_strand(executor)) {}

    asio::strand<Executor> strand;
    asio::cancellation_signal signal;  // touched on the strand only
    std::atomic<bool> finished{false};
};

}  // namespace detail

void AbortHandle::abort() const {
    if (!state_ || state_->finished.load()) return;
    // cancellation_signal is not thread-safe: emit it where the task runs.
    asio::post(state_->strand, [state = state_] {
        if (!state->finished.load()) state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool AbortHandle::is_finished() const { return !state_ || state_->finished.load(); }

AbortHandle spawn_abortable(const Handle& handle, Task<void> task) {
    auto state = std::make_shared<detail::AbortState>(handle.executor());
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                [state](std::exception_ptr error) {
                                                    state->finished.store(true);
                                                    detail::report_task_failure(error);
                                                }));
    return AbortHandle(std::move(state));
}

}  // namespace rt
