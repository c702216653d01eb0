/*
 * Reports the default display's monitors in physical pixels, in GDK's monitor order.
 */
#include "shell/gtk/monitors.hpp"

namespace shell::gtk {

Monitor to_monitor(GdkMonitor* monitor) {
    // GDK gives the geometry in logical pixels, and this multiplies it by the integer scale. For
    // example, 1920x1080 at 960,0 with scale 2 becomes 3840x2160 at 1920,0.
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return Monitor{
        model ? model : "",
        {area.x * scale, area.y * scale},
        {static_cast<unsigned>(area.width * scale), static_cast<unsigned>(area.height * scale)},
        static_cast<double>(scale)};
}

std::vector<Monitor> monitors_of_display() {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    // With no default display, the list is empty.
    if (display == nullptr) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        out.push_back(to_monitor(gdk_display_get_monitor(display, i)));
    }
    return out;
}

}  // namespace shell::gtk
