// Self-update: the start-up check, the update commands, their events and log lines, and the
// mapping of the updater's failures to the sentences the user reads.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>

#include "commands.hpp"
#include "json/record.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/updater.hpp"
#include "util/expected.hpp"

namespace update {

struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> date;

    static constexpr auto json_fields() {
        return std::tuple{json::required("version", &UpdateInfo::version),
                          json::required("currentVersion", &UpdateInfo::current_version),
                          json::optional("notes", &UpdateInfo::notes),
                          json::optional("date", &UpdateInfo::date)};
    }
};

nlohmann::ordered_json update_info_json(const UpdateInfo& info);

// An available update, nothing when the application is current, or the failure's sentence.
using CheckOutcome = util::Expected<std::optional<UpdateInfo>, std::string>;

rt::Task<CheckOutcome> check_for_update(shell::AppHandle app);

// Writes the failure group's log line and yields its sentence.
std::string update_error_message(const shell::UpdaterError& error);

inline constexpr std::chrono::milliseconds kStartupCheckDelay{5000};

struct StartupCheckTimings {
    std::chrono::milliseconds delay = kStartupCheckDelay;
};

// Waits, checks once, logs, and tells every window about an available update.
rt::Task<void> startup_update_check(shell::AppHandle app, StartupCheckTimings timings = {});

// The command bodies.
rt::Task<commands::Answer> update_check(const commands::CommandContext& context);
rt::Task<commands::Answer> update_install(const commands::CommandContext& context);

}  // namespace update
