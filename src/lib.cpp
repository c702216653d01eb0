/*
 * Starts and stops the application. run_with installs logging, enters an async runtime and loads
 * the configuration. It builds the shared HTTP client and app state, wires the shell's command,
 * setup and run-event hooks, then runs the shell loop. setup_app excludes both windows from screen
 * capture, registers the hotkey, and starts the update check and the pipeline. On the exit event
 * the main thread blocks while the running meeting is ended under a time limit. Afterwards the
 * runtime shuts down and, when asked, the process relaunches itself.
 */
#include "lib.hpp"

#include <pthread.h>

#include <exception>
#include <optional>
#include <vector>

#include "app_config.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "logging.hpp"
#include "net/http.hpp"
#include "pipeline.hpp"
#include "pipeline_wiring.hpp"
#include "platform/macos.hpp"
#include "service/client.hpp"
#include "service/commands.hpp"
#include "shell/hide_on_close.hpp"
#include "shell/process.hpp"
#include "shell/relaunch.hpp"
#include "trigger/hotkey.hpp"
#include "update.hpp"

namespace app {
namespace {

constexpr std::string_view kTarget = "nevlo_rivivud_lib";
constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

// A failed load is logged and replaced by defaults, so a bad config file never stops start-up.
config::Config load_or_defaults() {
    auto loaded = config::load_config();
    if (loaded) return std::move(*loaded);
    logging::error(kTarget, "failed to load config; using defaults",
                   logging::field("error", loaded.error().display()));
    return config::config_defaults();
}

// The shared service client with its 20-second limit per request; the plain default client,
// without a limit, when that cannot be built.
std::shared_ptr<net::HttpClient> service_http_client() {
    auto built = net::HttpClient::build({std::chrono::milliseconds(service::kServiceRequestLimit)});
    if (built) return std::move(*built);
    return net::HttpClient::default_client();
}

// Filled by the worker thread; read only after pthread_join, which orders those writes before the
// reads.
struct ConfigJob {
    std::optional<shell::AppConfig> result;
    std::exception_ptr failure;
};

// Catches everything, so no exception leaves the thread's C entry point.
void* materialise(void* raw) {
    auto* job = static_cast<ConfigJob*>(raw);
    try {
        job->result = application_config();
    } catch (...) {
        job->failure = std::current_exception();
    }
    return nullptr;
}

// The application configuration, built on a thread of its own with an 8 MiB stack. Nothing
// when that thread cannot be started or the build fails.
std::optional<shell::AppConfig> materialise_app_config() {
    // The job lives on this frame; the thread is joined before returning, so the pointer handed to
    // it stays valid.
    ConfigJob job;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return std::nullopt;
    pthread_t thread{};
    // If setting the stack size fails, pthread_create is skipped and `thread` is never started.
    const bool started = pthread_attr_setstacksize(&attributes, kConfigThreadStack) == 0 &&
                         pthread_create(&thread, &attributes, &materialise, &job) == 0;
    pthread_attr_destroy(&attributes);
    // Short-circuiting skips the join when no thread started. A captured failure is dropped, not
    // rethrown.
    if (!started || pthread_join(thread, nullptr) != 0 || job.failure) return std::nullopt;
    return std::move(job.result);
}

}  // namespace

std::shared_ptr<shell::Window> window_by_label(const shell::AppHandle& app,
                                               std::string_view label) {
    return app.window(label);
}

std::string current_hotkey(const state::AppState& state) {
    // The lock is held only while the string is copied.
    return state.config->lock()->hotkey;
}

void setup_app(const shell::AppHandle& app, state::AppState state) {
    for (const auto label : {kRivivudLabel, kSettingsLabel}) {
        if (auto window = window_by_label(app, label))
            platform::macos::exclude_from_capture(*window);
    }
    shell::hide_on_close(window_by_label(app, kSettingsLabel));
    if (auto rivivud = window_by_label(app, kRivivudLabel)) {
        if (auto shown = rivivud->set_visible_on_all_workspaces(true); !shown) {
            logging::warn(kTarget, "setup: set_visible_on_all_workspaces failed",
                          logging::field("error", shown.error()));
        }
    }
    const auto hotkey = current_hotkey(state);
    // A failed registration is only logged; setup continues without the hotkey.
    if (auto registered = trigger::register_hotkey(app, state, hotkey); !registered) {
        logging::warn(kTarget, "setup: hotkey register failed",
                      logging::field("error", registered.error()));
    }
    // The update check is spawned on the runtime and not awaited.
    rt::spawn(app.runtime(), update::startup_update_check(app));
    pipeline::start_pipeline(app, state);
}

EndMeeting end_running_meeting() {
    return [](shell::AppHandle app, state::AppState state) {
        return service::end_meeting(commands::meeting_members(state, std::move(app)));
    };
}

rt::Task<void> end_meeting_on_exit(shell::AppHandle app, state::AppState state, ExitWork work) {
    auto ending = work.end_meeting(std::move(app), std::move(state));
    // with_timeout yields false when the limit (3000 ms by default) passes before the task ends.
    const bool finished = co_await rt::with_timeout(work.limit, std::move(ending));
    if (!finished)
        logging::warn(kTarget, "exit: ending the meeting timed out; the server will retire it");
}

void block_on_exit(const shell::AppHandle& app, const state::AppState& state,
                   const ExitWork& work) {
    // Blocks the calling thread for at most about work.limit.
    rt::block_on(app.runtime(), end_meeting_on_exit(app, state, work));
}

void on_run_event(const shell::AppHandle& app, shell::RunEvent event, const state::AppState& state,
                  const ExitWork& work) {
    // Every event other than Exit is ignored.
    if (event != shell::RunEvent::Exit) return;
    block_on_exit(app, state, work);
}

int run_with(const shell::ShellLauncher& launch) {
    logging::install(logging::options_from_environment());
    // What a relaunch starts again: after an update `/proc/self/exe` names the removed file.
    const auto executable = shell::resolve_executable();
    rt::Runtime runtime;
    // The guard keeps this runtime current for the rest of run_with, so later spawns find it.
    rt::EnterGuard entered(runtime.handle());
    // After a relaunch the previous run's children are ours: reap them as they end.
    shell::adopt_children();

    auto config = load_or_defaults();
    // Taken from config before config is moved into the state on the next lines.
    auto name_keys = pipeline::name_keys(config.user_name, config.aliases).keys;
    auto http = service_http_client();
    auto base_url = service::service_base_url(config.service_url);
    auto state = state::make_app_state(
        {std::move(config), std::move(name_keys), std::move(http), std::move(base_url)});

    shell::ShellSetup setup;
    setup.children = shell::bundled_spawner();
    // The file-open dialog is the GTK shell's own; global shortcuts join here.
    setup.updater = shell::updater_settings_for(executable.path);
    // Both copies are taken before `state` is moved into the setup hook below.
    const state::AppState exit_state = state;
    setup.on_command = [command_state = state](shell::InvokeRequest request) {
        return commands::dispatch_command(command_state, std::move(request));
    };
    // Mutable so the captured state can be moved into setup_app on its single call.
    setup.on_setup = [setup_state = std::move(state)](const shell::AppHandle& app) mutable {
        setup_app(app, std::move(setup_state));
    };

    // Built before the shell launches; without it the process exits with status 1.
    auto app_config = materialise_app_config();
    if (!app_config) {
        logging::error(kTarget, "fatal: the application configuration could not be built");
        return 1;
    }
    auto shell = launch(std::move(*app_config), std::move(setup));
    if (!shell) {
        logging::error(kTarget, "fatal: the application could not be built",
                       logging::field("error", shell.error()));
        return 1;
    }
    // Uses the default limit, kExitMeetingLimit.
    const ExitWork exit_work{end_running_meeting()};
    const int status =
        (*shell)->run([exit_state, exit_work](const shell::AppHandle& app, shell::RunEvent event) {
            on_run_event(app, event, exit_state, exit_work);
        });
    // Workers stop first, so the tasks' last handles on the shell are released on this thread.
    runtime.shutdown();
    // Any return from shell::relaunch counts as failure, so it is logged and the status is 1.
    if ((*shell)->relaunch_requested()) {
        const auto failure = shell::relaunch(executable);
        logging::error(kTarget, "relaunch failed", logging::field("error", failure));
        return 1;
    }
    // Otherwise the shell loop's own status.
    return status;
}

}  // namespace app
