#include "rt/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <stdexcept>

#include "logging.hpp"

namespace rt {
namespace {

constexpr std::string_view kTarget = "nevlo_rivivud_lib::rt";

thread_local std::optional<Handle> t_current;

// Shown by top, perf and /proc (at most 15 characters).
void name_this_thread(const char* name) {
    (void)pthread_setname_np(pthread_self(), name);
}

}  // namespace

Handle Handle::current() {
    if (!t_current) throw std::logic_error("no runtime entered on this thread");
    return *t_current;
}

std::optional<Handle> Handle::try_current() {
    return t_current;
}

std::size_t Runtime::default_workers() {
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores, 2, 4);
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads, RuntimeTimings timings)
    // Concurrency hint 1: work a handler queues stays on the worker that queued it instead of
    // waking another, so a chain of hand-offs (an audio frame read, routed, sent) runs on one
    // thread in one go. Every worker still takes shared work and the reactor's events, with
    // full locking; the hint changes only where queued work goes.
    : io_(1),
      work_(asio::make_work_guard(io_)),
      group_(std::make_shared<detail::TaskGroup>()),
      blocking_(std::make_shared<detail::BlockingPool>(blocking_threads)),
      timings_(timings) {
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        workers_.emplace_back([this, self = handle()] {
            name_this_thread("rt-worker");
            EnterGuard entered(self);
            io_.run();
        });
    }
}

Runtime::~Runtime() {
    shutdown();
}

Handle Runtime::handle() {
    return Handle(io_.get_executor(), group_, blocking_);
}

void Runtime::shutdown() {
    if (workers_.empty() && !work_) return;
    const auto deadline = Clock::now() + timings_.shutdown_grace;
    group_->cancel_all();
    if (!group_->wait_until_empty(deadline)) {
        logging::warn(kTarget, "runtime: tasks still running at shutdown are dropped",
                      logging::field("tasks", static_cast<std::int64_t>(group_->running())));
    }
    work_.reset();
    io_.stop();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    workers_.clear();
    if (!blocking_->shutdown(deadline)) {
        logging::warn(kTarget, "runtime: blocking jobs still running at shutdown are abandoned");
    }
}

EnterGuard::EnterGuard(const Handle& handle) : previous_(t_current) {
    t_current = handle;
}

EnterGuard::~EnterGuard() {
    t_current = previous_;
}

bool is_abort(const std::exception& failure) {
    if (const auto* system = dynamic_cast<const boost::system::system_error*>(&failure)) {
        return system->code() == asio::error::operation_aborted;
    }
    if (const auto* both = dynamic_cast<const asio::multiple_exceptions*>(&failure)) {
        try {
            std::rethrow_exception(both->first_exception());
        } catch (const std::exception& first) {
            return is_abort(first);
        } catch (...) {
            return false;
        }
    }
    return false;
}

namespace detail {

std::optional<asio::any_io_executor> current_executor() {
    if (!t_current) return std::nullopt;
    return asio::any_io_executor(t_current->executor());
}

void report_task_failure(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const asio::multiple_exceptions& e) {
        // Both sides of an awaitable `&&`/`||` failed, typically both aborted at shutdown.
        report_task_failure(e.first_exception());
    } catch (const std::exception& e) {
        if (is_abort(e)) return;  // aborted on purpose
        logging::error(kTarget, "task failed", logging::field("error", e.what()));
    } catch (...) {
        logging::error(kTarget, "task failed", logging::field("error", "unknown exception"));
    }
}

TaskGroup::Id TaskGroup::reserve() {
    std::lock_guard lock(mutex_);
    const Id id = ++next_;
    tasks_.emplace(id, nullptr);
    return id;
}

void TaskGroup::arm(Id id, std::function<void()> cancel) {
    std::unique_lock lock(mutex_);
    auto task = tasks_.find(id);
    if (task == tasks_.end()) return;  // already ended
    if (cancelling_) {
        lock.unlock();
        cancel();
        return;
    }
    task->second = std::move(cancel);
}

