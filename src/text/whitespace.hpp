// Trimming by the Unicode White_Space property.
#pragma once

#include <string_view>

namespace text {

// `utf8` without White_Space characters at either end (valid UTF-8 expected).
std::string_view trim_whitespace(std::string_view utf8);

}  // namespace text
