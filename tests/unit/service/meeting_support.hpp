// A signed-in client of the service stand-in beside a headless shell, a scripted sidecar and a
// fresh meeting state: what the meeting's start, heartbeat, end and credentials run against.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../test_support.hpp"
#include "app_config.hpp"
#include "config.hpp"
#include "devservice.hpp"
#include "service/client.hpp"
#include "service/commands.hpp"
#include "service/meeting.hpp"
#include "shell/headless/headless.hpp"
#include "shell/headless/scripted_child.hpp"

namespace meeting_support {

using namespace std::chrono_literals;
using Request = devservice::Server::RecordedRequest;

// Gathers, in MeetingRig, what meeting code runs against: a devservice server with one account and
// an HTTP client signed in to it. It also holds a headless shell, a scripted sidecar spawner, and
// fresh meeting, config, pause and sidecar-link state. A test builds a rig, can attach a sidecar,
// then passes members() into service calls. Afterwards it checks requests, shell events and
// counters through the helpers. kLimit bounds every wait and the HTTP client, and kFast speeds up
// heartbeats.
inline const devservice::Options::Account kAda{"Ada", "ada@example.test", "correct horse"};
// Ten seconds, used both as the HTTP client timeout and as the default bound for every wait below.
inline constexpr std::chrono::milliseconds kLimit{10'000};
// The heartbeat's second in tests: a period of 5 "seconds" is 50 ms.
inline constexpr service::MeetingTimings kFast{std::chrono::milliseconds(10)};

// Waits until `done()` holds, looking again every millisecond; false when `limit` passes first.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = kLimit) {
    // If the predicate already holds, it returns true without sleeping.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline devservice::Options stand_in_options() {
    devservice::Options options;
    options.accounts = {kAda};
    // Five server heartbeat seconds, the same as the period the heartbeat tests use.
    options.heartbeat_seconds = 5;
    return options;
}

struct MeetingRig {
    // server is the first member, so it starts before the client built in the body reads its base
    // URL.
    explicit MeetingRig(devservice::Options options = stand_in_options(), bool sign_in = true)
        : server(devservice::Server::start(std::move(options))) {
        // Failing to build the client is recorded, but the constructor still goes on.
        auto http = net::HttpClient::build({kLimit});
        EXPECT_TRUE(http.has_value());
        // The base URL and token each sit behind a shared guard, so copies of the client, as in
        // members(), see later sign-in or token changes.
        service = {*http, std::make_shared<util::SharedGuarded<std::string>>(server->base_url()),
                   std::make_shared<util::SharedGuarded<std::optional<std::string>>>()};
        shell->create_configured_windows();
        // Optional so refusal tests can start signed out.
        if (sign_in) this->sign_in();
    }
    // Stops the runtime's tasks before the shell, server and state they use are destroyed.
    ~MeetingRig() { runtime.shutdown(); }
    MeetingRig(const MeetingRig&) = delete;
    MeetingRig& operator=(const MeetingRig&) = delete;

    void sign_in() {
        auto reply = run(service::post_auth(
            service, "auth/login",
            {{"device_name", "box"}, {"email", kAda.email}, {"password", kAda.password}}));
        // An ASSERT in a void function returns early, leaving the token unset.
        ASSERT_TRUE(reply.has_value());
        service.token->set(reply->token);
        // Records the request count right after sign-in.
        base_requests = server->requests().size();
    }

    // A running sidecar in the link: its standard input is what the start wrote.
    void attach_sidecar() {
        // The scripted spawner accepts any spawn through the callback set on the spawner member.
        auto spawned = spawner.spawn(std::string(sidecar::kSidecarName));
        ASSERT_TRUE(spawned.has_value());
        // Keeps the child's event receiver alive for the rig's lifetime.
        sidecar_events.emplace(std::move(spawned->events));
        // Putting the child in the shared link is what lets a start find a running sidecar.
        sidecar->lock()->child = spawned->child;
    }
    std::string sidecar_stdin() const {
        auto children = spawner.children();
        // Only the first child is read; the result is empty when no sidecar was attached.
        return children.empty() ? "" : children[0]->stdin_bytes();
    }

