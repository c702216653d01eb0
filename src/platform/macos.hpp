// Desktop integration that the program's windows need beyond the shell.
#pragma once

#include "shell/app.hpp"

namespace platform::macos {

// Leaves `window` out of screen capture where the platform can; failures are logged only.
// X11 has no such facility: there it logs at DEBUG that it is not available.
void exclude_from_capture(shell::Window& window);

}  // namespace platform::macos
