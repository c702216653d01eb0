// Client of the service's language-model relay: one streamed request per answer, read as
// server-sent events and handed on as `ProxyEvent`s on the caller's queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "net/http.hpp"
#include "rt/abortable.hpp"
#include "rt/queue.hpp"

namespace llm {

// The whole request, streamed reply included.
inline constexpr std::chrono::milliseconds kRelayTimeLimit{std::chrono::seconds(120)};

struct ProxyTimings {
    std::chrono::milliseconds total_limit = kRelayTimeLimit;
};

struct ProxyClient {
    std::string base_url;  // without trailing '/'
    std::string token;     // empty when not signed in
    std::optional<std::string> session_id;
    std::shared_ptr<net::HttpClient> http;
};

// Builds the relay's own HTTP client (the default client when that fails) and drops every
// trailing '/' of `base_url`.
ProxyClient proxy_client_new(std::string base_url, std::string token,
                             std::optional<std::string> session_id, ProxyTimings timings = {});

struct ProxyEvent {
    struct Token {
        std::string text;  // never empty
        bool operator==(const Token&) const = default;
    };
    // The last event of a stream: no error when the answer completed.
    struct Done {
        std::optional<std::string> error;
        bool operator==(const Done&) const = default;
    };
    std::variant<Token, Done> event;

    bool operator==(const ProxyEvent&) const = default;
};

struct ProxyError {
    enum class Kind {
        NotSignedIn,  // "not signed in"
        NoMeeting,    // "no meeting is running"
        Http,         // "http error: {detail}"
        Api,          // the service's "message" alone
        Status,       // "service returned status {status}: {detail}"
        Stream,       // the stream's "error" alone, even when empty
    };
    Kind kind;
    std::string detail;
    std::uint16_t status = 0;

    std::string display() const;
};

namespace detail {
// Shared by a stream task and its handle. Once stopped, nothing more is sent and the gate's
// sender is let go, whatever the task is doing. No lock is held while an event is handed over:
// the queue may resume the receiver inline, and the receiver may stop the gate.
class EventGate {
  public:
    EventGate(rt::Sender<ProxyEvent> sender, rt::Executor executor)
        : sender_(std::make_shared<rt::Sender<ProxyEvent>>(std::move(sender))),
          executor_(std::move(executor)) {}
    void send(ProxyEvent event);
    // The task's end: releases the sender here.
    void close();
    // From the handle: later sends are dropped at once; the sender is released on the runtime,
    // never inline in a caller that may hold a lock the receiver wants.
    void stop();

  private:
    std::mutex mutex_;  // guards the pointer only
    std::shared_ptr<rt::Sender<ProxyEvent>> sender_;
    rt::Executor executor_;
};
}  // namespace detail

// The handle of one running stream task.
class AnswerStream {
  public:
    explicit AnswerStream(rt::AbortHandle task, std::shared_ptr<detail::EventGate> gate = nullptr)
        : task_(std::move(task)), gate_(std::move(gate)) {}
    // Stops the task at its next suspension point and closes its queue at once: no event
    // follows (not even `Done`) but one the task was handing over at that very moment.
    void abort() const;

  private:
    rt::AbortHandle task_;
    std::shared_ptr<detail::EventGate> gate_;
};

// One relay request as the stream task needs it.
struct AnswerRequest {
    std::string base_url;
    std::string token;
    std::optional<std::string> session_id;
    std::shared_ptr<net::HttpClient> http;
    std::string system;
    std::string user;
};

// Starts `run_answer_stream` as an abortable task of the current runtime and returns at once.
[[nodiscard]] AnswerStream start_answer_stream(const ProxyClient& client, std::string system,
                                               std::string user, rt::Sender<ProxyEvent> events);

// The stream task: any number of tokens, then one `Done`, then the sender is released.
rt::Task<void> run_answer_stream(AnswerRequest request, rt::Sender<ProxyEvent> events);

}  // namespace llm
