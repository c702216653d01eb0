// Starts, ends and stops of meetings racing on several threads: one meeting at a time, and no
// writer ever removes or overwrites a meeting other than the one it acts for.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/meeting.hpp"

namespace {

constexpr int kThreadsPerKind = 3;
constexpr int kRounds = 400;

// Every id installed, and who removed it; each id is removed at most once.
class Ledger {
  public:
    void installed(const std::string& id) {
        std::lock_guard lock(mutex_);
        EXPECT_TRUE(state_.emplace(id, State::Running).second) << id;
    }
    void removed(const std::string& id) {
        std::lock_guard lock(mutex_);
        auto found = state_.find(id);
        ASSERT_NE(found, state_.end()) << "removed an id never installed: " << id;
        EXPECT_EQ(found->second, State::Running) << "removed twice: " << id;
        found->second = State::Removed;
    }
    int running() const {
        std::lock_guard lock(mutex_);
        int count = 0;
        for (const auto& [id, state] : state_) count += state == State::Running;
        return count;
    }

  private:
    enum class State { Running, Removed };
    mutable std::mutex mutex_;
    std::map<std::string, State> state_;
};

service::SttGrant grant_for(const std::string& id) {
    return {id, 600, false};
}

TEST(MeetingSlots, RacingStartsEndsAndStopsKeepOneMeetingAndClearOnlyTheirOwn) {
    const auto meeting = service::make_meeting_state();
    Ledger ledger;
    std::atomic<int> next_id{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreadsPerKind; ++t) {
        threads.emplace_back([&] {  // starts
            for (int i = 0; i < kRounds; ++i) {
                const std::string id = "s" + std::to_string(next_id++);
                // Recorded before the install can be seen, so a remover always finds it.
                ledger.installed(id);
                if (!service::install_meeting(meeting, id, grant_for(id))) ledger.removed(id);
            }
        });
        threads.emplace_back([&] {  // ends
            for (int i = 0; i < kRounds; ++i) {
                if (auto taken = service::take_meeting(meeting)) ledger.removed(taken->id);
            }
        });
        threads.emplace_back([&] {  // stops: act for the meeting seen a moment before
            for (int i = 0; i < kRounds; ++i) {
                const auto seen = meeting.session_id->get();
                if (seen && service::clear_meeting_if(meeting, *seen)) ledger.removed(*seen);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    const auto left = meeting.session_id->get();
    EXPECT_EQ(ledger.running(), left ? 1 : 0);
    // The credential belongs to the meeting in the slot, or there is none.
    const auto credential = meeting.stt_credential->get();
    if (left) {
        ASSERT_TRUE(credential.has_value());
        EXPECT_EQ(credential->header_value, "Bearer " + *left);
    } else {
        EXPECT_FALSE(credential.has_value());
    }
}

}  // namespace
