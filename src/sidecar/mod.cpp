/*
 * Runs the capture sidecar as a child process and turns its output into effects. The supervisor
 * loops over run_sidecar_once, which spawns the child, installs it in the shared link and reads
 * its events until the stream closes, the pipes fail or the child terminates. Standard output is
 * decoded into frames: audio chunks are counted and queued, and JSON messages go to the request
 * replies, the audio status queue or the error log. Standard error lines are logged at debug
 * level. After each end the supervisor reports audio off, drops the child and waits a backoff
 * before starting again; only cancellation stops it.
 */
#include "sidecar/mod.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <string_view>
#include <variant>

#include "logging.hpp"
#include "shell/process.hpp"
#include "sidecar/requests.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"

namespace sidecar {
namespace {

// The sidecar's own words (its standard error and the errors it reports) log under this.
constexpr std::string_view kSidecarTarget = "sidecar";

// Merges the given lambdas into one visitor whose call operators overload, so std::visit in
// handle_message calls the lambda whose parameter matches the message's alternative; the deduction
// guide below lets the braces infer the lambda types.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A payload that does not parse is logged and dropped, and reading goes on with the next frame.
// OCR and document replies go through the deliver functions, which match them to pending requests
// by order; a failed status send (closed queue) is ignored.
void handle_message(const JsonFrame& frame, const SharedLink& link, const SidecarOutputs& outputs) {
    auto message = read_json_message(frame.payload);
    if (!message) {
        logging::warn(kLogTarget, "sidecar: bad json frame",
                      logging::field("error", message.error()));
        return;
    }
    std::visit(Overloaded{
                   [&](OcrMessage& ocr) { deliver_ocr_reply(link, std::move(ocr.text)); },
                   [&](StatusMessage& status) { (void)outputs.audio_status.send(status.audio); },
                   [&](ErrorMessage& error) { logging::error(kSidecarTarget, error.message); },
                   [&](DocMessage& doc) { deliver_doc_reply(link, std::move(doc)); },
               },
               *message);
}

// The task's value, or nothing when it ended because the task running it was cancelled.
template <class T>
rt::Task<std::optional<T>> observe_cancellation(rt::Task<T> task) {
    // Only operation_aborted becomes nothing; any other system_error, or any other exception,
    // propagates to the caller.
    try {
        co_return co_await std::move(task);
    } catch (const boost::system::system_error& e) {
        if (e.code() != boost::asio::error::operation_aborted) throw;
    }
    co_return std::nullopt;
}

// Gives "none" when the child ended without an exit code.
std::string terminated_code(const shell::ChildTerminated& end) {
    return end.code ? std::to_string(*end.code) : std::string("none");
}

}  // namespace

void handle_frame(SidecarFrame frame, const SharedLink& link, const SidecarOutputs& outputs,
                  PcmThroughput& throughput, PcmThroughput::Clock::time_point arrived) {
    // The chunk is counted before it is moved into the queue, because record_pcm_frame reads its
    // pcm bytes.
    if (auto* chunk = std::get_if<AudioChunk>(&frame)) {
        record_pcm_frame(throughput, chunk->channel, chunk->pcm, arrived);
        // A closed queue drops the chunk; decoding goes on.
        (void)outputs.audio_chunks.send(std::move(*chunk));
        return;
    }
    // Any frame that is not audio is taken as JSON; std::get throws if it holds anything else.
    handle_message(std::get<JsonFrame>(frame), link, outputs);
}

rt::Task<util::Expected<void, std::string>> run_sidecar_once(shell::ChildSpawner& spawner,
                                                             const std::string& name,
                                                             const SharedLink& link,
                                                             const SidecarOutputs& outputs) {
    // A failed spawn returns its error without touching the link.
    auto spawned = spawner.spawn(name);
    if (!spawned) co_return util::unexpected(std::move(spawned).error());
    auto events = std::move(spawned->events);
    // The event stream is kept locally; installing the child zeroes the per-kind sent and received
    // counts, so replies are matched only to lines written to this child.
    link->with([&](SidecarLink& l) { l.install_child(std::move(spawned->child)); });

    // The buffer lives for the whole run, so a frame split across two stdout pieces is joined
    // before it is decoded.
    FrameBuffer buffer;
    PcmThroughput throughput(PcmThroughput::Clock::now());
    for (;;) {
        auto event = co_await events.recv();
        // A closed event stream counts as a clean end.
        if (!event) co_return util::Expected<void, std::string>();
        if (auto* out = std::get_if<shell::ChildStdout>(&*event)) {
            // The frames of one piece arrived together: one clock reading serves them all.
            const auto arrived = PcmThroughput::Clock::now();
            decode_frames(buffer, out->bytes, [&](SidecarFrame frame) {
                handle_frame(std::move(frame), link, outputs, throughput, arrived);
            });
        } else if (auto* err = std::get_if<shell::ChildStderr>(&*event)) {
            // The stderr bytes are decoded lossily so that invalid UTF-8 still logs, then trailing
            // whitespace such as the line feed is trimmed.
            const std::string_view raw(reinterpret_cast<const char*>(err->line.data()),
                                       err->line.size());
            const std::string decoded = text::decode_lossy(raw);
            logging::debug(kSidecarTarget, text::trim_whitespace_end(decoded));
        } else if (auto* failure = std::get_if<shell::ChildError>(&*event)) {
            co_return util::unexpected(std::move(failure->message));
        } else {
            // The only alternative left is ChildTerminated; it ends the run as a success after a
            // warning with its exit code.
            logging::warn(
                kLogTarget, "sidecar: terminated",
                logging::field("code", terminated_code(std::get<shell::ChildTerminated>(*event))));
            co_return util::Expected<void, std::string>();
        }
    }
}

rt::Task<void> sidecar_supervisor(shell::ChildSpawner& spawner, std::string name, SharedLink link,
                                  SidecarOutputs outputs, SupervisorTimings timings) {
    // Because attempt is never reset, with the default timings restarts 1 to 3 wait 1000 ms and
    // every later one waits 10000 ms, however long the sidecar ran in between.
    std::uint32_t attempt = 0;  // restarts so far, never reset
    for (;;) {
        // Cancellation while a run is in progress shows up as an empty result rather than an
        // exception.
        auto run = co_await observe_cancellation(run_sidecar_once(spawner, name, link, outputs));
        if (!run) {
            // The runtime is shutting down: the sidecar's stdin closes, and nothing restarts it.
            link->with([](SidecarLink& l) { l.child.reset(); });
            co_return;
        }
        auto& outcome = *run;
        // A clean exit and a failure are handled alike apart from the log line: both lead to a
        // restart.
        if (outcome) {
            logging::info(kLogTarget, "sidecar: exited cleanly");
        } else {
            logging::error(kLogTarget, "sidecar: run failed",
                           logging::field("error", outcome.error()));
        }
        (void)outputs.audio_status.send(false);
        // Dropping the handle closes the sidecar's stdin; it is sent no signal.
        link->with([](SidecarLink& l) { l.child.reset(); });
        attempt += 1;
        const auto backoff =
            attempt <= kShortRestarts ? timings.short_backoff : timings.long_backoff;
        logging::warn(kLogTarget, "sidecar: restarting", logging::field("attempt", attempt),
                      logging::field("backoff_ms", static_cast<std::int64_t>(backoff.count())));
        co_await rt::sleep_for(backoff);
    }
}

}  // namespace sidecar
