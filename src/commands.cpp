/*
 * Routes the interface's invocations to command bodies. dispatch_from finds the command's name in
 * a table of name and body rows, moves the request's command and arguments into a CommandContext,
 * and spawns run_command on the application's runtime; run_command awaits the body and sends at
 * most one reply. The argument readers on CommandContext all pass through read_required, so a
 * missing key and a failed conversion give the same invalid-arguments text. The answer helpers
 * wrap JSON text, null, an error or no answer, and config_json fixes the wire shape that
 * get_config returns.
 */
#include "commands.hpp"

#include <array>
#include <cmath>
#include <exception>
#include <limits>

#include "commands_summary.hpp"
#include "json/describe.hpp"
#include "json/record.hpp"
#include "languages.hpp"
#include "logging.hpp"
#include "update.hpp"

namespace commands {
namespace {

// The table. A later command is one more row here.
constexpr std::array kCommands = {
    CommandRow{"get_config", &get_config},
    CommandRow{"set_config", &set_config},
    CommandRow{"list_languages", &list_languages},
    CommandRow{"service_status", &service_status},
    CommandRow{"service_login", &service_login},
    CommandRow{"service_register", &service_register},
    CommandRow{"service_logout", &service_logout},
    CommandRow{"preview_rivivud_opacity", &preview_rivivud_opacity},
    CommandRow{"set_click_through", &set_click_through},
    CommandRow{"move_to_next_display", &move_to_next_display},
    CommandRow{"open_settings", &open_settings},
    CommandRow{"restart_app", &restart_app},
    CommandRow{"check_permissions", &check_permissions},
    CommandRow{"request_screen_access", &request_screen_access},
    CommandRow{"open_screen_privacy_settings", &open_screen_privacy_settings},
    CommandRow{"set_capture", &set_capture},
    CommandRow{"set_name_listening", &set_name_listening},
    CommandRow{"load_context_file", &load_context_file},
    CommandRow{"account_refresh", &account_refresh},
    CommandRow{"recent_meetings", &recent_meetings},
    CommandRow{"start_meeting", &start_meeting},
    CommandRow{"trigger_manual", &trigger_manual},
    CommandRow{"end_session", &end_session},
    CommandRow{"update_check", &update::update_check},
    CommandRow{"update_install", &update::update_install},
};

using Json = nlohmann::json;

// Runs one command to its answer. Kept out of the coroutine so its closure is never a
// temporary inside a co_await expression.
rt::Task<void> run_command(CommandBody body, CommandContext context, shell::InvokeReply reply) {
    // A default Answer has no outcome. It is overwritten by the body's answer or, on an exception,
    // by its error text.
    Answer answer;
    try {
        auto running = body(context);
        answer = co_await std::move(running);
    } catch (const std::exception& failure) {
        // A body that throws is a fault, but for one cancelled with its task (the runtime
        // shutting down for a relaunch or a quit). The page still gets its one answer.
        if (rt::is_abort(failure)) {
            logging::debug(kLogTarget, "command cancelled",
                           logging::field("command", context.command));
        } else {
            logging::error(kLogTarget, "command failed", logging::field("command", context.command),
                           logging::field("error", failure.what()));
        }
        // Cancelled and failed commands both answer with the exception's text.
        answer = answer_error(failure.what());
    }
    // Only a present outcome is sent. A body that returns no_answer leaves the reply unsent.
    if (answer.outcome) reply.send(std::move(*answer.outcome));
}

}  // namespace

Answer answer_json(const nlohmann::json& value) {
    // dump() with no indent gives compact JSON text.
    return {shell::InvokeOutcome(value.dump())};
}
Answer answer_json(const nlohmann::ordered_json& value) {
    return {shell::InvokeOutcome(value.dump())};
}
Answer answer_null() {
    // The literal text null, for commands that have no value to return.
    return {shell::InvokeOutcome(std::string("null"))};
}
Answer answer_error(std::string text) {
    return {shell::InvokeOutcome(util::unexpected(std::move(text)))};
}
Answer no_answer() {
    return {std::nullopt};
}

// For example, ("path", "load_context_file", "…") gives "invalid args `path` for command
// `load_context_file`: …".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view message) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(message);
}

// Returns null when args is not an object (an array or null, say) or lacks the key. Otherwise it
// returns a pointer into args, which is valid while the context lives.
const nlohmann::json* CommandContext::find_arg(std::string_view key) const {
    if (!args.is_object()) return nullptr;
    const auto found = args.find(key);
    return found == args.end() ? nullptr : &*found;
}

namespace {

template <class T, class Convert>
util::Expected<T, std::string> read_required(const CommandContext& context, const Json* value,
                                             std::string_view key, Convert convert) {
    // A missing key names the key and command twice. For "running" in set_capture the text is
    // "invalid args `running` for command `set_capture`: command set_capture missing required key
    // running".
    if (value == nullptr) {
        return util::unexpected(invalid_args(
            key, context.command,
            "command " + context.command + " missing required key " + std::string(key)));
    }
    auto converted = convert(*value);
    if (!converted) return util::unexpected(invalid_args(key, context.command, converted.error()));
    return std::move(*converted);
}

}  // namespace

util::Expected<bool, std::string> CommandContext::arg_bool(std::string_view key) const {
    return read_required<bool>(
        *this, find_arg(key), key, [](const Json& v) -> util::Expected<bool, std::string> {
            // There is no coercion, so 1 or "true" is rejected.
            if (!v.is_boolean()) {
                return util::unexpected(json::invalid_type_text(v, "a boolean"));
            }
            return v.get<bool>();
        });
}

