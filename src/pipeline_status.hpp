// The status reporter's inputs and their loss-free merge: the sidecar's audio flag, each
// session's connection flag and the refresh requests, taken from three queues in turn.
#pragma once

#include <functional>

#include "pipeline_state.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "stt/results.hpp"

namespace pipeline {

// One session's connection flag, tagged with its speaker.
struct SttStatus {
    stt::Speaker speaker = stt::Speaker::Them;
    bool connected = false;
};

// What the reporter knows by itself; all false at the start.
struct StatusFlags {
    bool audio = false;
    bool them = false;  // the Them session is connected
    bool me = false;    // the Me session is connected
};

using StatusReport = std::function<void(const StatusFlags&)>;

// Calls `report` once at the start, once for every flag that changes its value and once for
// every refresh, in the order the values are taken. Waiting on the three queues takes nothing,
// so no value is lost to a wait that another queue won. Ends once all three queues have ended.
rt::Task<void> merge_status_inputs(rt::Receiver<bool> audio_status,
                                   rt::Receiver<SttStatus> stt_status,
                                   rt::Receiver<StatusRefresh> status_refresh, StatusReport report);

}  // namespace pipeline
