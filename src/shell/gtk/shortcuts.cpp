#include "shell/gtk/shortcuts.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/main_thread.hpp"

namespace shell::gtk {
namespace {

// keybinder reports presses only, and a held key's auto-repeat as more presses: after a press
// the grabbed key is watched at this period until it is up, which is its release.
constexpr std::chrono::milliseconds kReleasePoll{25};

Display* x_display() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    return gdk_x11_display_get_xdisplay(display);
}

// One grab; owned by keybinder from bind to unbind (freed by its destroy notify).
struct Binding {
    ShortcutHandler handler;
    KeyCode keycode = 0;
    guint watch = 0;  // the release watch while the key is held
};

bool key_down(KeyCode keycode) {
    Display* display = x_display();
    if (display == nullptr || keycode == 0) return false;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    return (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
}

gboolean watch_release(gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    if (key_down(binding->keycode)) return G_SOURCE_CONTINUE;
    binding->watch = 0;
    binding->handler(ShortcutState::Released);
    return G_SOURCE_REMOVE;
}

void on_press(const char*, void* data) {
    auto* binding = static_cast<Binding*>(data);
    if (binding->watch != 0) return;  // auto-repeat of the held key
    binding->handler(ShortcutState::Pressed);
    if (!key_down(binding->keycode)) {
        binding->handler(ShortcutState::Released);
        return;
    }
    binding->watch =
        g_timeout_add(static_cast<guint>(kReleasePoll.count()), &watch_release, binding);
}

void free_binding(void* data) {
    auto* binding = static_cast<Binding*>(data);
    if (binding->watch != 0) g_source_remove(binding->watch);
    delete binding;  // allocated by `register_shortcut`, owned by keybinder until now
}

using Result = util::Expected<void, std::string>;

class KeybinderShortcuts final : public GlobalShortcuts {
  public:
    KeybinderShortcuts() { keybinder_init(); }
    ~KeybinderShortcuts() override {
        if (on_main_thread()) unbind_all();
    }
    KeybinderShortcuts(const KeybinderShortcuts&) = delete;
    KeybinderShortcuts& operator=(const KeybinderShortcuts&) = delete;

    Result unregister_all() override {
        return call_on_main(
            [this]() -> Result {
                unbind_all();
                return {};
            },
            Result(util::unexpected(std::string("the event loop has ended"))));
    }

    Result register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) override {
        auto keystring = gtk_accelerator_text(accelerator);
        return call_on_main(
            [this, keystring, handler = std::move(handler),
             key = accelerator.key]() mutable -> Result {
                auto binding = std::make_unique<Binding>();
                binding->handler = std::move(handler);
                if (Display* display = x_display()) {
                    binding->keycode = XKeysymToKeycode(display, XStringToKeysym(key.c_str()));
                }
                if (!keybinder_bind_full(keystring.c_str(), &on_press, binding.get(),
                                         &free_binding)) {
                    return util::unexpected("could not grab the hotkey " + keystring +
                                            ": another application may hold it");
                }
                binding.release();  // keybinder owns it now
                bound_.push_back(std::move(keystring));
                return {};
            },
            Result(util::unexpected(std::string("the event loop has ended"))));
    }

  private:
    void unbind_all() {
        for (const auto& keystring : std::exchange(bound_, {}))
            keybinder_unbind_all(keystring.c_str());
    }

    std::vector<std::string> bound_;  // main thread only
};

}  // namespace

std::unique_ptr<GlobalShortcuts> keybinder_shortcuts() {
    return std::make_unique<KeybinderShortcuts>();
}

}  // namespace shell::gtk
