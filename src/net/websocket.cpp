// WebSocket client over Boost.Beast, plain or TLS (OpenSSL). The opening handshake (resolve,
// TCP, TLS, upgrade) runs under one absolute deadline; each send and our closing handshake run
// under a watchdog that cuts the socket at the limit, since Beast bounds neither a write to a
// peer that stops reading nor (with no idle limit) a close that is never answered.
#include "net/websocket.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <deque>
#include <functional>

#include "net/client_steps.hpp"
#include "net/resolver.hpp"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace detail {

// The connection both halves share; every member function runs on the connecting strand.
struct WsShared {
    virtual ~WsShared() = default;
    virtual rt::Task<util::Expected<void, WsError>> write(bool binary, asio::const_buffer data) = 0;
    virtual rt::Task<util::Expected<void, WsError>> close(std::uint16_t code,
                                                          std::string_view reason) = 0;
    virtual rt::Task<util::Expected<std::optional<WsMessage>, WsError>> next() = 0;
    // Closes the socket at once; pending and later operations end.
    virtual void drop() = 0;
};

}  // namespace detail

namespace {

using detail::Target;
using detail::throw_if_aborted;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint16_t kNoStatusCode = 1005;

WsError refused(std::string text) {
    return {WsError::Kind::Refused, std::move(text), std::nullopt};
}
WsError failed(std::string text) {
    return {WsError::Kind::Failed, std::move(text), std::nullopt};
}

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// Neither a space, a control byte nor a non-ASCII byte may reach the request line.
bool target_text_ok(std::string_view text) {
    for (unsigned char c : text) {
        if (c == ' ' || is_control(c) || c >= 0x80) return false;
    }
    return true;
}

bool header_value_ok(std::string_view value) {
    for (unsigned char c : value) {
        if (is_control(c) && c != '\t') return false;
    }
    return true;
}

bool header_name_ok(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (is_control(c) || c == ' ' || c == ':' || c >= 0x80) return false;
    }
    return true;
}

util::Expected<Target, WsError> parse_target(std::string_view text) {
    if (!target_text_ok(text)) return util::unexpected(refused("invalid target"));
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return util::unexpected(refused("invalid URL"));
    auto target = detail::read_target(*parsed, boost::urls::scheme::wss, boost::urls::scheme::ws);
    if (!target) return util::unexpected(refused(std::move(target).error()));
    return std::move(*target);
}

// Cuts the connection when a send or the close is still pending at the limit. One timer
// serves every operation and is set only when none is set: when it fires it cuts, or waits
// for the oldest operation still pending, or rests. So a stream of sends, one per audio
// frame, sets about one timer per limit instead of one per send. Runs on the connection's
// strand.
class Watchdog {
  public:
    using Cut = std::function<void()>;

    Watchdog(const asio::any_io_executor& executor, std::chrono::milliseconds limit, Cut cut)
        : timer_(executor), limit_(limit), cut_(std::move(cut)) {}
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() { *alive_ = false; }

    // An operation starts; `end` with the returned id when it has completed.
    std::uint64_t begin() {
        const std::uint64_t id = ++next_id_;
        pending_.push_back(Operation{id, rt::Clock::now() + limit_, false});
        if (!armed_) arm(pending_.front().deadline);
        return id;
    }

    // The operation `id` has completed; true when the limit cut it.
    bool end(std::uint64_t id) {
        auto found = std::find_if(pending_.begin(), pending_.end(),
                                  [id](const Operation& op) { return op.id == id; });
        if (found == pending_.end()) return false;
        const bool cut = found->cut;
        pending_.erase(found);
        return cut;
    }

  private:
    struct Operation {
        std::uint64_t id;
        rt::Clock::time_point deadline;  // limits are equal, so deadlines rise along the list
        bool cut;
    };

    void arm(rt::Clock::time_point deadline) {
        armed_ = true;
        timer_.expires_at(deadline);
        timer_.async_wait([this, alive = alive_](error_code ec) {
            if (!*alive) return;
            armed_ = false;
            if (!ec) fire();
        });
    }

    void fire() {
        if (pending_.empty()) return;
        if (rt::Clock::now() < pending_.front().deadline) {
            arm(pending_.front().deadline);
            return;
        }
        for (auto& op : pending_) op.cut = true;  // cutting the socket ends every one of them
        cut_();
    }

    asio::steady_timer timer_;
    std::chrono::milliseconds limit_;
    Cut cut_;
    std::deque<Operation> pending_;
    std::uint64_t next_id_ = 0;
    bool armed_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

template <class Next>
class WsImpl final : public detail::WsShared {
  public:
    template <class... Args>
    WsImpl(std::chrono::milliseconds limit, std::shared_ptr<ssl::context> tls, Args&&... args)
        : tls_(std::move(tls)),
          ws_(std::forward<Args>(args)...),
          watchdog_(ws_.get_executor(), limit, [this] { drop(); }) {}

