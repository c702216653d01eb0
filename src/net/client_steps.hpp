// Steps the HTTP and WebSocket clients share: the parts of a URL a connection needs, the TLS
// client context, and the client side of TLS on a connected stream. Private to src/net/http.cpp
// and src/net/websocket.cpp, the only files that include it: it brings in Beast and Asio-SSL.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/url_view.hpp>
#include <memory>
#include <string>

#include "rt/runtime.hpp"
#include "util/expected.hpp"

namespace net::detail {

struct Target {
    bool tls = false;
    std::string host;         // for resolving and certificate checks, IPv6 without brackets
    bool host_is_ip = false;  // no SNI for address literals
    std::string port;
    std::string host_header;
    std::string path_and_query;
};

// The parts of the absolute URL `url`, whose scheme must be `tls_scheme` or `plain_scheme`; the
// reason's text when it cannot be used.
util::Expected<Target, std::string> read_target(const boost::urls::url_view& url,
                                                boost::urls::scheme tls_scheme,
                                                boost::urls::scheme plain_scheme);

// An abort from outside (rt::AbortHandle) ends the awaiting task instead of becoming a value.
rt::Task<void> throw_if_aborted(boost::system::error_code ec);

// A client context that verifies peers against the system's trust store; the reason's text when
// there is none.
util::Expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_context();

// Before the handshake: names `target`'s host by SNI (an address literal goes without) and has
// the handshake verify the peer's chain and host name. False when the name cannot be set.
[[nodiscard]] bool prepare_tls(boost::asio::ssl::stream<boost::beast::tcp_stream>& stream,
                               const Target& target);

}  // namespace net::detail
