#include "rt/interval.hpp"

namespace rt {
namespace {

// A tick counts as late once it is this far behind its schedule.
constexpr auto kLateTolerance = std::chrono::milliseconds(5);

}  // namespace

Interval::Interval(const Executor& executor, Clock::duration period, MissedTick missed)
    : timer_(executor), period_(period), missed_(missed) {}

Task<Clock::time_point> Interval::tick() {
    const auto scheduled = next_.value_or(Clock::now());
    if (Clock::now() < scheduled) {
        timer_.expires_at(scheduled);
        co_await timer_.async_wait(asio::use_awaitable);
    }
    const auto now = Clock::now();
    const bool late = now > scheduled + kLateTolerance;
    next_ = (late && missed_ == MissedTick::Delay) ? now + period_ : scheduled + period_;
    co_return scheduled;
}

}  // namespace rt
