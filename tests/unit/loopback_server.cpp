#include "loopback_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// ---- certificates -----------------------------------------------------------------------------

struct PkeyFree {
    // Deleters let the OpenSSL objects be freed when `check` throws partway through building a
    // certificate.
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Turns any failed OpenSSL step into an exception, so a test never receives half-built PEM.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Builds an extension from its text form, such as "critical,CA:TRUE". The context names both
// issuer and subject: "hash" reads the subject's key, and "keyid" reads the issuer's subject key
// identifier. `X509_add_ext` adds its own copy, so the local extension is freed after.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// Version value 2 means an X.509 v3 certificate, which extensions need. Validity starts an hour in
// the past, so the certificate is valid at once, and runs for a day. The caller sets the issuer
// and signs.
X509Ptr new_certificate(EVP_PKEY* key, const std::string& common_name, long serial) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "X509_new");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    return cert;
}

// `BIO_get_mem_data` points into the BIO's own buffer, so the bytes are copied into the string
// before the BIO is freed.
std::string to_pem(X509* cert) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM certificate");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The private key is written without a cipher or passphrase.
std::string to_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM key");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// ---- server -----------------------------------------------------------------------------------

std::size_t content_length(const std::string& head) {
    // The lowercased copy lets the header name match in any case.
    std::string lowered = head;
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The search includes the preceding CRLF, so it matches only at the start of a header line. A
    // missing header means the body is taken as empty.
    const auto at = lowered.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    // 17 is the length of "\r\ncontent-length:". `stoul` skips the spaces after the colon and
    // stops at the CR.
    return std::stoul(lowered.substr(at + 17));
}

}  // namespace

// The reason phrase is always "Status", whatever the code. For example, status 200 with body "{}"
// gives "Content-Length: 2", a blank line, then "{}".
std::string http_reply(unsigned status, std::string_view body, std::string_view content_type) {
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    reply += "Content-Type: " + std::string(content_type) + "\r\n";
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    reply += body;
    return reply;
}

