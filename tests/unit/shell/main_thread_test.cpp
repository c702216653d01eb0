// Calls into the main loop from other threads, without a display: a test thread plays the loop.
#include "shell/gtk/main_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using shell::gtk::LoopCalls;

// The loop's queue: jobs posted to it, run when the test says so.
class FakeLoop {
  public:
    void post(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        posted_.notify_all();
    }
    bool wait_for_post(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return posted_.wait_for(lock, limit, [this] { return !jobs_.empty(); });
    }
    void run_all() {
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard lock(mutex_);
            jobs.swap(jobs_);
        }
        for (auto& job : jobs) job();
    }
    LoopCalls::Post poster() {
        return [this](std::function<void()> job) { post(std::move(job)); };
    }

  private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> jobs_;
};

TEST(LoopCalls, HowACallIsAnswered) {
    struct Case {
        const char* name;
        bool open_first;
        bool close_while_queued;  // the loop ends with the call queued, never running it
        int expected;
        bool job_runs;
    };
    const std::vector<Case> cases = {
        {"the loop runs the job", true, false, 42, true},
        {"the loop ends while the call waits", true, true, -1, false},
        {"the loop never started", false, false, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopCalls calls;
        FakeLoop loop;
        if (c.open_first) calls.open();
        std::atomic<bool> ran{false};
        auto caller = std::async(std::launch::async, [&] {
            return calls.call(
                loop.poster(),
                [&ran] {
                    ran = true;
                    return 42;
                },
                -1);
        });
        if (c.open_first) {
            ASSERT_TRUE(loop.wait_for_post(10s));
            if (c.close_while_queued) calls.close();
            if (!c.close_while_queued) loop.run_all();
        }
        ASSERT_EQ(caller.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(caller.get(), c.expected);
        loop.run_all();  // a job still queued after the end does nothing
        EXPECT_EQ(ran.load(), c.job_runs);
    }
}

// The loop ends between a caller's check and its post (the post itself closes the loop and
// drops the job, as a loop that has quit would): the caller is answered at once, not left
// waiting for ever.
TEST(LoopCalls, LoopEndingAsTheCallIsPostedAnswersIt) {
    LoopCalls calls;
    calls.open();
    auto caller = std::async(std::launch::async, [&] {
        return calls.call([&calls](std::function<void()>) { calls.close(); },
                          [] { return std::string("ran"); }, std::string("ended"));
    });
    ASSERT_EQ(caller.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(caller.get(), "ended");
    EXPECT_EQ(calls.call([](std::function<void()>) { FAIL() << "posted after the end"; },
                         [] { return std::string("ran"); }, std::string("ended")),
              "ended");
}

}  // namespace
