// The status reporter's merge with its senders on several threads: every change of a flag and
// every refresh gives exactly one report, whatever the interleaving, and none is lost.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pipeline_status.hpp"
#include "test_support.hpp"

namespace {

using pipeline::StatusFlags;
using pipeline::SttStatus;
using stt::Speaker;

constexpr int kValuesPerFlag = 600;
constexpr int kRefreshesPerThread = 300;
constexpr int kRefreshThreads = 2;

// Pairs of equal values, true first: every second value changes the flag (from false at start).
bool value_at(int i) {
    return (i / 2) % 2 == 0;
}

bool same(const StatusFlags& a, const StatusFlags& b) {
    return a.audio == b.audio && a.them == b.them && a.me == b.me;
}

TEST(StatusMerge, SendersOnSeveralThreadsGiveOneReportPerChangeAndPerRefresh) {
    rt::Runtime runtime;
    auto audio = rt::unbounded_channel<bool>();
    auto stt = rt::unbounded_channel<SttStatus>();
    auto refresh = rt::unbounded_channel<pipeline::StatusRefresh>();
    std::vector<StatusFlags> reports;  // written by the merge only, read after it ended
    auto merging = pipeline::merge_status_inputs(
        std::move(audio.receiver), std::move(stt.receiver), std::move(refresh.receiver),
        [&reports](const StatusFlags& flags) { reports.push_back(flags); });
    std::thread reporter([&] { testing_support::run_task(runtime, std::move(merging)); });
    {
        std::vector<std::jthread> senders;
        senders.emplace_back([tx = std::move(audio.sender)] {
            for (int i = 0; i < kValuesPerFlag; ++i) tx.send(value_at(i));
        });
        for (const auto speaker : {Speaker::Them, Speaker::Me}) {
            senders.emplace_back([tx = stt.sender, speaker] {
                for (int i = 0; i < kValuesPerFlag; ++i) tx.send({speaker, value_at(i)});
            });
        }
        { auto gone = std::move(stt.sender); }
        for (int t = 0; t < kRefreshThreads; ++t) {
            senders.emplace_back([tx = refresh.sender] {
                for (int i = 0; i < kRefreshesPerThread; ++i) tx.send({});
            });
        }
        { auto gone = std::move(refresh.sender); }
    }                 // every sender thread joined and its sender gone
    reporter.join();  // the merge ended with the last queue

    const int changes_per_flag = kValuesPerFlag / 2;
    const int refreshes = kRefreshThreads * kRefreshesPerThread;
    ASSERT_EQ(reports.size(), 1u + 3u * changes_per_flag + refreshes);
    EXPECT_TRUE(same(reports.front(), StatusFlags{}));
    // Each report after the first either repeats the one before (a refresh) or differs from it
    // in exactly one flag (that flag's change).
    int repeated = 0;
    int flips[3] = {0, 0, 0};
    for (std::size_t i = 1; i < reports.size(); ++i) {
        const auto& before = reports[i - 1];
        const auto& now = reports[i];
        const int differs[3] = {before.audio != now.audio, before.them != now.them,
                                before.me != now.me};
        const int changed = differs[0] + differs[1] + differs[2];
        ASSERT_LE(changed, 1) << "report " << i;
        repeated += changed == 0;
        for (int f = 0; f < 3; ++f) flips[f] += differs[f];
    }
    EXPECT_EQ(repeated, refreshes);
    for (const int f : flips) EXPECT_EQ(f, changes_per_flag);
    EXPECT_TRUE(
        same(reports.back(), StatusFlags{value_at(kValuesPerFlag - 1), value_at(kValuesPerFlag - 1),
                                         value_at(kValuesPerFlag - 1)}));
}

}  // namespace
