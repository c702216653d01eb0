// The GTK shell's launcher, declared without GTK or WebKit types so the entry point can hand it
// to start-up without including them.
#pragma once

#include <memory>

#include "shell/launcher.hpp"

namespace shell::gtk {

// Starts GTK and builds the application; fails when no display can be opened.
ShellResult<std::unique_ptr<Shell>> launch(AppConfig config, ShellSetup setup);

}  // namespace shell::gtk
