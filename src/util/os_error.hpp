// The display text of an operating-system error, the one form every user-facing text of the
// program gives it: "No such file or directory (os error 2)".
#pragma once

#include <string>
#include <system_error>

namespace util {

inline std::string os_error_text(const std::error_code& code) {
    return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

}  // namespace util
