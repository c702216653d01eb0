// A scripted HTTP(S) server on 127.0.0.1 for the HTTP client's own failure modes: every
// connection reads one request, then plays the script (send bytes, wait for the test, stall,
// close). Asio and OpenSSL stay in loopback_server.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct Step {
    enum class Kind { Send, Repeat, WaitForRelease, Stall, Close };
    Kind kind;
    std::string bytes;  // Send and Repeat only
};

inline Step send_bytes(std::string bytes) {
    return {Step::Kind::Send, std::move(bytes)};
}
// Sends `bytes` again and again, as fast as the peer reads, until it goes.
inline Step repeat_bytes(std::string bytes) {
    return {Step::Kind::Repeat, std::move(bytes)};
}
inline Step wait_for_release() {
    return {Step::Kind::WaitForRelease, {}};
}
inline Step stall() {
    return {Step::Kind::Stall, {}};
}
inline Step close_connection() {
    return {Step::Kind::Close, {}};
}

// A full reply with a Content-Length body.
std::string http_reply(unsigned status, std::string_view body,
                       std::string_view content_type = "application/json");

struct TlsIdentity {
    std::string certificate_pem;
    std::string key_pem;
};

// A fresh CA and a server certificate signed by it for `dns_names` and `ip_addresses`.
struct TestPki {
    std::string ca_pem;
    TlsIdentity server;
};
TestPki make_test_pki(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses);

class LoopbackServer {
  public:
    explicit LoopbackServer(std::vector<Step> script,
                            std::optional<TlsIdentity> tls = std::nullopt);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // "http://127.0.0.1:PORT" (or https) followed by `path`.
    std::string url(std::string_view path = "/") const;
    std::uint16_t port() const;
    // Lets every connection waiting at (or later reaching) a WaitForRelease step go on.
    void release();
    // The requests read so far, head and body as received.
    std::vector<std::string> requests() const;
    std::size_t connections() const;
    // The bytes written to every connection so far.
    std::size_t bytes_sent() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
