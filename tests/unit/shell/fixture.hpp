// A headless application with the program's windows and a fresh shared state.
#pragma once

#include <memory>

#include "app_config.hpp"
#include "config.hpp"
#include "rt/runtime.hpp"
#include "shell/headless/headless.hpp"
#include "state.hpp"

namespace testing_support {

struct HeadlessFixture {
    explicit HeadlessFixture(config::Config config = config::config_defaults())
        : state(state::make_app_state({std::move(config), {}, nullptr, "https://service.test"})),
          shell(shell::headless::HeadlessApp::create(app::application_config(), runtime.handle())) {
        shell->create_configured_windows();
    }

    // Background tasks (the sidecar supervisor of the setup step) stop before the shell goes.
    ~HeadlessFixture() { runtime.shutdown(); }
    HeadlessFixture(const HeadlessFixture&) = delete;
    HeadlessFixture& operator=(const HeadlessFixture&) = delete;

    shell::AppHandle app() { return shell->handle(); }

    rt::Runtime runtime{2};
    state::AppState state;
    std::shared_ptr<shell::headless::HeadlessApp> shell;
};

}  // namespace testing_support
