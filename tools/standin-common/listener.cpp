/*
 * Holds Listener's non-template part: listen builds the optional TLS context and binds the
 * acceptor, stop tears it all down, and wait_forever gives handlers a coroutine that never
 * finishes on its own.
 */
#include "listener.hpp"

#include <fstream>
#include <string>

#include "standin.hpp"

namespace standin {

asio::awaitable<void> wait_forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    // The timer's time point is the maximum, so it never fires; as_tuple returns any error instead
    // of throwing.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

void Listener::listen(std::uint16_t port, bool tls, std::string_view ca_prefix) {
    namespace ssl = asio::ssl;
    if (tls) {
        auto material = generate_tls_material();
        tls_.emplace(ssl::context::tls_server);
        tls_->use_certificate_chain(asio::buffer(material.cert_pem));
        tls_->use_private_key(asio::buffer(material.key_pem), ssl::context::pem);
        ca_path_ = std::filesystem::temp_directory_path() /
                   (std::string(ca_prefix) + "-" + random_hex(8) + ".pem");
        // The CA is written to a file so clients can be pointed at it; stop deletes it.
        std::ofstream(ca_path_) << material.ca_pem;
    }
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor_.emplace(io_, endpoint);
    // Read back so that a requested port of 0 reports the port the system picked.
    port_ = acceptor_->local_endpoint().port();
}

void Listener::stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
    if (!ca_path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(ca_path_, ignored);
        ca_path_.clear();
    }
}

}  // namespace standin
