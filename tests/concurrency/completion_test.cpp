#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <future>

#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "test_support.hpp"

namespace {

rt::Task<void> yield() {
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

// A waiter never resumes on the sender's stack: with one worker thread, the receiving task can
// only run once the sending task has suspended or ended.
TEST(RtCompletion, WaiterNeverResumesInsideSend) {
    rt::Runtime runtime(1);
    auto queue = rt::unbounded_channel<int>();
    auto reply = rt::oneshot<int>();
    std::atomic<int> resumed{0};
    auto waiter = [&]() -> rt::Task<void> {
        (void)co_await queue.receiver.recv();
        resumed += 1;
        (void)co_await reply.receiver.recv();
        resumed += 1;
    };
    rt::spawn(runtime.handle(), waiter());
    // Spawned first on the one thread, the waiter is parked before the sender starts.
    auto sender = [&]() -> rt::Task<bool> {
        (void)queue.sender.send(1);
        const bool after_queue = resumed == 0;
        co_await yield();  // the waiter runs and parks on the reply
        (void)std::move(reply.sender).send(2);
        co_return after_queue&& resumed == 1;
    };
    EXPECT_TRUE(testing_support::run_task(runtime, sender()));
}

// A waiter that names no executor (a plain callback) completes on the runtime it waited in,
// never on the system thread pool: parked, woken, taken at once, or cancelled.
TEST(RtCompletion, CallbackWithoutExecutorCompletesInItsRuntime) {
    enum class Path { Parked, Queued, Ended };
    for (const auto path : {Path::Parked, Path::Queued, Path::Ended}) {
        SCOPED_TRACE(static_cast<int>(path));
        rt::Runtime runtime(1);  // one worker: what is posted runs in the order posted
        auto queue = rt::unbounded_channel<int>();
        if (path == Path::Queued) (void)queue.sender.send(1);
        std::promise<bool> in_runtime;
        boost::asio::post(runtime.handle().executor(), [&] {
            queue.receiver.recv([&](boost::system::error_code, std::optional<int>) {
                in_runtime.set_value(rt::Handle::try_current().has_value());
            });
        });
        boost::asio::post(runtime.handle().executor(), [&] {
            if (path == Path::Parked) (void)queue.sender.send(1);
            if (path == Path::Ended) {
                auto gone = std::move(queue.sender);  // the last sender: the queue ends
            }
        });
        auto answer = in_runtime.get_future();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(answer.get());
    }
}

}  // namespace
