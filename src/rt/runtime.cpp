#include "rt/runtime.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "logging.hpp"

namespace rt {
namespace {

constexpr std::string_view kTarget = "nevlo_rivivud_lib::rt";

thread_local std::optional<Handle> t_current;

}  // namespace

Handle Handle::current() {
    if (!t_current) throw std::logic_error("no runtime entered on this thread");
    return *t_current;
}

std::optional<Handle> Handle::try_current() { return t_current; }

std::size_t Runtime::default_workers() {
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores, 2, 4);
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
    Handle self(io_.get_executor(), blocking_.get_executor());
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        workers_.emplace_back([this, self] {
            EnterGuard entered(self);
            io_.run();
        });
    }
}

Runtime::~Runtime() { shutdown(); }

Handle Runtime::handle() { return Handle(io_.get_executor(), blocking_.get_executor()); }

void Runtime::shutdown() {
    work_.reset();
    io_.stop();
    blocking_.stop();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    workers_.clear();
    blocking_.join();
}

EnterGuard::EnterGuard(const Handle& handle) : previous_(t_current) { t_current = handle; }

EnterGuard::~EnterGuard() { t_current = previous_; }

namespace detail {

void report_task_failure(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return;  // aborted on purpose
        logging::error(kTarget, "task failed", logging::field("error", e.what()));
    } catch (const std::exception& e) {
        logging::error(kTarget, "task failed", logging::field("error", e.what()));
    } catch (...) {
        logging::error(kTarget, "task failed", logging::field("error", "unknown exception"));
    }
}

}  // namespace detail

void spawn(const Handle& handle, Task<void> task) {
    // A strand of its own: the branches of `a || b` inside the task never run at once.
    asio::co_spawn(asio::make_strand(handle.executor()), std::move(task),
                   &detail::report_task_failure);
}

Task<void> sleep_for(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace rt
