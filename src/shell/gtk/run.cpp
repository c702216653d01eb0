/*
 * Starts the application through the shared start-up with the GTK launcher.
 */
#include "lib.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace app {

int run() {
    return run_with(&shell::gtk::launch);
}

}  // namespace app
