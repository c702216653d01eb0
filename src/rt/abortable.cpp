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

// The task's machinery may still touch the state on the strand after the task ended, so a
// reference is only ever dropped there.
void release_on_strand(std::shared_ptr<AbortState> state) {
    auto& strand = state->strand;
    asio::post(strand, [keep = std::move(state)] {});
}

}  // namespace detail

AbortHandle& AbortHandle::operator=(const AbortHandle& other) {
    if (this != &other) {
        release();
        state_ = other.state_;
    }
    return *this;
}

AbortHandle& AbortHandle::operator=(AbortHandle&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

AbortHandle::~AbortHandle() {
    release();
}

void AbortHandle::release() {
    if (state_) detail::release_on_strand(std::move(state_));
}

void AbortHandle::abort() const {
    if (!state_ || state_->finished.load()) return;
    // cancellation_signal is not thread-safe: emit it where the task runs.
    asio::post(state_->strand, [state = state_] {
        if (!state->finished.load()) state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool AbortHandle::is_finished() const {
    return !state_ || state_->finished.load();
}

AbortHandle spawn_abortable(const Handle& handle, Task<void> task) {
    auto state = std::make_shared<detail::AbortState>(handle.executor());
    const auto id = handle.group().reserve();
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                [state, id, handle](std::exception_ptr error) {
                                                    state->finished.store(true);
                                                    detail::report_task_failure(error);
                                                    handle.group().finish(id);
                                                    detail::release_on_strand(state);
                                                }));
    AbortHandle aborter(std::move(state));
    // The runtime's shutdown reaches it as an abort.
    handle.group().arm(id, [aborter] { aborter.abort(); });
    return aborter;
}

}  // namespace rt
