#include "shell/hide_on_close.hpp"

namespace shell {

void hide_on_close(const std::shared_ptr<Window>& window) {
    if (!window) return;
    std::weak_ptr<Window> weak = window;
    window->on_close_requested([weak] {
        if (auto held = weak.lock()) (void)held->hide();  // a failed hide is ignored
        return true;
    });
}

}  // namespace shell
