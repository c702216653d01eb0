// WebSocket client (RFC 6455) over TLS ("wss"), or plain "ws" to loopback only. One connection
// splits into a sending half and a receiving half. Beast answers pings by itself; each send is
// one frame. Connect, every send and our closing handshake are each bounded by the handshake
// limit; reads have no limit.
//
// The halves must be used from the strand of the task that connected: every I/O operation runs
// there. Beast and Asio-SSL stay inside websocket.cpp: this header is cheap to include.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "rt/runtime.hpp"
#include "util/expected.hpp"

namespace net {

// Beast's suggested client value for the opening and the closing handshake.
inline constexpr std::chrono::milliseconds kWsHandshakeLimit{30'000};

struct WsError {
    enum class Kind {
        Refused,  // refused before connecting: the URL, a header value or the target
        Failed,   // resolve, TCP, TLS, the upgrade (see `status`), a send, a read or the close
    };
    Kind kind;
    std::string text;
    std::optional<std::uint16_t> status;  // the reply status of a declined upgrade
};

struct WsConnectOptions {
    std::string url;
    Headers headers;  // added to the standard handshake request, in this order
    std::chrono::milliseconds handshake_limit = kWsHandshakeLimit;
    std::shared_ptr<const Resolver> resolver;  // nothing: the system's
};

struct WsMessage {
    enum class Kind { Text, Binary, Close };
    Kind kind;
    std::string data;              // Text, Binary
    std::uint16_t close_code = 0;  // Close: the peer's code (1005 when it gave none)
    std::string close_reason;      // Close
};

namespace detail {
struct WsShared;
}

// The sending half. Dropping it drops the connection (the socket closes at once).
class WsSender {
  public:
    explicit WsSender(std::shared_ptr<detail::WsShared> shared);
    WsSender(WsSender&&) noexcept;
    WsSender& operator=(WsSender&&) noexcept;
    ~WsSender();

    // One frame each. A send that the limit cuts leaves the connection unusable.
    rt::Task<util::Expected<void, WsError>> send_binary(std::span<const std::uint8_t> bytes);
    rt::Task<util::Expected<void, WsError>> send_text(std::string_view text);
    // The closing handshake from this side, bounded by the limit.
    rt::Task<util::Expected<void, WsError>> close(std::uint16_t code = 1000,
                                                  std::string_view reason = {});

  private:
    std::shared_ptr<detail::WsShared> shared_;
};

class WsReceiver {
  public:
    explicit WsReceiver(std::shared_ptr<detail::WsShared> shared);
    WsReceiver(WsReceiver&&) noexcept;
    WsReceiver& operator=(WsReceiver&&) noexcept;
    ~WsReceiver();

    // The next text or binary message, or the peer's close frame; an empty optional when the
    // stream ended without one (EOF, TLS truncation, or the connection dropped by our side).
    // Anything else (a reset, a protocol error, invalid UTF-8 in a text frame) is an error.
    rt::Task<util::Expected<std::optional<WsMessage>, WsError>> next();

  private:
    std::shared_ptr<detail::WsShared> shared_;
};

struct WsConnection {
    WsSender sender;
    WsReceiver receiver;
};

rt::Task<util::Expected<WsConnection, WsError>> ws_connect(WsConnectOptions options);

}  // namespace net