    // Each call copies the rig's shared handles; the callbacks only count refreshes and speech
    // finishes. kFast is the default timing.
    service::MeetingMembers members(service::MeetingTimings timings = kFast) {
        return {shell->handle(),
                service,
                meeting,
                config,
                paused,
                sidecar,
                [this] { ++refreshes; },
                [this] { ++speech_finishes; },
                timings};
    }

    // A session created on the stand-in directly, as its start reply's JSON text.
    std::string create_session_reply() {
        // Sent signed in, with a fixed request body unrelated to the meeting config.
        auto reply = run(service::send_service_request(service, "POST", "sessions", true,
                                                       json::Json{{"client_version", "t"},
                                                                  {"device_name", "t"},
                                                                  {"language", "en"},
                                                                  {"mode", "meeting"}}));
        EXPECT_TRUE(reply.has_value());
        // An empty string on failure, which id_of then fails to parse.
        return reply ? reply->body.value_or("") : "";
    }
    static std::string id_of(const std::string& started_reply) {
        // Throws when the reply has no session.id.
        return nlohmann::json::parse(started_reply).at("session").at("id").get<std::string>();
    }
    // A session created on the stand-in and installed as the running meeting.
    std::string install_session(std::optional<service::SttGrant> grant = std::nullopt) {
        const auto id = id_of(create_session_reply());
        // Installing must succeed, which needs no meeting already installed.
        EXPECT_TRUE(service::install_meeting(meeting, id, std::move(grant)));
        return id;
    }

    // The requests since sign-in to `method` `path` (after "/api/v1/").
    std::vector<Request> requests_to(std::string_view method, std::string_view path) const {
        std::vector<Request> out;
        for (const auto& r : server->requests()) {
            // Compares the full target, so path must exclude the "/api/v1/" prefix.
            if (r.method == method && r.target == "/api/v1/" + std::string(path)) out.push_back(r);
        }
        return out;
    }
    std::vector<shell::headless::EmittedEvent> events_named(std::string_view name) const {
        std::vector<shell::headless::EmittedEvent> out;
        for (auto& e : shell->events()) {
            if (e.event == name) out.push_back(e);
        }
        return out;
    }
    bool wait_for_event_count(std::string_view name, std::size_t count) {
        const auto enough = [&](const std::vector<shell::headless::EmittedEvent>& events) {
            std::size_t seen = 0;
            // Each matching event adds one.
            for (const auto& e : events) seen += e.event == name;
            return seen >= count;
        };
        // Checks the returned events again, so a timeout without enough events yields false.
        return enough(shell->wait_for_events(enough, kLimit));
    }

    template <class T>
    T run(rt::Task<T> task) {
        return testing_support::run_task(runtime, std::move(task));
    }

    std::unique_ptr<devservice::Server> server;
    // Two threads, so a spawned task and a run task can make progress at the same time.
    rt::Runtime runtime{2};
    std::shared_ptr<shell::headless::HeadlessApp> shell =
        shell::headless::HeadlessApp::create(app::application_config(), runtime.handle());
    service::ServiceClient service;
    service::MeetingState meeting = service::make_meeting_state();
    service::SharedConfig config =
        std::make_shared<util::Guarded<config::Config>>(config::config_defaults());
    // Capture starts paused, as the start and refusal tests expect.
    std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(true);
    sidecar::SharedLink sidecar = std::make_shared<util::Guarded<sidecar::SidecarLink>>();
    shell::ScriptedSpawner spawner{
        [](const std::string&,
           const std::shared_ptr<shell::ScriptedProcess>&) -> util::Expected<void, std::string> {
            // Every spawn is accepted without a script.
            return {};
        }};
    std::optional<rt::Receiver<shell::ChildEvent>> sidecar_events;
    std::atomic<int> refreshes{0};
    std::atomic<int> speech_finishes{0};
    // Set by sign_in.
    std::size_t base_requests = 0;
};

}  // namespace meeting_support
