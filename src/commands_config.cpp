// The configuration command that stores a whole new record and makes it take effect at once:
// the file, the record in memory, the name trigger, the speech-to-text language, the hotkey and
// the overlay's mode and opacity.
#include <utility>

#include "commands.hpp"
#include "logging.hpp"
#include "pipeline.hpp"
#include "trigger/hotkey.hpp"

namespace commands {
namespace {

// The name trigger built afresh from the stored record, which also forgets the time of the last
// name trigger. Lock order: configuration, then name trigger.
void rebuild_name_trigger(const state::AppState& state) {
    auto config = state.config->lock();
    auto fresh = pipeline::name_keys(config->user_name, config->aliases);
    *state.name_trigger->lock() = std::move(fresh);
}

// Stores a changed language and has both speech-to-text sessions reconnect with it. The
// language lock is released before the sinks' lock is taken.
void apply_language(const state::AppState& state, const std::string& language) {
    const bool changed = state.language->write([&](std::string& current) {
        if (current == language) return false;
        current = language;
        return true;
    });
    if (!changed) return;
    auto sinks = state.stt_sinks->lock();
    if (!*sinks) return;
    (**sinks)->them->reconnect();
    (**sinks)->me->reconnect();
    logging::info(kLogTarget, "language changed; reconnecting stt",
                  logging::field("language", language));
}

}  // namespace

rt::Task<Answer> set_config(const CommandContext& context) {
    auto config = context.arg_config("config");
    if (!config) co_return answer_error(config.error());
    if (const auto written = config::write_config(*config); !written) {
        co_return answer_error(written.error().display());
    }
    *context.state.config->lock() = *config;
    rebuild_name_trigger(context.state);
    apply_language(context.state, config->language);
    if (const auto registered =
            trigger::register_hotkey(context.app, context.state, config->hotkey);
        !registered) {
        logging::warn(kLogTarget, "set_config: hotkey re-register failed",
                      logging::field("error", registered.error()));
    }
    nlohmann::ordered_json payload;
    payload["mode"] = config::mode_wire_name(config->mode);
    payload["rivivudOpacity"] = static_cast<double>(clamp_opacity(config->rivivud_opacity));
    context.app.emit("config:updated", payload);
    co_return answer_null();
}

}  // namespace commands
