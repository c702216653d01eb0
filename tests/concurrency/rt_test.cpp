/*
 * Exercises the rt runtime's primitives: unbounded channels (order, closing on the last sender,
 * try_recv, ready, recv_until), oneshot, Notify, abortable spawn, spawn_blocking, Interval, and
 * Runtime shutdown. Most tests build a Runtime and drive one coroutine to its end with run_task,
 * while plain threads send, close or notify so that wakes arrive from outside the runtime.
 * Coroutines take receivers and shared state as parameters or by reference to locals that outlive
 * run_task, so nothing they use dies while they are suspended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rt/abortable.hpp"
#include "rt/interval.hpp"
#include "rt/notify.hpp"
#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "test_support.hpp"
#include "util/expected.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::run_task;

TEST(RtQueue, DeliversInOrderThenClosesOnLastSender) {
    rt::Runtime runtime;
    auto [tx, rx] = rt::unbounded_channel<int>();
    // Copying a sender makes a second one; the queue stays open until both copies are gone.
    auto second = tx;  // two senders
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(second.send(2));
    { auto gone = std::move(tx); }
    // Still succeeds: dropping tx left `second` alive, so the queue is not yet closed.
    EXPECT_TRUE(second.send(3));
    { auto gone = std::move(second); }  // the last sender: the queue closes

    // The loop stops when recv yields an empty optional, which happens only after the queue is
    // drained and closed, so all of 1, 2 and 3 arrive first.
    auto received = run_task(runtime, [](rt::Receiver<int> rx) -> rt::Task<std::vector<int>> {
        std::vector<int> values;
        while (auto value = co_await rx.recv()) values.push_back(*value);
        co_return values;
    }(std::move(rx)));
    EXPECT_EQ(received, (std::vector<int>{1, 2, 3}));
}

TEST(RtQueue, WaitingReceiverWakesOnSendAndOnClose) {
    rt::Runtime runtime;
    auto [tx, rx] = rt::unbounded_channel<std::string>();
    // The thread owns the only sender, so the receiver first parks (20ms before the send), is
    // woken by "late", then parks again until the thread ends and drops the sender.
    std::thread producer([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(tx.send("late"));
        // The second pause keeps the close as a separate wake, after the receiver has already
        // parked again.
        std::this_thread::sleep_for(20ms);
    });  // the sender is dropped when the thread ends
    auto received =
        run_task(runtime, [](rt::Receiver<std::string> rx) -> rt::Task<std::vector<std::string>> {
            std::vector<std::string> values;
            while (auto value = co_await rx.recv()) values.push_back(*value);
            co_return values;
        }(std::move(rx)));
    producer.join();
    EXPECT_EQ(received, (std::vector<std::string>{"late"}));
}

// No runtime is needed: send and is_closed complete without awaiting.
TEST(RtQueue, SendToDroppedReceiverFails) {
    auto [tx, rx] = rt::unbounded_channel<int>();
    EXPECT_TRUE(tx.send(1));
    { auto gone = std::move(rx); }
    // With the receiver gone the send reports failure, and the sender then reports the queue as
    // closed.
    EXPECT_FALSE(tx.send(2));
    EXPECT_TRUE(tx.is_closed());
}

TEST(RtQueue, ManyProducersLoseNothing) {
    rt::Runtime runtime;
    auto [tx, rx] = rt::unbounded_channel<int>();
    constexpr int kThreads = 4, kEach = 5000;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        // Each producer owns its own copy of tx, so the recv loop ends only once all four threads
        // have finished and dropped their copies.
        producers.emplace_back([tx] {
            for (int i = 0; i < kEach; ++i) (void)tx.send(i);
        });
    }
    { auto gone = std::move(tx); }
    auto count = run_task(runtime, [](rt::Receiver<int> rx) -> rt::Task<int> {
        int n = 0;
        while (co_await rx.recv()) ++n;
        co_return n;
    }(std::move(rx)));
    for (auto& p : producers) p.join();
    // 4 threads times 5000 sends gives 20000 values expected.
    EXPECT_EQ(count, kThreads * kEach);
}

TEST(RtQueue, ReadyTakesNothingWhenRacedAndSeesTheEnd) {
    rt::Runtime runtime;
    auto [tx, rx] = rt::unbounded_channel<int>();
    constexpr int kValues = 2000;
    // Producers on other threads; the consumer races ready() against a short timer every time,
    // as a loop over several sources does, and takes with try_recv only.
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < kValues; ++i) tx.send(i);
    });
    // The receiver is taken by reference; it lives in the test until run_task returns.
    auto consume = [](rt::Receiver<int>& rx) -> rt::Task<std::vector<int>> {
        using namespace rt::asio::experimental::awaitable_operators;
        std::vector<int> values;
        for (;;) {
            while (auto value = rx.try_recv()) values.push_back(*value);
            // Only a queue that is both ended and drained finishes the loop; an empty but open
            // queue goes on to wait.
            if (rx.is_finished()) co_return values;
            auto ready = rx.ready();
            auto tick = rt::sleep_for(50us);
            // The || operator races the two; when the timer wins, ready() is cancelled, and if it
            // took a value then, the count or order check below fails.
            auto either = std::move(ready) || std::move(tick);
            co_await std::move(either);
        }
    };
    const auto values = run_task(runtime, consume(rx));
    producer.join();
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kValues));
    for (int i = 0; i < kValues; ++i) EXPECT_EQ(values[i], i);

    auto [tx2, rx2] = rt::unbounded_channel<int>();
    std::thread closer([tx2 = std::move(tx2)]() mutable { auto gone = std::move(tx2); });
    // Whether the closer drops the sender before or during this wait, ready() must complete with
    // false.
    EXPECT_FALSE(run_task(runtime, rx2.ready()));  // ended and drained: false
    closer.join();
}

// Each wait of a row as text: the value, "closed" or "timed out".
std::string recv_outcome(const util::Expected<int, rt::RecvError>& received) {
    // A value is shown as its number, e.g. 7 becomes "7".
    if (received) return std::to_string(*received);
    // Every error other than Closed is reported as "timed out".
    return received.error() == rt::RecvError::Closed ? "closed" : "timed out";
}

TEST(RtQueue, RecvUntilTakesAValueTheEndOrTheDeadline) {
    rt::Runtime runtime;
    // What becomes of the sender: kept open through the waits, dropped before them, or on
    // another thread while the first wait runs, after sending 7 or not.
    enum class SenderFate { Kept, Dropped, SendsThenLeaves, Leaves };
    struct Case {
        const char* why;
        std::vector<int> queued;
        SenderFate sender;
        // Added to Clock::now() at the start of each wait, so -1s gives a deadline already past.
        rt::Clock::duration limit;          // each wait's deadline, from its start
        std::vector<std::string> outcomes;  // of the waits in turn
    };
    // In the first case the -1s deadline has passed, yet queued 1 is still taken; the second wait
    // then times out, since the kept sender holds the queue open.
    const std::vector<Case> cases = {
        {"a queued value is taken even past the deadline",
         {1},
         SenderFate::Kept,
         -1s,
         {"1", "timed out"}},
        {"nothing queued: the deadline ends the wait", {}, SenderFate::Kept, 20ms, {"timed out"}},
        {"queued values come before the end",
         {1, 2},
         SenderFate::Dropped,
         10s,
         {"1", "2", "closed"}},
        {"a value sent during the wait ends it",
         {},
         SenderFate::SendsThenLeaves,
         10s,
         {"7", "closed"}},
        {"the last sender leaving ends the wait", {}, SenderFate::Leaves, 10s, {"closed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto [tx, rx] = rt::unbounded_channel<int>();
        for (const int value : c.queued) tx.send(value);
        // Holding the sender here keeps the queue open for all the waits of a Kept case.
        std::optional<rt::Sender<int>> kept;
        std::thread later;
        if (c.sender == SenderFate::Kept) kept.emplace(std::move(tx));
        if (c.sender == SenderFate::Dropped) {
            auto gone = std::move(tx);
        }
        if (c.sender == SenderFate::SendsThenLeaves || c.sender == SenderFate::Leaves) {
            // The thread sleeps 20ms so the first wait is already parked; when the thread ends its
            // sender is dropped, which closes the queue.
            later =
                std::thread([tx = std::move(tx), send = c.sender == SenderFate::SendsThenLeaves] {
                    std::this_thread::sleep_for(20ms);
                    if (send) tx.send(7);
                });
        }
        // Runs as many waits as the case expects outcomes, each with a fresh deadline.
        auto waits = [](rt::Receiver<int>& rx, rt::Clock::duration limit,
                        std::size_t count) -> rt::Task<std::vector<std::string>> {
            std::vector<std::string> outcomes;
            for (std::size_t i = 0; i < count; ++i) {
                const auto received = co_await rx.recv_until(rt::Clock::now() + limit);
                outcomes.push_back(recv_outcome(received));
            }
            co_return outcomes;
        };
        EXPECT_EQ(run_task(runtime, waits(rx, c.limit, c.outcomes.size())), c.outcomes);
        // Only the two thread cases started a thread.
        if (later.joinable()) later.join();
    }
}

// Deadlines that keep passing while values arrive from another thread lose none of them.
TEST(RtQueue, RecvUntilLosesNothingToItsDeadlines) {
    rt::Runtime runtime;
    auto [tx, rx] = rt::unbounded_channel<int>();
    constexpr int kValues = 2000;
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < kValues; ++i) tx.send(i);
    });
    auto consume = [](rt::Receiver<int>& rx) -> rt::Task<std::vector<int>> {
        std::vector<int> values;
        for (;;) {
            // A 50us deadline passes often; a timeout must consume nothing, and the loop just
            // waits again.
            const auto received = co_await rx.recv_until(rt::Clock::now() + 50us);
            if (received) values.push_back(*received);
            // Only Closed ends the loop; TimedOut results are skipped.
            if (!received && received.error() == rt::RecvError::Closed) co_return values;
        }
    };
    const auto values = run_task(runtime, consume(rx));
    producer.join();
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kValues));
    // Order must survive the timeouts: value i sits at index i.
    for (int i = 0; i < kValues; ++i) EXPECT_EQ(values[i], i);
}

TEST(RtOneshot, ValueClosedAndTimeout) {
    rt::Runtime runtime;
    struct Case {
        const char* name;
        std::function<void(rt::OneshotSender<int>&&)> sender;
        std::optional<int> value;
        std::optional<rt::RecvError> error;
    };
    const std::vector<Case> cases = {
        {"sent", [](rt::OneshotSender<int>&& tx) { EXPECT_TRUE(std::move(tx).send(7)); }, 7, {}},
        {"sender dropped",
         [](rt::OneshotSender<int>&& tx) { auto gone = std::move(tx); },
         {},
         rt::RecvError::Closed},
        {"never sent", [](rt::OneshotSender<int>&&) {}, {}, rt::RecvError::TimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = rt::oneshot<int>();
        // The "never sent" callback does not move from its argument, so tx stays alive in this
        // scope and the wait ends by timeout, not by Closed; the "sender dropped" callback moves
        // it into a local destroyed on return.
        c.sender(std::move(tx));
        // 50ms bounds every case; only "never sent" should reach it.
        auto result = run_task(runtime, rx.recv_for(50ms));
        if (c.value) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(*result, *c.value);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
        }
    }
}

TEST(RtOneshot, SendAfterReceiverGaveUpFails) {
    rt::Runtime runtime;
    auto [tx, rx] = rt::oneshot<int>();
    // Nobody sends, so the 10ms wait times out.
    auto result = run_task(runtime, rx.recv_for(10ms));
    EXPECT_FALSE(result.has_value());
    { auto gone = std::move(rx); }
    // Dropping the receiver after its wait is what closes the channel for the sender.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(std::move(tx).send(1));
}

TEST(RtNotify, WakesEveryRegisteredWaiterAndStoresNoPermit) {
    rt::Runtime runtime;
    rt::Notify notify;
    // No permit is stored, so the wait below sees nothing.
    notify.notify_waiters();  // nobody registered: lost

    // The test relies on a copied Notify reaching the same waiters, as the other-thread test does
    // too.
    auto lost = run_task(runtime, [](rt::Notify notify) -> rt::Task<bool> {
        auto notified = notify.notified();
        // with_timeout yields true only if the wait ends within 30ms.
        co_return co_await rt::with_timeout(30ms, notified.wait());
    }(notify));
    EXPECT_FALSE(lost);

    // Registration before the check: a notification between registering and waiting counts.
    auto first = notify.notified();
    // Both waiters are registered before notify_waiters, so the one notification reaches both even
    // though neither has started waiting.
    auto second = notify.notified();
    notify.notify_waiters();
    auto woke =
        run_task(runtime, [](rt::Notify::Notified a, rt::Notify::Notified b) -> rt::Task<int> {
            int n = 0;
            if (co_await rt::with_timeout(1s, a.wait())) ++n;
            if (co_await rt::with_timeout(1s, b.wait())) ++n;
            co_return n;
        }(std::move(first), std::move(second)));
    // One notification, two registered waiters: both wake, giving 2.
    EXPECT_EQ(woke, 2);
}

TEST(RtNotify, ParkedWaiterWakesFromAnotherThread) {
    rt::Runtime runtime;
    rt::Notify notify;
    // Registered on this thread before the notifying thread starts, so the notification 20ms later
    // always finds it.
    auto notified = notify.notified();
    std::thread other([notify] {
        std::this_thread::sleep_for(20ms);
        notify.notify_waiters();
    });
    auto woke = run_task(runtime, [](rt::Notify::Notified n) -> rt::Task<bool> {
        co_return co_await rt::with_timeout(2s, n.wait());
    }(std::move(notified)));
    other.join();
    EXPECT_TRUE(woke);
}

TEST(RtAbort, AbortStopsTaskWithNoFurtherSideEffect) {
    rt::Runtime runtime;
    auto steps = std::make_shared<std::atomic<int>>(0);
    auto [tx, rx] = rt::unbounded_channel<int>();
    auto handle = rt::spawn_abortable(
        runtime.handle(),
        [](std::shared_ptr<std::atomic<int>> steps, rt::Receiver<int> rx) -> rt::Task<void> {
            // Lets the test see that the task has started and is about to park.
            steps->fetch_add(1);
            co_await rx.recv();  // parked here when aborted
            steps->fetch_add(100);
        }(steps, std::move(rx)));
    while (steps->load() == 0) std::this_thread::sleep_for(1ms);
    // The task is parked in recv at this point.
    handle.abort();
    while (!handle.is_finished()) std::this_thread::sleep_for(1ms);
    (void)tx.send(1);  // would have let the task go on
    // Gives a wrongly resumed task time to add 100; steps must stay 1, not 101.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(steps->load(), 1);
}

TEST(RtAbort, AbortDuringSleepEndsPromptly) {
    rt::Runtime runtime;
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto handle = rt::spawn_abortable(
        runtime.handle(), [](std::shared_ptr<std::atomic<bool>> done) -> rt::Task<void> {
            co_await rt::sleep_for(10s);
            done->store(true);
        }(done));
    // Gives the task time to start its 10s sleep before the abort.
    std::this_thread::sleep_for(10ms);
    const auto start = std::chrono::steady_clock::now();
    handle.abort();
    while (!handle.is_finished()) std::this_thread::sleep_for(1ms);
    // The abort must cancel the 10s timer well within 1s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(done->load());
}

TEST(RtBlocking, RunsOnPoolAndReturnsValueAndException) {
    rt::Runtime runtime;
    auto caller = std::this_thread::get_id();
    auto [value, ran_elsewhere] =
        run_task(runtime, [](std::thread::id caller) -> rt::Task<std::pair<int, bool>> {
            // The job's thread id is compared with the test's own thread to show the job ran
            // elsewhere.
            auto id = co_await rt::spawn_blocking([] { return std::this_thread::get_id(); });
            auto v = co_await rt::spawn_blocking([] { return 41 + 1; });
            co_return std::pair{v, id != caller};
        }(caller));
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(ran_elsewhere);
    // An exception thrown in a blocking job comes back through co_await and run_task as the same
    // type.
    EXPECT_THROW(run_task(runtime,
                          []() -> rt::Task<int> {
                              co_return co_await rt::spawn_blocking(
                                  []() -> int { throw std::runtime_error("boom"); });
                          }()),
                 std::runtime_error);
}

// Each tick is due one period after the one before: 0, 150ms, 300ms and so on from the first tick.
constexpr auto kPeriod = 150ms;

TEST(RtInterval, FirstTickImmediateAndMissedTickBehaviours) {
    rt::Runtime runtime;
    struct Case {
        rt::MissedTick missed;
        bool late_ticks_at_once;
    };
    // Burst should give the overdue ticks back to back; Delay should give one late tick and then a
    // full period.
    for (const auto c : {Case{rt::MissedTick::Burst, true}, Case{rt::MissedTick::Delay, false}}) {
        SCOPED_TRACE(c.missed == rt::MissedTick::Burst ? "burst" : "delay");
        auto gaps = run_task(
            runtime, [](rt::MissedTick missed) -> rt::Task<std::vector<rt::Clock::duration>> {
                // The interval runs on the coroutine's own executor.
                rt::Interval interval(co_await rt::asio::this_coro::executor, kPeriod, missed);
                std::vector<rt::Clock::duration> gaps;
                const auto start = rt::Clock::now();
                co_await interval.tick();
                gaps.push_back(rt::Clock::now() - start);           // immediate
                // 3.5 periods (525ms) pass without ticking, so the ticks due at 150, 300 and 450ms
                // are overdue.
                co_await rt::sleep_for(kPeriod * 3 + kPeriod / 2);  // miss about three ticks
                const auto late = rt::Clock::now();
                co_await interval.tick();
                co_await interval.tick();
                gaps.push_back(rt::Clock::now() - late);  // two ticks after the stall
                co_return gaps;
            }(c.missed));
        EXPECT_LT(gaps[0], kPeriod / 2);
        if (c.late_ticks_at_once) {
            // Under Burst both ticks are overdue and fire at once, so the gap stays under 75ms.
            EXPECT_LT(gaps[1], kPeriod / 2);  // both overdue ticks at once
        } else {
            // Under Delay the first late tick fires at once and the next comes a full 150ms later;
            // 5ms allows for timer slack.
            EXPECT_GE(gaps[1], kPeriod - 5ms);  // one late tick, then a full period
        }
    }
}

// A gate that a blocking job waits at; shared, so an abandoned job may outlive the test.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened_cv;
    // Stays true once set, so a wait() that starts after open() returns at once.
    bool opened = false;

    void open() {
        std::lock_guard lock(mutex);
        // Set under the lock so a waiter checking the flag cannot miss it between its check and
        // its sleep.
        opened = true;
        opened_cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        // The predicate covers spurious wakes and an open() that came before the wait.
        opened_cv.wait(lock, [this] { return opened; });
    }
};

// Runs `runtime.shutdown()` on a thread of its own and reports whether it returned in `limit`.
// A shutdown that hangs is left running, and `unstick` releases it.
bool shutdown_returns_within(rt::Runtime& runtime, std::chrono::seconds limit,
                             const std::function<void()>& unstick) {
    // shutdown runs on its own thread so a hang can be detected instead of blocking the test.
    std::packaged_task<void()> stop([&runtime] { runtime.shutdown(); });
    auto stopped = stop.get_future();
    std::thread stopper(std::move(stop));
    const bool returned = stopped.wait_for(limit) == std::future_status::ready;
    // Releasing the job lets the hung shutdown finish, so the join below does not block forever;
    // the result is still false.
    if (!returned) unstick();
    stopper.join();
    return returned;
}

// Shutdown reaches every spawned task (plain and abortable): each sees its wait cancelled and
// runs its own cleanup while the runtime still runs.
TEST(RtShutdown, CancelsEverySpawnedTask) {
    rt::Runtime runtime(2);
    struct Parked {
        std::promise<void> waiting;
        std::atomic<bool> cancelled{false};
    };
    // Held by unique_ptr so each Parked keeps its address; the coroutines hold references to them.
    std::vector<std::unique_ptr<Parked>> parked;
    for (int i = 0; i < 3; ++i) parked.push_back(std::make_unique<Parked>());
    auto park_on_queue = [](Parked& p, rt::Receiver<int> rx) -> rt::Task<void> {
        try {
            // Set before suspending; the test waits on these futures so that shutdown comes after
            // all three tasks have started.
            p.waiting.set_value();
            (void)co_await rx.recv();
        } catch (const boost::system::system_error& e) {
            // Only operation_aborted counts as cancellation; any other error leaves the flag
            // false.
            if (e.code() == boost::asio::error::operation_aborted) p.cancelled = true;
        }
    };
    auto park_in_sleep = [](Parked& p) -> rt::Task<void> {
        try {
            p.waiting.set_value();
            co_await rt::sleep_for(1h);
        } catch (const boost::system::system_error& e) {
            if (e.code() == boost::asio::error::operation_aborted) p.cancelled = true;
        }
    };
    auto queue = rt::unbounded_channel<int>();
    // The sender stays in `queue`, so this recv can end only by cancellation, never by close.
    rt::spawn(runtime.handle(), park_on_queue(*parked[0], std::move(queue.receiver)));
    rt::spawn(runtime.handle(), park_in_sleep(*parked[1]));
    auto abortable = rt::spawn_abortable(runtime.handle(), park_in_sleep(*parked[2]));
    for (auto& p : parked)
        ASSERT_EQ(p->waiting.get_future().wait_for(10s), std::future_status::ready);

    // The flags are read right after shutdown returns, so each task's cleanup must already have
    // run.
    runtime.shutdown();
    for (std::size_t i = 0; i < parked.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(parked[i]->cancelled);
    }
    EXPECT_TRUE(abortable.is_finished());
}

// A blocking job that never ends does not keep the runtime from shutting down: the task waiting
// for it is cancelled, and the job is abandoned once the grace period is over.
TEST(RtShutdown, AbandonsABlockingJobThatNeverEnds) {
    // The last argument sets a 100ms grace period for blocking jobs at shutdown.
    rt::Runtime runtime(2, 2, rt::RuntimeTimings{100ms});
    // Shared with the job, which holds its own reference and may run past the test.
    auto gate = std::make_shared<Gate>();  // never opened while the test passes
    std::promise<void> job_started;
    std::atomic<bool> wait_cancelled{false};
    auto waiter = [&]() -> rt::Task<void> {
        auto job = [gate, &job_started] {
            job_started.set_value();
            gate->wait();
        };
        auto pending = rt::spawn_blocking(std::move(job));  // the closure stays out of co_await
        try {
            co_await std::move(pending);
        } catch (const boost::system::system_error& e) {
            // Cancellation shows up as a system_error with operation_aborted at the co_await.
            if (e.code() == boost::asio::error::operation_aborted) wait_cancelled = true;
        }
    };
    rt::spawn(runtime.handle(), waiter());
    ASSERT_EQ(job_started.get_future().wait_for(10s), std::future_status::ready);
    // Opening the gate is only the way out if shutdown hangs.
    EXPECT_TRUE(shutdown_returns_within(runtime, 10s, [gate] { gate->open(); }));
    EXPECT_TRUE(wait_cancelled);
}

// A blocking job that ends within the grace period is let finish.
TEST(RtShutdown, LetsABlockingJobEndWithinTheGracePeriod) {
    // A 10s grace period, far longer than the job needs once the gate opens.
    rt::Runtime runtime(2, 2, rt::RuntimeTimings{10s});
    std::promise<void> job_started;
    std::atomic<bool> job_ended{false};
    auto gate = std::make_shared<Gate>();
    // The coroutine takes what it uses as parameters: a capturing lambda's closure would be
    // gone by the time the spawned task runs.
    auto waiting = [](std::promise<void>& started, std::atomic<bool>& ended,
                      std::shared_ptr<Gate> gate) -> rt::Task<void> {
        // started and ended are test locals that outlive shutdown, so references to them stay
        // valid.
        auto job = [&started, &ended, gate] {
            started.set_value();
            gate->wait();
            ended = true;
        };
        auto pending = rt::spawn_blocking(std::move(job));  // the closure stays out of co_await
        co_await std::move(pending);
    };
    rt::spawn(runtime.handle(), waiting(job_started, job_ended, gate));
    ASSERT_EQ(job_started.get_future().wait_for(10s), std::future_status::ready);
    // Opening runs alongside shutdown, so the job ends inside the grace period and shutdown waits
    // for it.
    std::thread opener([gate] { gate->open(); });
    runtime.shutdown();
    opener.join();
    // True only if shutdown let the job run to its end.
    EXPECT_TRUE(job_ended);
}

}  // namespace