    websocket::stream<Next>& stream() { return ws_; }

    rt::Task<util::Expected<void, WsError>> write(bool binary, asio::const_buffer data) override {
        if (dropped_) co_return util::unexpected(failed("connection dropped"));
        ws_.binary(binary);
        const auto guarded = watchdog_.begin();
        auto [ec, written] = co_await ws_.async_write(data, kTuple);
        (void)written;
        co_return co_await outcome(ec, watchdog_.end(guarded));
    }

    rt::Task<util::Expected<void, WsError>> close(std::uint16_t code,
                                                  std::string_view reason) override {
        if (dropped_) co_return util::unexpected(failed("connection dropped"));
        websocket::close_reason why(static_cast<websocket::close_code>(code),
                                    beast::string_view(reason.data(), reason.size()));
        const auto guarded = watchdog_.begin();
        auto [ec] = co_await ws_.async_close(why, kTuple);
        co_return co_await outcome(ec, watchdog_.end(guarded));
    }

    rt::Task<util::Expected<std::optional<WsMessage>, WsError>> next() override {
        buffer_.clear();
        auto [ec, read] = co_await ws_.async_read(buffer_, kTuple);
        (void)read;
        if (!ec) {
            const auto kind = ws_.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
            co_return std::optional<WsMessage>(
                WsMessage{kind, beast::buffers_to_string(buffer_.data()), 0, {}});
        }
        if (ec == websocket::error::closed) {
            const auto& why = ws_.reason();
            const auto code = why.code == websocket::close_code::none
                                  ? kNoStatusCode
                                  : static_cast<std::uint16_t>(why.code);
            co_return std::optional<WsMessage>(
                WsMessage{WsMessage::Kind::Close,
                          {},
                          code,
                          std::string(why.reason.data(), why.reason.size())});
        }
        // A peer that hangs up without a close frame (EOF, TLS truncation) ends the stream.
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated || dropped_) {
            co_return std::optional<WsMessage>();
        }
        co_await throw_if_aborted(ec);
        co_return util::unexpected(failed(ec.message()));
    }

    void drop() override {
        dropped_ = true;
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

  private:
    rt::Task<util::Expected<void, WsError>> outcome(error_code ec, bool timed_out) {
        if (!ec) co_return util::Expected<void, WsError>{};
        if (timed_out) co_return util::unexpected(failed("operation timed out"));
        co_await throw_if_aborted(ec);
        co_return util::unexpected(failed(ec.message()));
    }

    std::shared_ptr<ssl::context> tls_;  // outlives the stream's SSL object
    websocket::stream<Next> ws_;
    Watchdog watchdog_;
    beast::flat_buffer buffer_;
    bool dropped_ = false;
};

std::string cause_text(const error_code& ec, rt::Clock::time_point deadline) {
    if (ec == beast::error::timeout || rt::Clock::now() >= deadline) return "operation timed out";
    return ec.message();
}

// Connect, TLS (for wss) and the upgrade, all under `deadline`.
template <class Next>
rt::Task<util::Expected<void, WsError>> open(WsImpl<Next>& impl, const Target& target,
                                             const Endpoints& endpoints, const Headers& headers,
                                             rt::Clock::time_point deadline) {
    auto& ws = impl.stream();
    auto& tcp_stream = beast::get_lowest_layer(ws);
    tcp_stream.expires_at(deadline);
    auto [connect_ec, endpoint] = co_await tcp_stream.async_connect(endpoints, kTuple);
    (void)endpoint;
    co_await throw_if_aborted(connect_ec);
    if (connect_ec) co_return util::unexpected(failed(cause_text(connect_ec, deadline)));

    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
        auto& tls = ws.next_layer();
        if (!detail::prepare_tls(tls, target)) {
            co_return util::unexpected(failed("cannot set the TLS server name"));
        }
        tcp_stream.expires_at(deadline);
        auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
        co_await throw_if_aborted(tls_ec);
        if (tls_ec) co_return util::unexpected(failed(cause_text(tls_ec, deadline)));
    }

