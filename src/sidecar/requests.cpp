#include "sidecar/requests.hpp"

#include <cstdint>
#include <span>
#include <vector>

#include "shell/process.hpp"

namespace sidecar {
namespace {

std::string seconds_text(rt::Clock::duration limit) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// Empties a reply slot once its requester has given up (its receiver is gone). A newer request
// of the same kind may already have put its own sender there: that one is left in place.
template <class T>
void clear_abandoned(std::optional<rt::OneshotSender<T>>& slot) {
    if (slot && slot->is_closed()) slot.reset();
}

}  // namespace

std::string SidecarError::display() const {
    if (kind == Kind::NotRunning) return "sidecar not running";
    return "shell error: " + shell;
}

util::Expected<void, SidecarError> sidecar_send(const SharedLink& link,
                                                const nlohmann::json& request) {
    auto locked = link->lock();
    if (!locked->child) return util::unexpected(SidecarError::not_running());
    std::string line;
    try {
        line = request.dump();
    } catch (const nlohmann::json::exception& error) {
        // Text that is not valid UTF-8 cannot be written as JSON.
        return util::unexpected(SidecarError::shell_error(error.what()));
    }
    line.push_back('\n');
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    auto written = locked->child->write(bytes);
    if (!written) return util::unexpected(SidecarError::shell_error(std::move(written).error()));
    return {};
}

util::Expected<void, SidecarError> send_start_audio(const SharedLink& link) {
    return sidecar_send(link, nlohmann::json{{"cmd", "start_audio"}});
}

util::Expected<void, SidecarError> send_stop_audio(const SharedLink& link) {
    return sidecar_send(link, nlohmann::json{{"cmd", "stop_audio"}});
}

rt::Task<std::optional<std::string>> request_screen_text(SharedLink link, RequestTimings timings) {
    {
        auto reply_channel = rt::oneshot<std::string>();
        {
            auto locked = link->lock();
            if (!locked->child) co_return std::nullopt;
            locked->ocr_reply.emplace(std::move(reply_channel.sender));
        }
        if (!sidecar_send(link, nlohmann::json{{"cmd", "ocr"}})) co_return std::nullopt;
        auto reply = co_await reply_channel.receiver.recv_for(timings.ocr_deadline);
        if (reply) co_return std::move(*reply);
    }  // the receiver is gone from here on: the slot's sender, if still ours, reads as closed
    link->with([](SidecarLink& l) { clear_abandoned(l.ocr_reply); });
    co_return std::nullopt;
}

rt::Task<util::Expected<std::string, std::string>> request_document_text(SharedLink link,
                                                                         std::string path,
                                                                         RequestTimings timings) {
    using Result = util::Expected<std::string, std::string>;
    {
        auto reply_channel = rt::oneshot<Result>();
        {
            auto locked = link->lock();
            if (!locked->child) co_return util::unexpected(std::string("sidecar is not running"));
            locked->doc_reply.emplace(std::move(reply_channel.sender));
        }
        auto sent = sidecar_send(link, nlohmann::json{{"cmd", "extract_text"}, {"path", path}});
        if (!sent) co_return util::unexpected(sent.error().display());
        auto reply = co_await reply_channel.receiver.recv_for(timings.doc_deadline);
        if (reply) co_return std::move(*reply);
    }
    link->with([](SidecarLink& l) { clear_abandoned(l.doc_reply); });
    co_return util::unexpected("timed out reading the document after " +
                               seconds_text(timings.doc_deadline) + "s");
}

}  // namespace sidecar
