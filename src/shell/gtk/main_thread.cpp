#include "shell/gtk/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <memory>

namespace shell::gtk {
namespace {

// Process-wide facts about the one GTK main thread; set once at start-up.
std::atomic<std::thread::id> g_main_thread;

using Job = std::function<void()>;

gboolean run_job(gpointer data) {
    (*static_cast<Job*>(data))();
    return G_SOURCE_REMOVE;
}

void destroy_job(gpointer data) {
    std::unique_ptr<Job>(static_cast<Job*>(data));
}

}  // namespace

void mark_main_thread() {
    g_main_thread = std::this_thread::get_id();
}

bool on_main_thread() {
    return g_main_thread.load() == std::this_thread::get_id();
}

LoopCalls& main_loop_calls() {
    static LoopCalls calls;  // process-wide, like the one GTK main loop it serves
    return calls;
}

void set_loop_running(bool running) {
    if (running) {
        main_loop_calls().open();
    } else {
        main_loop_calls().close();
    }
}

bool loop_running() {
    return main_loop_calls().is_open();
}

void post_to_main(std::function<void()> job) {
    auto payload = std::make_unique<Job>(std::move(job));
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_job, payload.release(), &destroy_job);
}

}  // namespace shell::gtk
