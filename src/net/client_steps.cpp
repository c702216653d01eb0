/*
 * Helpers that the HTTP and WebSocket clients share. read_target turns a parsed URL into a Target.
 * make_tls_context builds a client context that verifies peers. prepare_tls applies that target's
 * SNI and host-name check to a stream after connecting and before the handshake. throw_if_aborted
 * sorts an operation_aborted result into an outside cancellation, which throws, or a plain error,
 * which returns.
 */
#include "net/client_steps.hpp"

#include <openssl/ssl.h>

namespace net::detail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

util::Expected<Target, std::string> read_target(const boost::urls::url_view& url,
                                                boost::urls::scheme tls_scheme,
                                                boost::urls::scheme plain_scheme) {
    Target target;
    // The TLS scheme is tested first, and any scheme other than the two fails.
    if (url.scheme_id() == tls_scheme) {
        target.tls = true;
    } else if (url.scheme_id() != plain_scheme) {
        return util::unexpected(std::string("URL scheme is not allowed"));
    }
    if (!url.has_authority() || url.encoded_host().empty()) {
        return util::unexpected(std::string("URL has no host"));
    }
    target.host = url.host_address();
    target.host_is_ip = url.host_type() == boost::urls::host_type::ipv4 ||
                        url.host_type() == boost::urls::host_type::ipv6;
    target.port = url.has_port() ? std::string(url.port()) : (target.tls ? "443" : "80");
    target.host_header = url.encoded_host_and_port();
    target.path_and_query = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    if (url.has_query()) target.path_and_query += "?" + std::string(url.encoded_query());
    return target;
}

rt::Task<void> throw_if_aborted(boost::system::error_code ec) {
    if (ec != asio::error::operation_aborted) co_return;
    const auto state = co_await asio::this_coro::cancellation_state;
    // An abort with no cancellation set, as from a socket timer, returns so the caller reports it
    // as an error.
    if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
}

util::Expected<std::shared_ptr<ssl::context>, std::string> make_tls_context() {
    try {
        auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
        boost::system::error_code ec;
        context->set_default_verify_paths(ec);  // honours SSL_CERT_FILE and SSL_CERT_DIR
        if (ec) return util::unexpected(ec.message());
        context->set_verify_mode(ssl::verify_peer);
        return context;
    } catch (const boost::system::system_error& error) {
        return util::unexpected(std::string(error.what()));
    }
}

bool prepare_tls(ssl::stream<boost::beast::tcp_stream>& stream, const Target& target) {
    // SSL_set_tlsext_host_name returns zero when it cannot set the name.
    if (!target.host_is_ip &&
        !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
        return false;
    }
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(target.host));
    return true;
}

}  // namespace net::detail
