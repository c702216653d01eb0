// One command request from a page: its name, its JSON arguments, the calling window and the
// one-time reply to the page's pending promise.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/app.hpp"
#include "util/expected.hpp"

namespace shell {

// A JSON text resolving the promise, or an error text rejecting it.
using InvokeOutcome = util::Expected<std::string, std::string>;

// Answers a request at most once, from any thread. Dropping it unanswered leaves the page's
// promise pending (the relaunching commands never answer).
class InvokeReply {
  public:
    InvokeReply() = default;
    explicit InvokeReply(std::function<void(InvokeOutcome)> send) : send_(std::move(send)) {}
    InvokeReply(InvokeReply&&) noexcept = default;
    InvokeReply& operator=(InvokeReply&&) noexcept = default;
    InvokeReply(const InvokeReply&) = delete;
    InvokeReply& operator=(const InvokeReply&) = delete;

    void resolve(std::string json_text) { send(std::move(json_text)); }
    void reject(std::string error_text) { send(util::unexpected(std::move(error_text))); }
    void send(InvokeOutcome outcome) {
        if (!send_) return;
        auto send = std::move(send_);
        send_ = nullptr;
        send(std::move(outcome));
    }
    bool answered() const { return !send_; }

  private:
    std::function<void(InvokeOutcome)> send_;
};

struct InvokeRequest {
    AppHandle app;
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    std::string window_label;  // the calling window
    InvokeReply reply;
};

}  // namespace shell
