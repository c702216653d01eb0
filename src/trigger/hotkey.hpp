// Answer triggers: the answer being streamed.
#pragma once

#include <optional>
#include <string>

#include "llm/proxy.hpp"

namespace trigger {

struct CurrentAnswer {
    std::optional<std::string> trigger_id;
    std::optional<llm::AnswerStream> stream;
};

}  // namespace trigger