    // The standard request plus the caller's headers: no User-Agent, subprotocol or deflate.
    ws.set_option(websocket::stream_base::decorator([&headers](websocket::request_type& request) {
        request.erase(beast::http::field::user_agent);
        for (const auto& [name, value] : headers) request.insert(name, value);
    }));
    ws.auto_fragment(false);
    tcp_stream.expires_at(deadline);
    websocket::response_type response;
    auto [upgrade_ec] =
        co_await ws.async_handshake(response, target.host_header, target.path_and_query, kTuple);
    co_await throw_if_aborted(upgrade_ec);
    if (upgrade_ec == websocket::error::upgrade_declined) {
        const auto status = static_cast<std::uint16_t>(response.result_int());
        co_return util::unexpected(WsError{WsError::Kind::Failed,
                                           "upgrade declined with status " + std::to_string(status),
                                           status});
    }
    if (upgrade_ec) co_return util::unexpected(failed(cause_text(upgrade_ec, deadline)));
    // From here on the watchdogs bound sends and the close; reads wait as long as they must.
    tcp_stream.expires_never();
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    co_return util::Expected<void, WsError>{};
}

template <class Next, class... Args>
rt::Task<util::Expected<WsConnection, WsError>> connect_with(
    const WsConnectOptions& options, const Target& target, const Endpoints& endpoints,
    rt::Clock::time_point deadline, std::shared_ptr<ssl::context> tls, Args&&... args) {
    auto impl = std::make_shared<WsImpl<Next>>(options.handshake_limit, std::move(tls),
                                               std::forward<Args>(args)...);
    auto opened = co_await open(*impl, target, endpoints, options.headers, deadline);
    if (!opened) co_return util::unexpected(std::move(opened).error());
    std::shared_ptr<detail::WsShared> shared = impl;
    co_return WsConnection{WsSender(shared), WsReceiver(shared)};
}

bool all_loopback(const Endpoints& endpoints) {
    for (const auto& endpoint : endpoints) {
        if (!endpoint.address().is_loopback()) return false;
    }
    return !endpoints.empty();
}

}  // namespace

WsSender::WsSender(std::shared_ptr<detail::WsShared> shared) : shared_(std::move(shared)) {}
WsSender::WsSender(WsSender&&) noexcept = default;
WsSender& WsSender::operator=(WsSender&& other) noexcept {
    if (this != &other) {
        if (shared_) shared_->drop();
        shared_ = std::move(other.shared_);
    }
    return *this;
}
WsSender::~WsSender() {
    if (shared_) shared_->drop();
}

rt::Task<util::Expected<void, WsError>> WsSender::send_binary(std::span<const std::uint8_t> bytes) {
    return shared_->write(true, asio::buffer(bytes.data(), bytes.size()));
}

rt::Task<util::Expected<void, WsError>> WsSender::send_text(std::string_view text) {
    return shared_->write(false, asio::buffer(text.data(), text.size()));
}

rt::Task<util::Expected<void, WsError>> WsSender::close(std::uint16_t code,
                                                        std::string_view reason) {
    return shared_->close(code, reason);
}

WsReceiver::WsReceiver(std::shared_ptr<detail::WsShared> shared) : shared_(std::move(shared)) {}
WsReceiver::WsReceiver(WsReceiver&&) noexcept = default;
WsReceiver& WsReceiver::operator=(WsReceiver&&) noexcept = default;
WsReceiver::~WsReceiver() = default;

rt::Task<util::Expected<std::optional<WsMessage>, WsError>> WsReceiver::next() {
    return shared_->next();
}

rt::Task<util::Expected<WsConnection, WsError>> ws_connect(WsConnectOptions options) {
    const auto deadline = rt::Clock::now() + options.handshake_limit;
    auto target = parse_target(options.url);
    if (!target) co_return util::unexpected(std::move(target).error());
    for (const auto& [name, value] : options.headers) {
        if (!header_name_ok(name) || !header_value_ok(value)) {
            co_return util::unexpected(refused("invalid header value"));
        }
    }
    auto resolver = options.resolver ? options.resolver : std::make_shared<const Resolver>();
    auto endpoints = co_await resolver->resolve(target->host, target->port, deadline);
    if (!endpoints) co_return util::unexpected(failed(cause_text(endpoints.error(), deadline)));
    if (!target->tls && !all_loopback(*endpoints)) {
        co_return util::unexpected(refused("ws:// is allowed to loopback only"));
    }
    // The stream runs on the connecting task's executor (its strand).
    const rt::Executor executor = co_await asio::this_coro::executor;
    if (!target->tls) {
        co_return co_await connect_with<beast::tcp_stream>(options, *target, *endpoints, deadline,
                                                           nullptr, executor);
    }
    auto tls = detail::make_tls_context();
    if (!tls) co_return util::unexpected(failed(std::move(tls).error()));
    auto& context = **tls;
    co_return co_await connect_with<ssl::stream<beast::tcp_stream>>(
        options, *target, *endpoints, deadline, std::move(*tls), executor, context);
}

}  // namespace net
