// The accelerator syntax shared by both shells, and the headless facility's controls.
#include "shell/shortcuts.hpp"

#include <gtest/gtest.h>

#include "shell/headless/headless.hpp"

namespace {

TEST(Accelerator, ParsesModifiersAndOneKeyLast) {
    struct Case {
        const char* text;
        const char* gtk;  // nullptr: refused
        const char* reason;
    };
    const Case cases[] = {
        {"CmdOrCtrl+Shift+Space", "<Control><Shift>space", nullptr},
        {"commandorcontrol+shift+space", "<Control><Shift>space", nullptr},
        {"Ctrl+Alt+K", "<Control><Alt>k", nullptr},
        {"Control+Option+f12", "<Control><Alt>F12", nullptr},
        {"Super+Enter", "<Super>Return", nullptr},
        {"Cmd+Meta+Command+1", "<Super>1", nullptr},
        {"Shift+Plus", "<Shift>plus", nullptr},
        {"Alt+,", "<Alt>comma", nullptr},
        {"F5", "F5", nullptr},
        {" Ctrl + Space ", "<Control>space", nullptr},
        {"", nullptr, "the accelerator is empty"},
        {"   ", nullptr, "the accelerator is empty"},
        {"Ctrl+Shift", nullptr, "no key after the modifiers"},
        {"Ctrl++", nullptr, "an empty part between '+' signs"},
        {"Ctrl+Space+K", nullptr, "the key 'Space' must be the last part, after the modifiers"},
        {"Hyper+K", nullptr, "unknown key 'Hyper'"},
        {"Ctrl+F25", nullptr, "unknown key 'F25'"},
        {"Ctrl+F05", nullptr, "unknown key 'F05'"},
        {"Ctrl+é", nullptr, "unknown key 'é'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = shell::parse_accelerator(c.text);
        if (c.gtk) {
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(shell::gtk_accelerator_text(*parsed), c.gtk);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), c.reason);
        }
    }
}

TEST(HeadlessShortcuts, DeliversPressAndReleaseAndFailsOnRequest) {
    shell::headless::HeadlessShortcuts shortcuts;
    const auto space = *shell::parse_accelerator("Ctrl+Space");
    std::vector<shell::ShortcutState> seen;
    ASSERT_TRUE(shortcuts.register_shortcut(space, [&](auto state) { seen.push_back(state); }));
    EXPECT_FALSE(shortcuts.register_shortcut(space, [](auto) {}));  // taken
    EXPECT_TRUE(shortcuts.press(space));
    EXPECT_TRUE(shortcuts.release(space));
    EXPECT_EQ(seen, (std::vector{shell::ShortcutState::Pressed, shell::ShortcutState::Released}));

    shortcuts.fail_unregister_all("busy");
    EXPECT_EQ(shortcuts.unregister_all().error(), "busy");
    EXPECT_EQ(shortcuts.registered().size(), 1u);
    shortcuts.fail_unregister_all(std::nullopt);
    ASSERT_TRUE(shortcuts.unregister_all());
    EXPECT_FALSE(shortcuts.press(space));

    shortcuts.fail_register("refused");
    EXPECT_EQ(shortcuts.register_shortcut(space, [](auto) {}).error(), "refused");
    EXPECT_TRUE(shortcuts.registered().empty());
}

}  // namespace