// Both keys are P-256. The CA is self-signed: its issuer is its own subject, it is marked CA:TRUE
// and limited to signing certificates and CRLs. The leaf is CA:FALSE, for server authentication,
// and carries the CA's key identifier. Both are signed with the CA key using SHA-256.
TestPki make_test_pki(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses) {
    PkeyPtr ca_key(EVP_EC_gen("P-256"));
    PkeyPtr server_key(EVP_EC_gen("P-256"));
    check(ca_key && server_key, "key generation");

    X509Ptr ca = new_certificate(ca_key.get(), "Vantrel Test CA", 1);
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

    X509Ptr leaf = new_certificate(server_key.get(), "test server", 2);
    X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
    std::string names;
    for (const auto& dns : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    for (const auto& ip : ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
    add_extension(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_extension(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid");
    if (!names.empty()) add_extension(leaf.get(), ca.get(), NID_subject_alt_name, names);
    check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

    // Only the CA certificate leaves this function; the CA key is freed here, so nothing else can
    // be signed by it.
    return TestPki{to_pem(ca.get()), TlsIdentity{to_pem(leaf.get()), to_pem(server_key.get())}};
}

struct LoopbackServer::Impl {
    // The port is 0, so the OS picks a free one, which is read back afterwards. The accept loop is
    // spawned before `io.run()` starts; run with no work would return at once and end the thread.
    Impl(std::vector<Step> script_steps, std::optional<TlsIdentity> identity)
        : script(std::move(script_steps)),
          acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        if (identity) {
            tls.emplace(ssl::context::tls_server);
            tls->use_certificate_chain(asio::buffer(identity->certificate_pem));
            tls->use_private_key(asio::buffer(identity->key_pem), ssl::context::pem);
        }
        port = acceptor.local_endpoint().port();
        asio::co_spawn(io, accept_loop(), asio::detached);
        thread = std::thread([this] { io.run(); });
    }

    // `stop` makes `run` return so the join ends. Coroutines still waiting are never resumed and
    // are destroyed with `io`.
    ~Impl() {
        io.stop();
        thread.join();
    }

    // Each connection is counted, then served in its own detached coroutine, so a stalled script
    // never blocks the next accept.
    asio::awaitable<void> accept_loop() {
        while (true) {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            {
                std::lock_guard lock(mutex);
                ++connection_count;
            }
            if (tls) {
                asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
            } else {
                asio::co_spawn(io, serve(std::move(socket)), asio::detached);
            }
        }
    }

    // If the handshake fails, the exception ends only this connection's detached coroutine, and no
    // request is recorded.
    asio::awaitable<void> serve_tls(tcp::socket socket) {
        ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
        co_await play(stream);
    }

    asio::awaitable<void> serve(tcp::socket socket) { co_await play(socket); }

    template <class Stream>
    asio::awaitable<void> play(Stream& stream) {
        std::string received;
        const std::size_t head_end = co_await asio::async_read_until(
            stream, asio::dynamic_buffer(received), "\r\n\r\n", asio::use_awaitable);
        const std::size_t wanted = head_end + content_length(received.substr(0, head_end));
        if (received.size() < wanted) {
            co_await asio::async_read(stream, asio::dynamic_buffer(received),
                                      asio::transfer_exactly(wanted - received.size()),
                                      asio::use_awaitable);
        }
        {
            std::lock_guard lock(mutex);
            recorded.push_back(received);
        }
        // Every connection plays the same script from its first step. Reaching the end without a
        // Close step returns just as Close does.
        for (const auto& step : script) {
            switch (step.kind) {
                case Step::Kind::Send:
                    co_await asio::async_write(stream, asio::buffer(step.bytes),
                                               asio::use_awaitable);
                    // `sent` grows only after a whole write completes and is summed over all
                    // connections.
                    sent += step.bytes.size();
                    break;
                // This loop never breaks; a failed write throws out of the coroutine, so control
                // never falls into the next case.
                case Step::Kind::Repeat:
                    // Ends by the write's error when the peer goes.
                    for (;;) {
                        co_await asio::async_write(stream, asio::buffer(step.bytes),
                                                   asio::use_awaitable);
                        sent += step.bytes.size();
                    }
                case Step::Kind::WaitForRelease:
                    // `released` is checked first, so connections that reach this step after
                    // `release()` pass straight through.
                    if (!released) co_await wait_forever(true);
                    break;
                case Step::Kind::Stall:
                    // A non-gate timer is never cancelled by `release()`, so a stall lasts until
                    // the server stops.
                    co_await wait_forever(false);
                    break;
                case Step::Kind::Close:
                    // Returning destroys the stream and so closes the connection; for TLS the
                    // stream lives in `serve_tls` and goes when that returns.
                    co_return;
            }
        }
    }

    // Runs until the server stops, or (as a gate) until `release`.
    asio::awaitable<void> wait_forever(bool gate) {
        // The maximum time point means the timer ends only by cancel. The shared_ptr lets `gates`
        // hold the timer while this coroutine waits on it.
        auto timer =
            std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
        if (gate) gates.push_back(timer);
        // A cancelled wait's error lands here instead of throwing, so a released gate returns
        // normally and `play` goes on to the next step.
        boost::system::error_code ignored;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }

    // Runs on the io thread, posted by `release()`, so `released` and `gates` need no lock.
    // Cancelling wakes every waiting gate.
    void open_gates() {
        released = true;
        for (auto& gate : gates) gate->cancel();
        gates.clear();
    }

    std::vector<Step> script;
    std::optional<ssl::context> tls;  // outlives the connections, which end with `io`
    asio::io_context io;
    tcp::acceptor acceptor;
    // Set once in the constructor before the thread starts, and read afterwards without the lock.
    std::uint16_t port = 0;
    bool released = false;                                   // io thread only
    std::vector<std::shared_ptr<asio::steady_timer>> gates;  // io thread only
    // Mutable so the const accessors can lock it; it guards `recorded` and `connection_count`.
    mutable std::mutex mutex;
    std::vector<std::string> recorded;
    std::size_t connection_count = 0;
    // Written on the io thread and read by `bytes_sent()` from the test thread without the mutex.
    std::atomic<std::size_t> sent{0};
    std::thread thread;
};

LoopbackServer::LoopbackServer(std::vector<Step> script, std::optional<TlsIdentity> tls)
    : impl_(std::make_unique<Impl>(std::move(script), std::move(tls))) {}

LoopbackServer::~LoopbackServer() = default;

std::string LoopbackServer::url(std::string_view path) const {
    return std::string(impl_->tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::uint16_t LoopbackServer::port() const {
    return impl_->port;
}

void LoopbackServer::release() {
    // Posting keeps every change to `released` and `gates` on the io thread.
    asio::post(impl_->io, [impl = impl_.get()] { impl->open_gates(); });
}

// Returns a copy taken under the lock, so the caller can read it while connections keep recording.
std::vector<std::string> LoopbackServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::size_t LoopbackServer::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connection_count;
}

std::size_t LoopbackServer::bytes_sent() const {
    return impl_->sent;
}

}  // namespace testing_support
