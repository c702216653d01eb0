// Requests to the sidecar: one compact JSON line each on its standard input; the screen text
// and a document's text come back through the reply slots of the link.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "rt/runtime.hpp"
#include "sidecar/mod.hpp"
#include "util/expected.hpp"

namespace sidecar {

inline constexpr std::chrono::seconds kOcrDeadline{3};
inline constexpr std::chrono::seconds kDocDeadline{20};

struct RequestTimings {
    rt::Clock::duration ocr_deadline = kOcrDeadline;
    rt::Clock::duration doc_deadline = kDocDeadline;
};

struct SidecarError {
    enum class Kind { NotRunning, Shell };
    Kind kind;
    std::string shell;  // the child-process facility's (or the JSON writer's) error text

    static SidecarError not_running() { return {Kind::NotRunning, {}}; }
    static SidecarError shell_error(std::string text) { return {Kind::Shell, std::move(text)}; }
    std::string display() const;
};

// Writes `request` and a line feed to the running sidecar while the link is locked, so lines
// never interleave and never reach a sidecar that is being replaced.
[[nodiscard]] util::Expected<void, SidecarError> sidecar_send(const SharedLink& link,
                                                              const nlohmann::json& request);
[[nodiscard]] util::Expected<void, SidecarError> send_start_audio(const SharedLink& link);
[[nodiscard]] util::Expected<void, SidecarError> send_stop_audio(const SharedLink& link);

// The screen text, or nothing when no sidecar runs, the line cannot be written or no reply
// comes within the deadline.
rt::Task<std::optional<std::string>> request_screen_text(SharedLink link,
                                                         RequestTimings timings = {});

// The document's text, or an error text: the sidecar's own, "sidecar is not running", a
// SidecarError's display text, or the time-out text.
rt::Task<util::Expected<std::string, std::string>> request_document_text(
    SharedLink link, std::string path, RequestTimings timings = {});

// Replies carry no id and the sidecar answers its lines in order, so a reply belongs to the
// oldest line of its kind not yet answered. It reaches the slot only when the slot's request
// wrote that line; a reply to a displaced request is discarded, and one with no line pending
// (unsolicited) is neither delivered nor counted. Called by the supervisor.
void deliver_ocr_reply(const SharedLink& link, std::string text);
void deliver_doc_reply(const SharedLink& link, DocMessage doc);

}  // namespace sidecar
