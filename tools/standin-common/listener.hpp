// The network side the stand-ins share: a listening socket on 127.0.0.1 served by one thread of
// its own, plain TCP or TLS with a CA generated at start. Brings in Asio-SSL and Beast: only the
// stand-ins' server files include it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

namespace standin {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Never ends; the connection stays open until the peer or the server goes.
asio::awaitable<void> wait_forever();

class Listener {
  public:
    Listener() = default;
    ~Listener() { stop(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Listens on `port` (0 picks a free one) and serves every connection on the listener's
    // thread: `serve(stream, accepted)` with the accepted socket's beast::tcp_stream, or with TLS
    // after the handshake its asio::ssl::stream (a client that does not trust the CA hangs up
    // before). With TLS the CA's PEM lies in a temporary file named "<ca_prefix>-<hex>.pem".
    template <class Serve>
    void start(std::uint16_t port, bool tls, std::string_view ca_prefix, Serve serve) {
        listen(port, tls, ca_prefix);
        asio::co_spawn(io_, accept_loop(std::move(serve)), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // Ends the thread (connections stop where they are) and removes the CA file; idempotent.
    void stop();

    asio::io_context& io() { return io_; }
    bool tls() const { return tls_.has_value(); }
    std::uint16_t port() const { return port_; }
    // The CA's PEM file (TLS only; empty otherwise).
    const std::filesystem::path& ca_file() const { return ca_path_; }

  private:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

    void listen(std::uint16_t port, bool tls, std::string_view ca_prefix);

    template <class Serve>
    asio::awaitable<void> accept_loop(Serve serve) {
        for (;;) {
            auto [ec, socket] = co_await acceptor_->async_accept(kTuple);
            if (ec == asio::error::operation_aborted) co_return;
            if (ec) continue;
            asio::co_spawn(io_, run_connection(std::move(socket), serve), asio::detached);
        }
    }

    template <class Serve>
    asio::awaitable<void> run_connection(asio::ip::tcp::socket socket, Serve serve) {
        const auto accepted = Clock::now();
        beast::tcp_stream plain(std::move(socket));
        if (!tls_) {
            co_await serve(plain, accepted);
            co_return;
        }
        asio::ssl::stream<beast::tcp_stream> stream(std::move(plain), *tls_);
        if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
            ec) {
            co_return;
        }
        co_await serve(stream, accepted);
    }

    std::optional<asio::ssl::context> tls_;  // before `io_`: pending connections end before it
    asio::io_context io_{1};
    std::optional<asio::ip::tcp::acceptor> acceptor_;
    std::filesystem::path ca_path_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace standin
