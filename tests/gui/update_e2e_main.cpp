// A test build of the program for the end-to-end update test: the same start-up and libraries
// over the GTK shell, at version 0.0.1 with the build folder's test update key, and a hook that
// asks for `update_install` once setup is done, as the settings view will.
#include "../unit/update/update_support.hpp"
#include "lib.hpp"
#include "logging.hpp"
#include "shell/gtk/launch.hpp"
#include "test_update_key.hpp"

int main() {
    return app::run_with([](shell::AppConfig config, shell::ShellSetup setup) {
        config.version = "0.0.1";
        config.updater.public_key = testing_support::base64(testing_support::kTestUpdatePublicKey);
        auto setup_step = std::move(setup.on_setup);
        setup.on_setup = [setup_step = std::move(setup_step),
                          dispatch = setup.on_command](const shell::AppHandle& app) {
            setup_step(app);
            shell::InvokeReply reply([](shell::InvokeOutcome outcome) {
                logging::error("update_e2e", "update_install answered",
                               logging::field("error", outcome ? *outcome : outcome.error()));
            });
            dispatch(shell::InvokeRequest{app, "update_install", nlohmann::json::object(),
                                          "settings", std::move(reply)});
        };
        return shell::gtk::launch(std::move(config), std::move(setup));
    });
}
