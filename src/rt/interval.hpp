// A periodic tick whose first tick is immediate.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include "rt/runtime.hpp"

namespace rt {

enum class MissedTick {
    Burst,  // late ticks are delivered at once, one after another, on the original schedule
    Delay,  // after a late tick the schedule restarts one period after it
};

class Interval {
  public:
    Interval(const Executor& executor, Clock::duration period, MissedTick missed);

    // Waits for the next tick and yields its scheduled instant.
    Task<Clock::time_point> tick();
    Clock::duration period() const { return period_; }
    // When the next tick is due (now before the first); `tick()` at or after it does not wait.
    Clock::time_point next_due() const { return next_.value_or(Clock::now()); }

  private:
    asio::steady_timer timer_;
    Clock::duration period_;
    MissedTick missed_;
    std::optional<Clock::time_point> next_;
};

}  // namespace rt
