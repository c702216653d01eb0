#include "sidecar/requests.hpp"

#include <cstdint>
#include <span>
#include <vector>

#include "shell/process.hpp"

namespace sidecar {
namespace {

using DocResult = util::Expected<std::string, std::string>;

std::string seconds_text(rt::Clock::duration limit) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// Writes `request` and a line feed to the link's child; the caller holds the link.
util::Expected<void, SidecarError> write_line(SidecarLink& link, const nlohmann::json& request) {
    if (!link.child) return util::unexpected(SidecarError::not_running());
    std::string line;
    try {
        line = request.dump();
    } catch (const nlohmann::json::exception& error) {
        // Text that is not valid UTF-8 cannot be written as JSON.
        return util::unexpected(SidecarError::shell_error(error.what()));
    }
    line.push_back('\n');
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    auto written = link.child->write(bytes);
    if (!written) return util::unexpected(SidecarError::shell_error(std::move(written).error()));
    return {};
}

// Under one hold of the link: displaces the pending request of this kind (its channel closes,
// so it gives up at once), writes the line, and on success installs `sender` with the line's
// ordinal. A line that was not written is not counted and leaves the slot empty.
template <class T>
util::Expected<void, SidecarError> send_with_slot(SidecarLink& link,
                                                  std::optional<ReplySlot<T>>& slot,
                                                  std::uint64_t& sent, rt::OneshotSender<T> sender,
                                                  const nlohmann::json& request) {
    slot.reset();
    auto written = write_line(link, request);
    if (!written) return written;
    slot.emplace(ReplySlot<T>{std::move(sender), sent++});
    return {};
}

// Empties a reply slot once its requester has given up (its receiver is gone). A newer request
// of the same kind may already have put its own sender there: that one is left in place.
template <class T>
void clear_abandoned(std::optional<ReplySlot<T>>& slot) {
    if (slot && slot->sender.is_closed()) slot.reset();
}

template <class T>
void deliver(std::optional<ReplySlot<T>>& slot, std::uint64_t sent, std::uint64_t& received,
             T reply) {
    if (received == sent) return;  // unsolicited: no line of ours is waiting for it
    const std::uint64_t ordinal = received++;
    if (!slot || slot->ordinal != ordinal) return;  // its request was displaced or gave up
    auto waiter = std::move(*slot);
    slot.reset();
    (void)std::move(waiter.sender).send(std::move(reply));
}

}  // namespace

std::string SidecarError::display() const {
    if (kind == Kind::NotRunning) return "sidecar not running";
    return "shell error: " + shell;
}

util::Expected<void, SidecarError> sidecar_send(const SharedLink& link,
                                                const nlohmann::json& request) {
    auto locked = link->lock();
    return write_line(*locked, request);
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
            auto sent =
                send_with_slot(*locked, locked->ocr_reply, locked->ocr_sent,
                               std::move(reply_channel.sender), nlohmann::json{{"cmd", "ocr"}});
            if (!sent) co_return std::nullopt;
        }
        auto reply = co_await reply_channel.receiver.recv_for(timings.ocr_deadline);
        if (reply) co_return std::move(*reply);
    }  // the receiver is gone from here on: the slot's sender, if still ours, reads as closed
    link->with([](SidecarLink& l) { clear_abandoned(l.ocr_reply); });
    co_return std::nullopt;
}

rt::Task<util::Expected<std::string, std::string>> request_document_text(SharedLink link,
                                                                         std::string path,
                                                                         RequestTimings timings) {
    {
        auto reply_channel = rt::oneshot<DocResult>();
        {
            auto locked = link->lock();
            if (!locked->child) co_return util::unexpected(std::string("sidecar is not running"));
            auto sent = send_with_slot(*locked, locked->doc_reply, locked->doc_sent,
                                       std::move(reply_channel.sender),
                                       nlohmann::json{{"cmd", "extract_text"}, {"path", path}});
            if (!sent) co_return util::unexpected(sent.error().display());
        }
        auto reply = co_await reply_channel.receiver.recv_for(timings.doc_deadline);
        if (reply) co_return std::move(*reply);
    }
    link->with([](SidecarLink& l) { clear_abandoned(l.doc_reply); });
    co_return util::unexpected("timed out reading the document after " +
                               seconds_text(timings.doc_deadline) + "s");
}

void deliver_ocr_reply(const SharedLink& link, std::string text) {
    auto locked = link->lock();
    deliver(locked->ocr_reply, locked->ocr_sent, locked->ocr_received, std::move(text));
}

void deliver_doc_reply(const SharedLink& link, DocMessage doc) {
    DocResult result = doc.error ? DocResult(util::unexpected(std::move(*doc.error)))
                                 : DocResult(std::move(doc.text));
    auto locked = link->lock();
    deliver(locked->doc_reply, locked->doc_sent, locked->doc_received, std::move(result));
}

}  // namespace sidecar
