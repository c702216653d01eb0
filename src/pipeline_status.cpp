/*
 * Folds three status queues into one set of flags and passes each new state to a callback. Each
 * pass of the loop takes at most one value with a non-blocking `try_recv`, trying the audio flag
 * first, then the session flags, then refresh requests, so a value leaves its queue only when it
 * is about to be handled. When all three are empty, it records which queues have ended and, while
 * any is still open, waits for the open ones to become ready. That wait takes nothing from any
 * queue, so the queues that lose the race keep their values for the next pass.
 */
#include "pipeline_status.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace pipeline {
namespace {

// Completes once `queue` has something or has ended; never while `open` is false, so that an
// ended queue is no longer waited on.
template <class T>
rt::Task<void> ready_while_open(rt::Receiver<T>& queue, bool open) {
    if (open) {
        (void)co_await queue.ready();
    } else {
        // An ended queue's branch never completes, so only the queues still open can end the race
        // in `wait_ready`.
        co_await rt::sleep_until(rt::Clock::time_point::max());
    }
}

// The three queues and which of them are still open.
struct StatusInputs {
    rt::Receiver<bool> audio_status;
    rt::Receiver<SttStatus> stt_status;
    rt::Receiver<StatusRefresh> status_refresh;
    bool audio_open = true;
    bool stt_open = true;
    bool refresh_open = true;

    bool any_open() const { return audio_open || stt_open || refresh_open; }

    void note_ended() {
        // A flag only goes from true to false: once a queue has ended, it is never waited on
        // again.
        audio_open = audio_open && !audio_status.is_finished();
        stt_open = stt_open && !stt_status.is_finished();
        refresh_open = refresh_open && !status_refresh.is_finished();
    }

    rt::Task<void> wait_ready() {
        using namespace rt::asio::experimental::awaitable_operators;
        auto audio = ready_while_open(audio_status, audio_open);
        auto stt = ready_while_open(stt_status, stt_open);
        auto refresh = ready_while_open(status_refresh, refresh_open);
        // Each step named: GCC 12 mishandles non-trivial temporaries inside co_await.
        auto flags = std::move(audio) || std::move(stt);
        auto any = std::move(flags) || std::move(refresh);
        co_await std::move(any);
    }
};

}  // namespace

rt::Task<void> merge_status_inputs(rt::Receiver<bool> audio_status,
                                   rt::Receiver<SttStatus> stt_status,
                                   rt::Receiver<StatusRefresh> status_refresh,
                                   StatusReport report) {
    StatusFlags flags;
    StatusInputs inputs{std::move(audio_status), std::move(stt_status), std::move(status_refresh)};
    // Reports only a real change. Example: {Me, true} sets `me` and reports, and a second {Me,
    // true} reports nothing.
    const auto store = [&](bool& flag, bool value) {
        if (flag == value) return;
        flag = value;
        report(flags);
    };
    // The first report shows all flags false, before any value has been taken.
    report(flags);
    for (;;) {
        if (auto audio = inputs.audio_status.try_recv()) {
            store(flags.audio, *audio);
        } else if (auto stt = inputs.stt_status.try_recv()) {
            store(stt->speaker == stt::Speaker::Them ? flags.them : flags.me, stt->connected);
        } else if (inputs.status_refresh.try_recv()) {
            report(flags);
        } else {
            // Reached only when no queue had a value, so the task ends only after every queue is
            // both empty and ended.
            inputs.note_ended();
            if (!inputs.any_open()) co_return;
            co_await inputs.wait_ready();
        }
    }
}

}  // namespace pipeline
