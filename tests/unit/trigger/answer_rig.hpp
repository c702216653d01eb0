// A headless application whose relay is the service stand-in on loopback, with helpers to read
// the answer events.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "../shell/fixture.hpp"
#include "devservice.hpp"
#include "pipeline.hpp"
#include "sidecar/mod.hpp"

namespace answer_test {

using Json = nlohmann::json;
using shell::headless::EmittedEvent;

inline config::Config config_for(const devservice::Server& server) {
    auto config = config::config_defaults();
    config.service_url = server.base_url();
    config.user_name = "Anna";
    return config;
}

struct AnswerRig {
    AnswerRig() : server(devservice::Server::start({})), fixture(config_for(*server)) {
        fixture.state.service.token->set(std::string("device-token"));
        fixture.state.meeting.session_id->set(std::string("session-1"));
        fixture.state.name_trigger->set(pipeline::name_keys("Anna", {}));
    }

    std::vector<EmittedEvent> wait_for(const std::string& event, std::size_t count) {
        return fixture.shell->wait_for_events([&](const std::vector<EmittedEvent>& events) {
            std::size_t seen = 0;
            for (const auto& e : events) seen += e.event == event;
            return seen >= count;
        });
    }

    std::vector<devservice::Server::RecordedRequest> relay_requests() const {
        std::vector<devservice::Server::RecordedRequest> out;
        for (auto& request : server->requests()) {
            if (request.target.find("/llm/answer") != std::string::npos) out.push_back(request);
        }
        return out;
    }

    std::unique_ptr<devservice::Server> server;
    testing_support::HeadlessFixture fixture;
};

inline std::vector<Json> payloads(const std::vector<EmittedEvent>& events, std::string_view name) {
    std::vector<Json> out;
    for (const auto& e : events) {
        if (e.event == name) out.push_back(Json::parse(e.payload));
    }
    return out;
}

inline std::vector<std::string> names(const std::vector<EmittedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.event);
    return out;
}

inline std::vector<std::string> token_chunks(std::size_t count) {
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < count; ++i)
        chunks.push_back("data: {\"token\":\"t" + std::to_string(i) + " \"}\n\n");
    chunks.push_back("data: {\"done\":true}\n\n");
    return chunks;
}

// `count` tokens in one piece, then a body that stays open without its end: an answer cut
// while it streams still has most of them queued for its forwarder.
inline devservice::Server::Reply burst_then_stall(std::size_t count) {
    auto chunks = token_chunks(count);
    chunks.pop_back();  // the end
    std::string burst;
    for (const auto& chunk : chunks) burst += chunk;
    return {200, "", "", devservice::Server::EventScript{{std::move(burst)}, {}, true}};
}

// How an answer cut by a newer one showed: its tokens, how many came after the newer answer's
// "answer:start", and its "answer:done" payloads as sent.
struct CutSeen {
    std::size_t tokens = 0;
    std::size_t tokens_after_newer = 0;
    std::vector<std::string> dones;
};

inline CutSeen cut_seen(const std::vector<EmittedEvent>& events, const Json& older,
                        const Json& newer) {
    CutSeen seen;
    bool newer_started = false;
    for (const auto& e : events) {
        const auto payload = Json::parse(e.payload);
        if (e.event == "answer:start" && payload["triggerId"] == newer) newer_started = true;
        if (!e.event.starts_with("answer:") || payload["triggerId"] != older) continue;
        if (e.event == "answer:token") {
            ++seen.tokens;
            seen.tokens_after_newer += newer_started;
        } else if (e.event == "answer:done") {
            seen.dones.push_back(e.payload);
        }
    }
    return seen;
}

// The payload of "answer:done" for a cancelled answer, members in their sorted order.
inline std::string cancelled_done(const Json& trigger_id) {
    return R"({"cancelled":true,"error":null,"triggerId":)" + trigger_id.dump() + "}";
}

// A running sidecar as the link sees it: records the request lines written to it.
class RecordingChild final : public shell::CommandChild {
  public:
    // Called after each write, while the writer still holds the link's lock.
    std::function<void()> on_write;

    util::Expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
        {
            std::lock_guard lock(mutex_);
            written_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        if (on_write) on_write();
        return {};
    }
    std::uint32_t pid() const override { return 4242; }
    std::string written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }

  private:
    mutable std::mutex mutex_;
    std::string written_;
};

}  // namespace answer_test
