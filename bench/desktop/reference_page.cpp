// The yardstick for the desktop benchmark: one GTK window with one WebKitGTK page, nothing
// else. Prints "reference page loaded" once the page has loaded and runs until SIGTERM.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>reference</title></head>"
    "<body style=\"font:13px sans-serif\"><p>One window, one page.</p></body></html>";

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    std::puts("reference page loaded");
    std::fflush(stdout);
}

gboolean on_signal(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 560, 620);
    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "https://reference.test/");
    gtk_widget_show_all(window);
    g_unix_signal_add(SIGTERM, &on_signal, nullptr);
    g_unix_signal_add(SIGINT, &on_signal, nullptr);
    gtk_main();
    gtk_widget_destroy(window);
    return 0;
}