util::Expected<std::string, std::string> CommandContext::arg_string(std::string_view key) const {
    return read_required<std::string>(
        *this, find_arg(key), key, [](const Json& v) -> util::Expected<std::string, std::string> {
            if (!v.is_string()) return util::unexpected(json::invalid_type_text(v, "a string"));
            return v.get<std::string>();
        });
}

util::Expected<float, std::string> CommandContext::arg_f32(std::string_view key) const {
    return read_required<float>(*this, find_arg(key), key,
                                [](const Json& v) -> util::Expected<float, std::string> {
                                    // Any JSON number, integer or not, is read as a double and
                                    // then narrowed.
                                    if (!v.is_number()) {
                                        return util::unexpected(json::invalid_type_text(v, "f32"));
                                    }
                                    return narrow_to_float(v.get<double>());
                                });
}

util::Expected<std::optional<std::uint32_t>, std::string> CommandContext::arg_optional_u32(
    std::string_view key) const {
    const Json* value = find_arg(key);
    // An absent key and an explicit null both give an empty optional, not an error.
    if (value == nullptr || value->is_null()) return std::optional<std::uint32_t>();
    if (value->is_number_integer()) {
        // nlohmann's JSON stores negative integers as signed and may store non-negative ones as
        // unsigned, so each kind gets its own range check. For example, 7 fits, -1 fails as
        // signed, and 4294967296 fails as unsigned.
        const bool fits =
            value->is_number_unsigned()
                ? value->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                : value->get<std::int64_t>() >= 0 &&
                      value->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
        if (fits) return std::optional<std::uint32_t>(value->get<std::uint32_t>());
        return util::unexpected(invalid_args(
            key, command, "invalid value: " + json::describe_type(*value) + ", expected u32"));
    }
    // Non-integers such as 1.5, strings, booleans and objects all end up here.
    return util::unexpected(invalid_args(key, command, json::invalid_type_text(*value, "u32")));
}

util::Expected<config::Config, std::string> CommandContext::arg_config(std::string_view key) const {
    // The config reader's own error text is wrapped with the key and command by read_required.
    return read_required<config::Config>(*this, find_arg(key), key, [](const Json& v) {
        return config::storable_config_from_json(v);
    });
}

float narrow_to_float(double value) {
    // The largest float is (2 − 2^-23)·2^127. The gap to 2^128 is 2^104, and half that gap is
    // 2^103.
    constexpr double kMax = std::numeric_limits<float>::max();
    // Halfway between the largest float and the next power of two: from there on (ties go to
    // the even neighbour, which is the overflow) the nearest float is infinity.
    constexpr double kOverflow = kMax + 0x1p103;
    // NaN and in-range values take the ordinary cast, which rounds to the nearest float.
    if (std::isnan(value) || std::abs(value) <= kMax) return static_cast<float>(value);
    // Values past kMax but short of kOverflow round down to the largest float; from kOverflow on
    // they become infinity. The sign is kept either way. For example, kMax + 1e30 gives the
    // largest float, and 3.5e38 gives infinity.
    const float limit = std::abs(value) >= kOverflow ? std::numeric_limits<float>::infinity()
                                                     : std::numeric_limits<float>::max();
    return std::signbit(value) ? -limit : limit;
}

// A view of the static table, valid for the whole program.
std::span<const CommandRow> command_table() {
    return kCommands;
}

bool dispatch_from(std::span<const CommandRow> table, const state::AppState& state,
                   shell::InvokeRequest request) {
    const CommandRow* row = nullptr;
    // A linear scan where the first match wins, so a later row with a duplicate name is never
    // reached.
    for (const auto& candidate : table) {
        if (candidate.name == request.command) {
            row = &candidate;
            break;
        }
    }
    if (row == nullptr) return false;
    // The runtime is read from request.app before the request's parts are moved into the context.
    const auto runtime = request.app.runtime();
    CommandContext context{state, request.app, std::move(request.command), std::move(request.args)};
    // The spawned task owns the context and the reply. Dispatch returns without waiting for the
    // body to run.
    rt::spawn(runtime, run_command(row->body, std::move(context), std::move(request.reply)));
    return true;
}

bool dispatch_command(const state::AppState& state, shell::InvokeRequest request) {
    return dispatch_from(command_table(), state, std::move(request));
}

// ordered_json keeps the keys in insertion order. mode goes out as its wire name and the opacity
// through float_json.
nlohmann::ordered_json config_json(const config::Config& config) {
    nlohmann::ordered_json out;
    out["serviceUrl"] = config.service_url;
    out["accountEmail"] = config.account_email;
    out["userName"] = config.user_name;
    out["aliases"] = config.aliases;
    out["hotkey"] = config.hotkey;
    out["systemPrompt"] = config.system_prompt;
    out["mode"] = config::mode_wire_name(config.mode);
    out["roleContext"] = config.role_context;
    out["cvContext"] = config.cv_context;
    out["suppressEcho"] = config.suppress_echo;
    out["rivivudOpacity"] = json::float_json(config.rivivud_opacity);
    out["language"] = config.language;
    return out;
}

rt::Task<Answer> get_config(const CommandContext& context) {
    // get() returns a copy, so the answer is a snapshot even if the configuration changes while
    // the task runs.
    const auto config = context.state.config->get();
    co_return answer_json(config_json(config));
}

rt::Task<Answer> list_languages(const CommandContext&) {
    // Starting from array() makes an empty language list answer [] rather than null.
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& entry : languages::kLanguages) {
        rows.push_back({{"code", entry.code}, {"label", entry.label}});
    }
    co_return answer_json(rows);
}

}  // namespace commands
