// A test build of the program for the restart test: the program as shipped, where SIGUSR1 asks
// for `restart_app` through the command dispatcher, as the settings page's "Restart now" button
// does (on Linux the page never shows that button: screen capture is always allowed).
#include <glib-unix.h>

#include <csignal>
#include <optional>

#include "lib.hpp"
#include "logging.hpp"
#include "shell/gtk/launch.hpp"

namespace {

// Lives in `main` for the whole run; touched on the main thread only.
struct RestartTrigger {
    shell::CommandHandler dispatch;
    std::optional<shell::WeakAppHandle> app;
};

gboolean ask_for_restart(gpointer data) {
    auto& trigger = *static_cast<RestartTrigger*>(data);
    auto app = trigger.app ? trigger.app->lock() : std::nullopt;
    if (!app) return G_SOURCE_REMOVE;
    // The command never answers; an answer is a fault the test sees in the log.
    shell::InvokeReply reply([](shell::InvokeOutcome outcome) {
        logging::error("restart_e2e", "restart_app answered",
                       logging::field("outcome", outcome ? *outcome : outcome.error()));
    });
    trigger.dispatch(shell::InvokeRequest{*app, "restart_app", nlohmann::json::object(), "settings",
                                          std::move(reply)});
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
    RestartTrigger trigger;
    return app::run_with([&trigger](shell::AppConfig config, shell::ShellSetup setup) {
        trigger.dispatch = setup.on_command;
        auto setup_step = std::move(setup.on_setup);
        setup.on_setup = [setup_step = std::move(setup_step),
                          &trigger](const shell::AppHandle& app) {
            setup_step(app);
            trigger.app.emplace(app);
            g_unix_signal_add(SIGUSR1, &ask_for_restart, &trigger);
            logging::info("restart_e2e", "restart trigger armed");
        };
        return shell::gtk::launch(std::move(config), std::move(setup));
    });
}
