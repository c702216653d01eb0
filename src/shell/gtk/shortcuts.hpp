// Global shortcuts through keybinder (X11 key grabs). Main-thread work inside; callable from
// any thread.
#pragma once

#include <memory>

#include "shell/shortcuts.hpp"

namespace shell::gtk {

// Called on the main thread after GTK has started.
std::unique_ptr<GlobalShortcuts> keybinder_shortcuts();

}  // namespace shell::gtk
