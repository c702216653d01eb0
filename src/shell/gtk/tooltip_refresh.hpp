// Keeps a webview's tooltip true to the page under a resting pointer.
//
// WebKitGTK takes the tooltip from the element under the pointer only when the pointer moves,
// so a title that changes under a resting pointer (▶ turning into ⏸ after its click) would
// leave the old tooltip up for as long as the pointer stays. The page says when its titles change
// (the bridge script watches them); `refresh` then sends one synthetic motion at the pointer's
// spot, so the engine looks again: the tooltip follows the new title, or goes away when there is
// none. Nothing runs while no title changes.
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

    // A title in the page changed: when the pointer rests on the view, the engine looks at the
    // element under it again. Whether it did.
    bool refresh() const;

  private:
    static void on_view_destroy(GtkWidget*, gpointer self);

    bool pointer_on_view(double& x, double& y, GdkModifierType& state) const;
    void move_in_place(double x, double y, GdkModifierType state) const;

    GtkWidget* view_;  // not owned; null once destroyed
};

}  // namespace shell::gtk
