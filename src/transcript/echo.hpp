// Recent remote speech, against which microphone segments are checked for echo.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

namespace transcript {

struct EchoEntry {
    std::chrono::steady_clock::time_point at;
    std::string normalized;
};

struct EchoWindow {
    std::deque<EchoEntry> recent;
    std::optional<EchoEntry> held_interim;
};

}  // namespace transcript
