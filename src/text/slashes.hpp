// The one trailing-slash helper, for addresses that are joined with a path of their own.
#pragma once

#include <string_view>

namespace text {

// `text` without any '/' at its end.
constexpr std::string_view without_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

}  // namespace text
