// The capture sidecar: its link in AppState.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "rt/oneshot.hpp"
#include "util/expected.hpp"

namespace shell {
class CommandChild;
}

namespace sidecar {

struct SidecarLink {
    std::optional<rt::OneshotSender<std::string>> ocr_reply;
    std::optional<rt::OneshotSender<util::Expected<std::string, std::string>>> doc_reply;
    std::shared_ptr<shell::CommandChild> child;
};

}  // namespace sidecar