void TaskGroup::finish(Id id) {
    std::function<void()> cancel;  // dropped outside the lock
    std::lock_guard lock(mutex_);
    auto task = tasks_.find(id);
    if (task == tasks_.end()) return;
    cancel = std::move(task->second);
    tasks_.erase(task);
    if (tasks_.empty()) idle_.notify_all();
}

void TaskGroup::cancel_all() {
    std::vector<std::function<void()>> cancels;
    {
        std::lock_guard lock(mutex_);
        cancelling_ = true;
        for (auto& [id, cancel] : tasks_) {
            if (cancel) cancels.push_back(cancel);
        }
    }
    for (auto& cancel : cancels) cancel();
}

bool TaskGroup::wait_until_empty(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return idle_.wait_until(lock, deadline, [this] { return tasks_.empty(); });
}

std::size_t TaskGroup::running() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

struct BlockingPool::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    std::size_t threads_alive = 0;
    bool stopping = false;
    bool abandoned = false;
};

BlockingPool::BlockingPool(std::size_t threads) : state_(std::make_shared<State>()) {
    state_->threads_alive = threads;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        // The thread holds the state itself: an abandoned thread may outlive the pool.
        threads_.emplace_back([state = state_] {
            name_this_thread("rt-blocking");
            std::unique_lock lock(state->mutex);
            for (;;) {
                state->changed.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
                if (state->stopping) break;
                auto job = std::move(state->jobs.front());
                state->jobs.pop_front();
                lock.unlock();
                job();
                job = nullptr;  // its captures go before the lock is taken again
                lock.lock();
            }
            --state->threads_alive;
            state->changed.notify_all();
        });
    }
}

BlockingPool::~BlockingPool() {
    (void)shutdown(Clock::now());
}

void BlockingPool::post(std::function<void()> job) {
    std::unique_lock lock(state_->mutex);
    if (state_->stopping) {
        lock.unlock();
        keep_for_ever(std::move(job));  // nothing may wake a task of a stopped runtime
        return;
    }
    state_->jobs.push_back(std::move(job));
    state_->changed.notify_one();
}

bool BlockingPool::hand_over(const std::function<void()>& hand_over) {
    std::lock_guard lock(state_->mutex);
    if (state_->abandoned) return false;
    hand_over();
    return true;
}

bool BlockingPool::shutdown(Clock::time_point deadline) {
    if (threads_.empty()) return true;
    std::deque<std::function<void()>> unstarted;
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    unstarted.swap(state_->jobs);
    state_->changed.notify_all();
    lock.unlock();
    unstarted.clear();  // their tasks see the end of their wait
    lock.lock();
    const bool ended =
        state_->changed.wait_until(lock, deadline, [&] { return state_->threads_alive == 0; });
    state_->abandoned = !ended;
    lock.unlock();
    for (auto& thread : threads_) {
        if (ended) {
            thread.join();
        } else {
            thread.detach();
        }
    }
    threads_.clear();
    return ended;
}

}  // namespace detail

namespace {

// One spawned task's cancellation; like the task's own state it is only touched on its strand.
struct SpawnedTask {
    explicit SpawnedTask(const Executor& executor) : strand(asio::make_strand(executor)) {}

    asio::strand<Executor> strand;
    asio::cancellation_signal signal;
};

}  // namespace

void spawn(const Handle& handle, Task<void> task) {
    // A strand of its own: the branches of `a || b` inside the task never run at once.
    auto spawned = std::make_shared<SpawnedTask>(handle.executor());
    auto& group = handle.group();
    const auto id = group.reserve();
    asio::co_spawn(spawned->strand, std::move(task),
                   asio::bind_cancellation_slot(spawned->signal.slot(),
                                                [spawned, id, handle](std::exception_ptr error) {
                                                    detail::report_task_failure(error);
                                                    handle.group().finish(id);
                                                }));
    // Armed after the start is queued: the signal's handler is connected by now.
    group.arm(id, [spawned] {
        asio::post(spawned->strand,
                   [spawned] { spawned->signal.emit(asio::cancellation_type::terminal); });
    });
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
