// The display's monitors as the shell describes them, in physical pixels.
#pragma once

#include <gdk/gdk.h>

#include <vector>

#include "shell/app.hpp"

namespace shell::gtk {

// Main thread only.
Monitor to_monitor(GdkMonitor* monitor);
std::vector<Monitor> monitors_of_display();

}  // namespace shell::gtk
