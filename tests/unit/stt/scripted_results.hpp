// Results in tests: the text frames the speech-to-text stand-in sends on a script, for tests that
// need the service's exact words and times rather than a script played against audio, and a
// result written as one line to compare.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "stt/results.hpp"
#include "stt_standin.hpp"

namespace testing_support {

// One `Results` message as the service sends it.
inline std::string result_message(double start, const std::string& text, bool is_final) {
    return nlohmann::json{{"type", "Results"},
                          {"start", start},
                          {"duration", 0.5},
                          {"is_final", is_final},
                          {"channel", {{"alternatives", {{{"transcript", text}}}}}}}
        .dump();
}

// Sent by the stand-in on the given connection (1-based) right after the upgrade, in order.
inline sttstandin::Fault scripted(unsigned connection, double start, const std::string& text,
                                  bool is_final = true) {
    return sttstandin::Fault{sttstandin::Fault::Kind::Text,         connection, 0,
                             result_message(start, text, is_final), {},         {}};
}

// "ID TEXT" of an interim, "ID TEXT!" of a final, "ID withdrawn" of a withdrawal.
inline std::string described(const stt::SttSegment& segment) {
    if (stt::has_no_words(segment)) return segment.id + " withdrawn";
    return segment.id + " " + segment.text + (segment.is_final ? "!" : "");
}

}  // namespace testing_support
