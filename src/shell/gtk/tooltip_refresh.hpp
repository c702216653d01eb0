// Keeps a webview's tooltip true to the page under a resting pointer.
//
// WebKitGTK takes the tooltip from the element under the pointer only when the pointer moves,
// so a title that changes under a resting pointer (▶ turning into ⏸ after its click) leaves
// the old tooltip up for as long as the pointer stays. While the engine holds a tooltip and
// the pointer rests on the view, a synthetic motion at the same spot every 250 ms makes it look
// again: the tooltip then follows the new title, or goes away when there is none.
#pragma once

#include <gtk/gtk.h>

namespace shell::gtk {

class TooltipRefresh {
  public:
    // Main thread only. `view` outlives this object or is destroyed before it (both are fine).
    explicit TooltipRefresh(GtkWidget* view);
    ~TooltipRefresh();
    TooltipRefresh(const TooltipRefresh&) = delete;
    TooltipRefresh& operator=(const TooltipRefresh&) = delete;

  private:
    static void on_has_tooltip(GObject*, GParamSpec*, gpointer self);
    static gboolean on_enter(GtkWidget*, GdkEvent*, gpointer self);
    static void on_view_destroy(GtkWidget*, gpointer self);
    static gboolean on_tick(gpointer self);

    void follow();
    void stop();
    bool pointer_on_view(double& x, double& y, GdkModifierType& state) const;
    void move_in_place(double x, double y, GdkModifierType state) const;

    GtkWidget* view_;  // not owned; null once destroyed
    guint timer_ = 0;
};

}  // namespace shell::gtk
