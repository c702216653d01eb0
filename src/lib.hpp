// The library entry: start-up, setup and shutdown.
#pragma once

namespace app {

// Called once on the main thread by the executable's entry point; returns when the
// application ends, with the process's exit status.
int run();

}  // namespace app
