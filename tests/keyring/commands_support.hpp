// A signed-out application state against the service stand-in, with its own home folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "commands.hpp"
#include "config.hpp"
#include "devservice.hpp"
#include "net/http.hpp"
#include "service/client.hpp"
#include "service/commands.hpp"
#include "service/credentials.hpp"
#include "state.hpp"
#include "test_support.hpp"

namespace commands_support {

inline const devservice::Options::Account kAda{"Ada", "ada@example.test", "correct horse"};

struct StandIn {
    testing_support::TempDir home;
    testing_support::ScopedEnv home_env{"HOME", home.path().c_str()};
    testing_support::ScopedEnv config_env{"XDG_CONFIG_HOME", nullptr};
    std::unique_ptr<devservice::Server> server = [] {
        devservice::Options options;
        options.accounts = {kAda};
        return devservice::Server::start(std::move(options));
    }();
    rt::Runtime runtime;
    std::shared_ptr<net::HttpClient> http = [] {
        // If a client with the 20-second setting cannot be built, the default client is used
        // instead.
        auto built = net::HttpClient::build({std::chrono::seconds(20)});
        return built ? *built : net::HttpClient::default_client();
    }();

    // A fresh process's state: the configuration as stored, an empty token slot.
    state::AppState fresh_app(std::string service_url) {
        auto config = config::config_defaults();
        config.service_url = std::move(service_url);
        std::string base = service::service_base_url(config.service_url);
        // The base URL is derived from the same service URL that is stored in the configuration,
        // so both always point at one server.
        return state::make_app_state({std::move(config), {}, http, std::move(base)});
    }
    state::AppState fresh_app() { return fresh_app(server->base_url()); }

    template <class T>
    T run(rt::Task<T> task) {
        return testing_support::run_task(runtime, std::move(task));
    }

    // Reads the in-memory token slot, as opposed to `stored_token`, which reads the credential
    // store.
    std::optional<std::string> slot(const state::AppState& app) { return app.service.token->get(); }

    // What the credential store holds, read directly.
    std::optional<std::string> stored_token() {
        // Gives nullopt both when no entry can be made and when the entry holds no password.
        auto entry = service::device_token_entry();
        if (!entry) return std::nullopt;
        auto secret = entry->get_password();
        if (!secret) return std::nullopt;
        return *secret;
    }

    std::string config_file_text() {
        // A missing file gives an empty string rather than an error.
        std::ifstream in(home.path() / ".config/NevloRivivud/config.json");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::size_t requests_to(std::string_view method, std::string_view path) {
        std::size_t count = 0;
        for (const auto& r : server->requests()) {
            // The target must match exactly, so a request carrying a query string is not counted;
            // for example, path "auth/login" counts only "/api/v1/auth/login".
            if (r.method == method && r.target == "/api/v1/" + std::string(path)) ++count;
        }
        return count;
    }
};

}  // namespace commands_support
