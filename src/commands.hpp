// The command dispatcher and the command table: the one place that lists the commands the
// interface can invoke. A row names a command and its body; the body reads its arguments
// through its context before it does anything else.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rt/runtime.hpp"
#include "service/commands.hpp"
#include "shell/invoke.hpp"
#include "sidecar/requests.hpp"
#include "state.hpp"
#include "util/expected.hpp"

namespace commands {

// The log target of the dispatcher and of the command bodies.
inline constexpr std::string_view kLogTarget = "nevlo_rivivud_lib::commands";

// What a body yields: its value as JSON text, its error text, or nothing for the commands
// that relaunch the application and never answer.
struct Answer {
    std::optional<shell::InvokeOutcome> outcome;
};

Answer answer_json(const nlohmann::json& value);
Answer answer_json(const nlohmann::ordered_json& value);
Answer answer_null();
Answer answer_error(std::string text);
Answer no_answer();

// The invalid-arguments text: the key, the command and the reader's message.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view message);

// The inputs of one command task, moved out of its request.
struct CommandContext {
    state::AppState state;
    shell::AppHandle app;
    std::string command;
    nlohmann::json args;

    // Each reads the argument `key`; the invalid-arguments text when it is missing or does not
    // convert. Optional arguments read absent or null as nothing.
    util::Expected<bool, std::string> arg_bool(std::string_view key) const;
    util::Expected<std::string, std::string> arg_string(std::string_view key) const;
    util::Expected<float, std::string> arg_f32(std::string_view key) const;
    util::Expected<std::optional<std::uint32_t>, std::string> arg_optional_u32(
        std::string_view key) const;
    // A whole `Config`, read by the configuration file's rules, with an opacity the file can
    // hold.
    util::Expected<config::Config, std::string> arg_config(std::string_view key) const;

  private:
    const nlohmann::json* find_arg(std::string_view key) const;
};

using CommandBody = rt::Task<Answer> (*)(const CommandContext&);

struct CommandRow {
    std::string_view name;
    CommandBody body;
};

std::span<const CommandRow> command_table();

// Starts the task of the named command on the runtime with `state` and returns at once; false
// when the name is not in the table (the request is dropped; the shell answers "not found").
// Start-up installs it as the shell's command handler with its own copy of the state.
bool dispatch_command(const state::AppState& state, shell::InvokeRequest request);

// The same over any table and state: the seam the dispatcher's tests use.
bool dispatch_from(std::span<const CommandRow> table, const state::AppState& state,
                   shell::InvokeRequest request);

// Command bodies of this module.
rt::Task<Answer> get_config(const CommandContext& context);
rt::Task<Answer> list_languages(const CommandContext& context);
rt::Task<Answer> service_status(const CommandContext& context);
rt::Task<Answer> service_login(const CommandContext& context);
rt::Task<Answer> service_register(const CommandContext& context);
rt::Task<Answer> service_logout(const CommandContext& context);
rt::Task<Answer> account_refresh(const CommandContext& context);
rt::Task<Answer> recent_meetings(const CommandContext& context);
rt::Task<Answer> start_meeting(const CommandContext& context);

// Capture, listening and context commands (commands_capture.cpp).
rt::Task<Answer> set_capture(const CommandContext& context);
rt::Task<Answer> set_name_listening(const CommandContext& context);
rt::Task<Answer> load_context_file(const CommandContext& context);
// The same with the sidecar request's timings (tests scale its 20-second deadline).
rt::Task<Answer> load_context_file_within(const CommandContext& context,
                                          sidecar::RequestTimings timings);

// Configuration commands (commands_config.cpp).
rt::Task<Answer> set_config(const CommandContext& context);

// The members of the shared state that the service's bodies take (`src/commands_service.cpp`).
service::AccountMembers account_members(const state::AppState& state);
service::MeetingMembers meeting_members(const state::AppState& state, shell::AppHandle app);

// Window, display and permission commands (commands_window.cpp).
rt::Task<Answer> preview_rivivud_opacity(const CommandContext& context);
rt::Task<Answer> set_click_through(const CommandContext& context);
rt::Task<Answer> move_to_next_display(const CommandContext& context);
rt::Task<Answer> open_settings(const CommandContext& context);
rt::Task<Answer> restart_app(const CommandContext& context);
rt::Task<Answer> open_screen_privacy_settings(const CommandContext& context);
rt::Task<Answer> check_permissions(const CommandContext& context);
rt::Task<Answer> request_screen_access(const CommandContext& context);

// The overlay's opacity as previewed and announced: NaN gives 0.72, else [0.15, 1.0].
float clamp_opacity(float opacity);

// Where the overlay goes on the next monitor of `monitors` (at least one), centred there; all
// arithmetic in 32-bit integers whose sums saturate.
shell::PhysicalPosition next_display_position(std::span<const shell::Monitor> monitors,
                                              shell::PhysicalPosition position,
                                              shell::PhysicalSize size);

// A JSON number as a 32-bit float: the nearest one, beyond the float range infinity.
float narrow_to_float(double value);

// `Config` as `get_config` answers it: the 12 keys in field order, compact.
nlohmann::ordered_json config_json(const config::Config& config);

}  // namespace commands
