// The capture sidecar: its link in AppState and the supervisor that runs it for the whole life
// of the backend, decodes its output and restarts it whenever it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "sidecar/frame.hpp"
#include "sidecar/throughput.hpp"
#include "util/expected.hpp"
#include "util/guarded.hpp"

namespace shell {
class CommandChild;
class ChildSpawner;
}  // namespace shell

namespace sidecar {

inline constexpr std::string_view kSidecarName = "nevlo-sidecar";

// The waiter of one request whose reply is pending, and the place of its line among the lines
// of its kind written to the running sidecar (replies carry no id; they come in order).
template <class T>
struct ReplySlot {
    rt::OneshotSender<T> sender;
    std::uint64_t ordinal = 0;
};

struct SidecarLink {
    // The waiter of the pending "ocr" request.
    std::optional<ReplySlot<std::string>> ocr_reply;
    // The waiter of the pending "extract_text" request: the text, or the sidecar's error text.
    std::optional<ReplySlot<util::Expected<std::string, std::string>>> doc_reply;
    // The running sidecar; empty while none runs. Dropping it closes the sidecar's stdin.
    std::shared_ptr<shell::CommandChild> child;
    // Lines written to the running sidecar and replies read from it, per kind.
    std::uint64_t doc_sent = 0;
    std::uint64_t doc_received = 0;
    std::uint64_t ocr_sent = 0;
    std::uint64_t ocr_received = 0;

    // A new child answers only the lines written to it: the counts start again.
    void install_child(std::shared_ptr<shell::CommandChild> started) {
        child = std::move(started);
        doc_sent = doc_received = ocr_sent = ocr_received = 0;
    }
};

using SharedLink = std::shared_ptr<util::Guarded<SidecarLink>>;

inline constexpr std::chrono::milliseconds kShortBackoff{1000};
inline constexpr std::chrono::milliseconds kLongBackoff{10000};
inline constexpr std::uint32_t kShortRestarts = 3;  // restarts that wait the short backoff

struct SupervisorTimings {
    std::chrono::milliseconds short_backoff = kShortBackoff;
    std::chrono::milliseconds long_backoff = kLongBackoff;
};

struct SidecarOutputs {
    rt::Sender<AudioChunk> audio_chunks;
    rt::Sender<bool> audio_status;
};

// Runs the sidecar called `name`, restarting it after every end. Returns only when its task is
// cancelled (the runtime shuts down), after dropping the running child. `spawner` must outlive
// the task.
rt::Task<void> sidecar_supervisor(shell::ChildSpawner& spawner, std::string name, SharedLink link,
                                  SidecarOutputs outputs, SupervisorTimings timings = {});

// One run, from start to end: success, or the error text of a failed start or unreadable pipes.
rt::Task<util::Expected<void, std::string>> run_sidecar_once(shell::ChildSpawner& spawner,
                                                             const std::string& name,
                                                             const SharedLink& link,
                                                             const SidecarOutputs& outputs);

// What the supervisor does with one decoded frame that arrived at `arrived`.
void handle_frame(SidecarFrame frame, const SharedLink& link, const SidecarOutputs& outputs,
                  PcmThroughput& throughput, PcmThroughput::Clock::time_point arrived);

}  // namespace sidecar
