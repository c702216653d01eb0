/*
 * Parses accelerator texts into modifier flags and one X keysym name, and renders them in the GTK
 * accelerator form. The text is split on '+', and each part is trimmed of spaces, lower-cased,
 * then matched first against the modifier names and then against the key names. Modifiers may come
 * in any order and may repeat, and the single key must close the text. gtk_accelerator_text writes
 * the modifiers in a fixed order (Control, Shift, Alt, Super) before the key, so "shift+ctrl+A"
 * gives "<Control><Shift>a".
 */
#include "shell/shortcuts.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace shell {
namespace {

// Only A to Z change; every other byte, including non-ASCII ones, passes through unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

enum class Modifier { Control, Shift, Alt, Super };

std::optional<Modifier> modifier_of(std::string_view lower) {
    struct Row {
        std::string_view name;
        Modifier modifier;
    };
    // CmdOrCtrl and CommandOrControl map to Control, while Cmd, Command and Meta map to Super; the
    // lookup is a linear scan of these rows.
    static constexpr std::array kModifiers = {
        Row{"cmdorctrl", Modifier::Control}, Row{"commandorcontrol", Modifier::Control},
        Row{"ctrl", Modifier::Control},      Row{"control", Modifier::Control},
        Row{"shift", Modifier::Shift},       Row{"alt", Modifier::Alt},
        Row{"option", Modifier::Alt},        Row{"super", Modifier::Super},
        Row{"cmd", Modifier::Super},         Row{"command", Modifier::Super},
        Row{"meta", Modifier::Super},
    };
    for (const auto& row : kModifiers) {
        if (row.name == lower) return row.modifier;
    }
    return std::nullopt;
}

// The keysym name of a key text (already lower case), or nothing for an unknown key.
std::optional<std::string> key_of(std::string_view lower) {
    if (lower.size() == 1) {
        const char c = lower[0];
        // A single letter or digit is already its own keysym name, as in "a" → "a".
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return std::string(1, c);
    }
    struct Row {
        std::string_view name;
        std::string_view keysym;
    };
    // A '+' can never reach here as a part, because the text is split on it, so "plus" is the only
    // way to name that key.
    static constexpr std::array kKeys = {
        Row{"space", "space"},
        Row{"enter", "Return"},
        Row{"return", "Return"},
        Row{"tab", "Tab"},
        Row{"escape", "Escape"},
        Row{"esc", "Escape"},
        Row{"backspace", "BackSpace"},
        Row{"delete", "Delete"},
        Row{"insert", "Insert"},
        Row{"home", "Home"},
        Row{"end", "End"},
        Row{"pageup", "Page_Up"},
        Row{"pagedown", "Page_Down"},
        Row{"up", "Up"},
        Row{"down", "Down"},
        Row{"left", "Left"},
        Row{"right", "Right"},
        Row{"arrowup", "Up"},
        Row{"arrowdown", "Down"},
        Row{"arrowleft", "Left"},
        Row{"arrowright", "Right"},
        Row{"plus", "plus"},
        Row{",", "comma"},
        Row{"comma", "comma"},
        Row{".", "period"},
        Row{"period", "period"},
        Row{"/", "slash"},
        Row{";", "semicolon"},
        Row{"'", "apostrophe"},
        Row{"[", "bracketleft"},
        Row{"]", "bracketright"},
        Row{"\\", "backslash"},
        Row{"`", "grave"},
        Row{"-", "minus"},
        Row{"minus", "minus"},
        Row{"=", "equal"},
        Row{"equal", "equal"},
    };
    for (const auto& row : kKeys) {
        if (row.name == lower) return std::string(row.keysym);
    }
    // F1 to F24.
    if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
        // "f5" → 5 → "F5". "f24" passes, "f25" fails the range, and "fx" stops at the digit check.
        // The second-character test rejects "f0" and "f05". A lone "f" never gets here, because
        // the single-letter rule above already took it.
        int number = 0;
        for (std::size_t i = 1; i < lower.size(); ++i) {
            if (lower[i] < '0' || lower[i] > '9') return std::nullopt;
            number = number * 10 + (lower[i] - '0');
        }
        if (number >= 1 && number <= 24 && lower[1] != '0') return "F" + std::to_string(number);
    }
    return std::nullopt;
}

std::vector<std::string_view> split_parts(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto plus = text.find('+', start);
        // When no '+' remains, the count is npos, which takes the rest of the text. So "ctrl++"
        // splits into "ctrl", "" and "", and a trailing plus is reported as an empty part.
        parts.push_back(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
        if (plus == std::string_view::npos) return parts;
        start = plus + 1;
    }
}

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

}  // namespace

util::Expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
    // Only spaces count as blank here. A text made only of spaces fails with this message rather
    // than as an empty part.
    if (trim_spaces(text).empty()) return util::unexpected(std::string("the accelerator is empty"));
    const auto parts = split_parts(text);
    Accelerator out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto part = trim_spaces(parts[i]);
        if (part.empty()) return util::unexpected(std::string("an empty part between '+' signs"));
        const auto lower = ascii_lower(part);
        const bool last = i + 1 == parts.size();
        if (auto modifier = modifier_of(lower)) {
            // A modifier in last place means the text had no key, as in "Ctrl+Shift".
            if (last) return util::unexpected(std::string("no key after the modifiers"));
            switch (*modifier) {
                case Modifier::Control:
                    out.control = true;
                    break;
                case Modifier::Shift:
                    out.shift = true;
                    break;
                case Modifier::Alt:
                    out.alt = true;
                    break;
                case Modifier::Super:
                    out.super = true;
                    break;
            }
            continue;
        }
        auto key = key_of(lower);
        if (!key) return util::unexpected("unknown key '" + std::string(part) + "'");
        // This also rejects a second key: in "a+b" the first key is not last.
        if (!last) {
            return util::unexpected("the key '" + std::string(part) +
                                    "' must be the last part, after the modifiers");
        }
        out.key = std::move(*key);
    }
    return out;
}

std::string gtk_accelerator_text(const Accelerator& accelerator) {
    std::string out;
    if (accelerator.control) out += "<Control>";
    if (accelerator.shift) out += "<Shift>";
    if (accelerator.alt) out += "<Alt>";
    if (accelerator.super) out += "<Super>";
    return out + accelerator.key;
}

}  // namespace shell
