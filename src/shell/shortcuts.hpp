// The shell's global-shortcut facility: accelerator texts such as "CmdOrCtrl+Shift+Space",
// parsed the same way for every shell, and one backend per shell that grabs them system-wide.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace shell {

struct Accelerator {
    bool control = false;  // also CmdOrCtrl: Control on this platform
    bool shift = false;
    bool alt = false;
    bool super = false;
    std::string key;  // the X keysym name of the one key: "space", "a", "F5", "comma"

    bool operator==(const Accelerator&) const = default;
};

// `+`-separated, case-insensitive: any of the modifiers CmdOrCtrl / CommandOrControl / Ctrl /
// Control, Shift, Alt / Option, Super / Cmd / Command / Meta, then exactly one key, last.
// The error is the reason, in our own words.
[[nodiscard]] util::Expected<Accelerator, std::string> parse_accelerator(std::string_view text);

// The GTK accelerator form that keybinder grabs: "<Control><Shift>space".
std::string gtk_accelerator_text(const Accelerator& accelerator);

enum class ShortcutState { Pressed, Released };

// Called on whatever thread the backend delivers the shortcut on; must return quickly.
using ShortcutHandler = std::function<void(ShortcutState)>;

class GlobalShortcuts {
  public:
    virtual ~GlobalShortcuts() = default;
    // Releases every shortcut registered through this facility.
    [[nodiscard]] virtual util::Expected<void, std::string> unregister_all() = 0;
    // Grabs `accelerator` system-wide; the handler is told each press and each release.
    [[nodiscard]] virtual util::Expected<void, std::string> register_shortcut(
        const Accelerator& accelerator, ShortcutHandler handler) = 0;
};

}  // namespace shell
