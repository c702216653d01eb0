// Client of the service's language-model relay.
#pragma once

#include "rt/abortable.hpp"

namespace llm {

// The handle of one running stream task.
class AnswerStream {
public:
    explicit AnswerStream(rt::AbortHandle task) : task_(std::move(task)) {}
    void abort() const { task_.abort(); }

private:
    rt::AbortHandle task_;
};

}  // namespace llm
