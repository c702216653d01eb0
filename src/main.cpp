/*
 * Hands the GTK shell's launch function to app::run_with and exits with its result.
 */
#include "lib.hpp"
#include "shell/gtk/launch.hpp"

int main() {
    return app::run_with(&shell::gtk::launch);
}
