// The settings window's close behaviour, shared by the setup step and the commands that create
// that window again.
#pragma once

#include <memory>

#include "shell/app.hpp"

namespace shell {

// A close request on `window` is refused and the window hidden instead; a failed hide is
// ignored without a message. The handler holds the window weakly.
void hide_on_close(const std::shared_ptr<Window>& window);

}  // namespace shell
