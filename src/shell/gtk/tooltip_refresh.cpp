#include "shell/gtk/tooltip_refresh.hpp"

namespace shell::gtk {
namespace {

GdkDevice* pointer_of(GtkWidget* widget) {
    return gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
}

}  // namespace

TooltipRefresh::TooltipRefresh(GtkWidget* view) : view_(view) {
    g_signal_connect(view_, "destroy", G_CALLBACK(&TooltipRefresh::on_view_destroy), this);
}

TooltipRefresh::~TooltipRefresh() {
    if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
}

void TooltipRefresh::on_view_destroy(GtkWidget*, gpointer self) {
    static_cast<TooltipRefresh*>(self)->view_ = nullptr;
}

bool TooltipRefresh::refresh() const {
    double x = 0;
    double y = 0;
    GdkModifierType state{};
    if (!pointer_on_view(x, y, state)) return false;
    // A held button is a press or a window drag in progress: the page is left alone. GTK hides
    // the tooltip on the press, and the next real motion has the engine look again.
    const auto buttons = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK;
    if ((state & buttons) != 0) return false;
    move_in_place(x, y, state);
    return true;
}

// The pointer's position in the view, when it is over the view itself (not over another
// window above it, nor passing through a window that lets clicks through).
bool TooltipRefresh::pointer_on_view(double& x, double& y, GdkModifierType& state) const {
    if (view_ == nullptr || !gtk_widget_get_mapped(view_)) return false;
    GdkWindow* window = gtk_widget_get_window(view_);
    GdkDevice* pointer = pointer_of(view_);
    GdkWindow* under = gdk_device_get_window_at_position(pointer, nullptr, nullptr);
    if (under == nullptr ||
        gdk_window_get_effective_toplevel(under) != gdk_window_get_effective_toplevel(window)) {
        return false;
    }
    gdk_window_get_device_position_double(window, pointer, &x, &y, &state);
    GtkAllocation area;
    gtk_widget_get_allocation(view_, &area);
    return x >= 0 && y >= 0 && x < area.width && y < area.height;
}

void TooltipRefresh::move_in_place(double x, double y, GdkModifierType state) const {
    GdkWindow* window = gtk_widget_get_window(view_);
    GdkEvent* event = gdk_event_new(GDK_MOTION_NOTIFY);
    event->motion.window = GDK_WINDOW(g_object_ref(window));
    event->motion.send_event = TRUE;
    event->motion.time = GDK_CURRENT_TIME;
    event->motion.x = x;
    event->motion.y = y;
    int origin_x = 0;
    int origin_y = 0;
    gdk_window_get_origin(window, &origin_x, &origin_y);
    event->motion.x_root = x + origin_x;
    event->motion.y_root = y + origin_y;
    event->motion.state = state;
    gdk_event_set_device(event, pointer_of(view_));
    gtk_widget_event(view_, event);
    gdk_event_free(event);  // drops the window's reference too
}

}  // namespace shell::gtk
