// The window, display and permission commands: opacity preview, click-through, moving the
// overlay between displays, the settings window, relaunch, and the capture permissions.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "app_config.hpp"
#include "commands.hpp"
#include "logging.hpp"
#include "platform/macos.hpp"
#include "shell/hide_on_close.hpp"
#include "shell/process.hpp"
#include "util/os_error.hpp"

namespace commands {
namespace {

// NaN becomes the default; every other opacity is held within 0.15 to 1.0.
constexpr float kDefaultOpacity = 0.72f;
constexpr float kMinOpacity = 0.15f;
constexpr float kMaxOpacity = 1.0f;

using shell::PhysicalPosition;
using shell::PhysicalSize;

// Clamps into the 32-bit range, so 3,000,000,000 becomes 2,147,483,647.
std::int32_t saturate(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int32_t add(std::int32_t a, std::int32_t b) {
    // The sum is taken in 64 bits before saturating, so an edge such as x plus width near the
    // limit cannot overflow.
    return saturate(std::int64_t{a} + b);
}

std::int32_t to_i32(unsigned value) {
    // Unsigned sizes above the 32-bit signed maximum become that maximum.
    return saturate(static_cast<std::int64_t>(value));
}

struct Rect {
    std::int32_t x, y, width, height;

    bool holds(std::int32_t px, std::int32_t py) const {
        // Half-open: a monitor at x 0 with width 1920 holds x 1919 but not 1920, which belongs to
        // its neighbour.
        return px >= x && py >= y && px < add(x, width) && py < add(y, height);
    }
};

std::optional<std::size_t> first_holding(const std::vector<Rect>& rects, std::int32_t px,
                                         std::int32_t py) {
    // Where rectangles overlap, the first in the monitors' order wins.
    for (std::size_t i = 0; i < rects.size(); ++i) {
        if (rects[i].holds(px, py)) return i;
    }
    return std::nullopt;
}

}  // namespace

float clamp_opacity(float opacity) {
    // NaN fails every comparison, so it is caught before the clamp. Examples: 0.05 gives 0.15, 2.0
    // gives 1.0, and infinity gives 1.0.
    if (std::isnan(opacity)) return kDefaultOpacity;
    return std::clamp(opacity, kMinOpacity, kMaxOpacity);
}

PhysicalPosition next_display_position(std::span<const shell::Monitor> monitors,
                                       PhysicalPosition position, PhysicalSize size) {
    std::vector<Rect> rects;
    rects.reserve(monitors.size());
    for (const auto& monitor : monitors) {
        rects.push_back({monitor.position.x, monitor.position.y, to_i32(monitor.size.width),
                         to_i32(monitor.size.height)});
    }
    // With no monitors the window keeps its position.
    if (rects.empty()) return position;
    const std::int32_t w = to_i32(size.width);
    const std::int32_t h = to_i32(size.height);
    const std::int32_t cx = add(position.x, w / 2);
    const std::int32_t cy = add(position.y, h / 2);
    auto current = first_holding(rects, cx, cy);
    if (!current) current = first_holding(rects, position.x, position.y);
    // Example: with three monitors and the centre on the third, (2 + 1) % 3 picks the first; when
    // no monitor holds either point, the second is picked.
    const Rect& target = rects[(current.value_or(0) + 1) % rects.size()];
    // Halves of a 32-bit difference fit again once halved; the sum saturates.
    const auto x_offset = std::max<std::int64_t>((std::int64_t{target.width} - w) / 2, 0);
    const auto y_offset = std::max<std::int64_t>((std::int64_t{target.height} - h) / 2, 0);
    return {saturate(target.x + x_offset), saturate(target.y + y_offset)};
}

rt::Task<Answer> preview_rivivud_opacity(const CommandContext& context) {
    const auto opacity = context.arg_f32("opacity");
    if (!opacity) co_return answer_error(opacity.error());
    // Widened to double for the JSON payload; nothing is stored here.
    const double widened = clamp_opacity(*opacity);
    context.app.emit("rivivud:opacity", nlohmann::json{{"opacity", widened}});
    co_return answer_null();
}

rt::Task<Answer> set_click_through(const CommandContext& context) {
    const auto enabled = context.arg_bool("enabled");
    if (!enabled) co_return answer_error(enabled.error());
    const auto window = context.app.window(app::kRivivudLabel);
    // Without the overlay window, this command answers null rather than an error.
    if (!window) co_return answer_null();
    const auto done = window->set_ignore_cursor_events(*enabled);
    co_return done ? answer_null() : answer_error(done.error());
}

rt::Task<Answer> move_to_next_display(const CommandContext& context) {
    const auto window = context.app.window(app::kRivivudLabel);
    if (!window) co_return answer_error("rivivud window missing");
    const auto monitors = context.app.available_monitors();
    if (!monitors) co_return answer_error(monitors.error());
    const auto position = window->outer_position();
    if (!position) co_return answer_error(position.error());
    const auto size = window->outer_size();
    if (!size) co_return answer_error(size.error());
    // The single-display check comes after reading position and size, so a failed read still
    // answers its error.
    if (monitors->size() < 2) {
        logging::info(kLogTarget, "only one display; nothing to do",
                      logging::field("displays", monitors->size()));
        co_return answer_null();
    }
    const auto next = next_display_position(*monitors, *position, *size);
    const auto moved = window->set_position(next);
    if (!moved) co_return answer_error(moved.error());
    logging::info(kLogTarget, "rivivud moved to next display", logging::field("x", next.x),
                  logging::field("y", next.y), logging::field("displays", monitors->size()));
    co_return answer_null();
}

namespace {

// A pointer into the app's window list; null when no definition carries the settings label.
const shell::WindowConfig* settings_definition(const shell::AppConfig& config) {
    for (const auto& definition : config.windows) {
        if (definition.label == app::kSettingsLabel) return &definition;
    }
    return nullptr;
}

// The settings window as it is, or created again from its definition with the treatment the
// setup step gives it.
util::Expected<std::shared_ptr<shell::Window>, std::string> settings_window(
    const shell::AppHandle& app) {
    // An existing settings window is reused as it is.
    if (auto window = app.window(app::kSettingsLabel)) return window;
    const auto* definition = settings_definition(app.config());
    if (definition == nullptr) {
        return util::unexpected(std::string("settings window is not defined in app_config.cpp"));
    }
    auto created = app.create_window(*definition);
    if (!created) return util::unexpected(std::string(created.error()));
    // Only a window created here gets capture exclusion and hide-on-close.
    platform::macos::exclude_from_capture(**created);
    shell::hide_on_close(*created);
    return std::move(*created);
}

}  // namespace

rt::Task<Answer> open_settings(const CommandContext& context) {
    const auto window = settings_window(context.app);
    if (!window) co_return answer_error(window.error());
    // The window is shown and then focused; either failure answers its error.
    if (const auto shown = (*window)->show(); !shown) co_return answer_error(shown.error());
    if (const auto focused = (*window)->set_focus(); !focused) {
        co_return answer_error(focused.error());
    }
    co_return answer_null();
}

// Debian's GNOME has no single privacy page, so the settings open at their start. The program
// stays up while its window is open: it is started detached and never waited for. A failure to
// start it answers the system error's own text.
rt::Task<Answer> open_screen_privacy_settings(const CommandContext&) {
    const auto started = shell::start_detached("gnome-control-center");
    if (started) co_return answer_null();
    const auto& failure = started.error();
    co_return answer_error(failure.os_error ? util::os_error_text(failure.os_error) : failure.text);
}

rt::Task<Answer> restart_app(const CommandContext& context) {
    logging::info(kLogTarget, "restarting to pick up a permission change");
    // The relaunch is only requested, and the command gives no answer.
    context.app.request_relaunch();
    co_return no_answer();
}

nlohmann::ordered_json permission_status_json(const platform::macos::PermissionStatus& status) {
    // The ordered JSON keeps `screen` before `mic` in the answer.
    nlohmann::ordered_json out;
    out["screen"] = status.screen;
    out["mic"] = status.mic;
    return out;
}

rt::Task<Answer> check_permissions(const CommandContext&) {
    co_return answer_json(permission_status_json(platform::macos::permission_status()));
}

rt::Task<Answer> request_screen_access(const CommandContext&) {
    // The grant is only logged; the answer reports the status read afresh afterwards.
    const bool granted = platform::macos::request_screen_capture_access();
    logging::info(platform::macos::kLogTarget, "macos: requested screen-capture access",
                  logging::field("granted", granted));
    co_return answer_json(permission_status_json(platform::macos::permission_status()));
}

}  // namespace commands
