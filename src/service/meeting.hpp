// The running meeting and its speech-to-text credential.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "util/expected.hpp"
#include "util/guarded.hpp"

namespace service {

struct SttCredential {
    std::string header_value;
    std::chrono::steady_clock::time_point expires_at;
};

struct MeetingState {
    std::shared_ptr<util::SharedGuarded<std::optional<std::string>>> session_id;
    std::shared_ptr<std::atomic<std::uint64_t>> reported_seconds;
    std::shared_ptr<rt::Notify> changed;
    std::shared_ptr<util::SharedGuarded<std::optional<SttCredential>>> stt_credential;
};

class SttCredentialSource {
  public:
    virtual ~SttCredentialSource() = default;
    virtual rt::Task<util::Expected<std::string, std::string>> fetch_stt_grant() = 0;
    virtual rt::Task<void> wait_for_meeting() = 0;
};

}  // namespace service
