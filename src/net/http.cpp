// HTTP/1.1 over Boost.Beast, plain or TLS (OpenSSL). One connection per request, no pooling,
// no redirects. The total limit is an absolute deadline fixed when the request starts and
// re-armed on the socket before every step, so it bounds connect, send and every body read; a
// body read also looks at it first, since a read that finds bytes waiting never meets the timer.
#include "net/http.hpp"

#include <openssl/ssl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "net/client_steps.hpp"
#include "net/resolver.hpp"

namespace net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Deadline = std::optional<rt::Clock::time_point>;
using detail::make_tls_context;
using detail::Target;
using detail::throw_if_aborted;

constexpr std::size_t kPieceSize = 16 * 1024;
// The bytes read ahead of the parser: a header (Beast stops at 8 KiB) or a chunk's size line
// must fit, so a line that never ends fails here instead of growing the buffer.
constexpr std::size_t kReadAheadLimit = 64 * 1024;
constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

HttpError builder_error(std::string_view cause) {
    return {HttpError::Kind::Builder, "builder error: " + std::string(cause)};
}

HttpError request_error(const std::string& url, std::string_view cause) {
    return {HttpError::Kind::Request,
            "error sending request for url (" + url + "): " + std::string(cause)};
}

// The causes callers see: a time-out reads the same whichever step it hit. Beast may report a
// step cut by its timer as plain operation_aborted, so a passed deadline decides.
std::string cause_text(const error_code& ec, const Deadline& deadline) {
    if (ec == beast::error::timeout || (deadline && rt::Clock::now() >= *deadline)) {
        return "operation timed out";
    }
    return ec.message();
}

util::Expected<Target, HttpError> parse_target(std::string_view text) {
    auto reference = boost::urls::parse_uri_reference(text);
    if (!reference) return util::unexpected(builder_error("invalid URL"));
    if (!reference->has_scheme()) {
        return util::unexpected(builder_error("relative URL without a base"));
    }
    auto target =
        detail::read_target(*reference, boost::urls::scheme::https, boost::urls::scheme::http);
    if (!target) return util::unexpected(builder_error(target.error()));
    return std::move(*target);
}

bool header_text_ok(std::string_view text) {
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

util::Expected<bhttp::request<bhttp::string_body>, HttpError> make_request(
    const HttpRequest& request, const Target& target) {
    const auto verb = bhttp::string_to_verb(request.method);
    if (verb == bhttp::verb::unknown) return util::unexpected(builder_error("invalid HTTP method"));
    bhttp::request<bhttp::string_body> out{verb, target.path_and_query, 11};
    out.set(bhttp::field::host, target.host_header);
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || !header_text_ok(name) || !header_text_ok(value)) {
            return util::unexpected(builder_error("invalid header"));
        }
        out.insert(name, value);
    }
    if (request.body) {
        out.body() = *request.body;
        out.prepare_payload();
    } else if (verb == bhttp::verb::post) {
        out.content_length(0);
    }
    return out;
}

template <class Stream>
beast::tcp_stream& tcp_layer(Stream& stream) {
    return beast::get_lowest_layer(stream);
}

// One request on its own connection; after `start` it is the reply's body stream.
template <class Stream>
class Exchange final : public BodyStream {
  public:
    template <class... StreamArgs>
    Exchange(std::string url, Deadline deadline, std::shared_ptr<const Resolver> resolver,
             std::shared_ptr<ssl::context> tls, StreamArgs&&... stream_args)
        : url_(std::move(url)),
          deadline_(deadline),
          resolver_(std::move(resolver)),
          tls_(std::move(tls)),
          stream_(std::forward<StreamArgs>(stream_args)...) {
        parser_.body_limit(boost::none);
    }

    rt::Task<util::Expected<void, HttpError>> start(Target target,
                                                    bhttp::request<bhttp::string_body> request);

    std::uint16_t status() const override { return status_; }
    const Headers& headers() const override { return headers_; }
    rt::Task<util::Expected<std::optional<std::string>, HttpError>> next() override;

  private:
    void arm() {
        if (deadline_) tcp_layer(stream_).expires_at(*deadline_);
    }
    bool past_deadline() const { return deadline_ && rt::Clock::now() >= *deadline_; }
    rt::Task<ResolveResult> resolve(const Target& target);

    std::string url_;
    Deadline deadline_;
    std::shared_ptr<const Resolver> resolver_;
    std::shared_ptr<ssl::context> tls_;  // outlives the stream's SSL object
    Stream stream_;
    beast::flat_buffer buffer_{kReadAheadLimit};
    bhttp::response_parser<bhttp::buffer_body> parser_;
    std::uint16_t status_ = 0;
    Headers headers_;
    bool failed_ = false;
};

template <class Stream>
rt::Task<ResolveResult> Exchange<Stream>::resolve(const Target& target) {
    auto result = co_await resolver_->resolve(target.host, target.port, deadline_);
    if (!result && result.error() == asio::error::timed_out) {
        co_return util::unexpected(error_code(beast::error::timeout));
    }
    co_return result;
}

template <class Stream>
rt::Task<util::Expected<void, HttpError>> Exchange<Stream>::start(
    Target target, bhttp::request<bhttp::string_body> request) {
    auto resolved = co_await resolve(target);
    if (!resolved)
        co_return util::unexpected(request_error(url_, cause_text(resolved.error(), deadline_)));

    arm();
    auto [connect_ec, endpoint] =
        co_await tcp_layer(stream_).async_connect(*resolved, kTupleAwaitable);
    (void)endpoint;
    co_await throw_if_aborted(connect_ec);
    if (connect_ec)
        co_return util::unexpected(request_error(url_, cause_text(connect_ec, deadline_)));

    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
        if (!detail::prepare_tls(stream_, target)) {
            co_return util::unexpected(request_error(url_, "cannot set the TLS server name"));
        }
        arm();
        auto [handshake_ec] =
            co_await stream_.async_handshake(ssl::stream_base::client, kTupleAwaitable);
        co_await throw_if_aborted(handshake_ec);
        if (handshake_ec) {
            co_return util::unexpected(request_error(url_, cause_text(handshake_ec, deadline_)));
        }
    }

    arm();
    auto [write_ec, written] = co_await bhttp::async_write(stream_, request, kTupleAwaitable);
    (void)written;
    co_await throw_if_aborted(write_ec);
    if (write_ec) co_return util::unexpected(request_error(url_, cause_text(write_ec, deadline_)));

    arm();
    auto [read_ec, read] =
        co_await bhttp::async_read_header(stream_, buffer_, parser_, kTupleAwaitable);
    (void)read;
    co_await throw_if_aborted(read_ec);
    if (read_ec) co_return util::unexpected(request_error(url_, cause_text(read_ec, deadline_)));

    const auto& reply = parser_.get();
    status_ = static_cast<std::uint16_t>(reply.result_int());
    for (const auto& field : reply) {
        headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    co_return util::Expected<void, HttpError>{};
}

template <class Stream>
rt::Task<util::Expected<std::optional<std::string>, HttpError>> Exchange<Stream>::next() {
    while (!failed_) {
        if (parser_.is_done()) co_return std::optional<std::string>{};
        if (past_deadline()) break;
        std::array<char, kPieceSize> piece;
        parser_.get().body().data = piece.data();
        parser_.get().body().size = piece.size();
        arm();
        auto [ec, consumed] =
            co_await bhttp::async_read_some(stream_, buffer_, parser_, kTupleAwaitable);
        (void)consumed;
        if (ec == bhttp::error::need_buffer) ec = {};
        // A TLS peer that closes without close_notify ends a body delimited by the close.
        if (ec == ssl::error::stream_truncated && parser_.got_some() && parser_.need_eof()) {
            ec = {};
            parser_.put_eof(ec);
        }
        co_await throw_if_aborted(ec);
        if (ec) break;
        const std::size_t filled = piece.size() - parser_.get().body().size;
        if (filled > 0) co_return std::optional<std::string>(std::string(piece.data(), filled));
    }
    failed_ = true;
    co_return util::unexpected(HttpError::body());
}

util::Expected<std::shared_ptr<ssl::context>, std::string> shared_tls_context();

class BeastClient final : public HttpClient {
  public:
    explicit BeastClient(Options options)
        : options_(options),
          resolver_(options_.resolver ? options_.resolver : std::make_shared<const Resolver>()) {}

    rt::Task<util::Expected<HttpResponse, HttpError>> send(HttpRequest request) override {
        auto opened = co_await send_streamed(std::move(request));
        if (!opened) co_return util::unexpected(std::move(opened).error());
        auto& body = **opened;
        HttpResponse response{body.status(), body.headers(), {}};
        auto text = co_await read_all(body);
        if (!text) co_return util::unexpected(std::move(text).error());
        response.body = std::move(*text);
        co_return response;
    }

    rt::Task<util::Expected<std::unique_ptr<BodyStream>, HttpError>> send_streamed(
        HttpRequest request) override {
        Deadline deadline;
        if (options_.total_timeout) deadline = rt::Clock::now() + *options_.total_timeout;
        auto target = parse_target(request.url);
        if (!target) co_return util::unexpected(std::move(target).error());
        auto message = make_request(request, *target);
        if (!message) co_return util::unexpected(std::move(message).error());
        // Beast's timer and the socket's handlers must not run at once on two workers.
        rt::Executor executor = asio::make_strand(co_await asio::this_coro::executor);
        if (target->tls) {
            auto tls = co_await tls_context();
            if (!tls) co_return util::unexpected(std::move(tls).error());
            using TlsStream = ssl::stream<beast::tcp_stream>;
            auto exchange = std::make_unique<Exchange<TlsStream>>(request.url, deadline, resolver_,
                                                                  *tls, executor, **tls);
            auto started = co_await exchange->start(std::move(*target), std::move(*message));
            if (!started) co_return util::unexpected(std::move(started).error());
            co_return std::unique_ptr<BodyStream>(std::move(exchange));
        }
        auto exchange = std::make_unique<Exchange<beast::tcp_stream>>(request.url, deadline,
                                                                      resolver_, nullptr, executor);
        auto started = co_await exchange->start(std::move(*target), std::move(*message));
        if (!started) co_return util::unexpected(std::move(started).error());
        co_return std::unique_ptr<BodyStream>(std::move(exchange));
    }

  private:
    // Reading the system trust store takes tens of milliseconds: it happens on the blocking
    // pool, once per client, so neither start-up nor a worker waits for it.
    rt::Task<util::Expected<std::shared_ptr<ssl::context>, HttpError>> tls_context() {
        {
            std::lock_guard lock(tls_mutex_);
            if (tls_) co_return tls_;
        }
        auto reading = rt::spawn_blocking(&shared_tls_context);
        auto built = co_await std::move(reading);
        if (!built) co_return util::unexpected(builder_error(built.error()));
        std::lock_guard lock(tls_mutex_);
        if (!tls_) tls_ = std::move(*built);
        co_return tls_;
    }

    Options options_;
    std::shared_ptr<const Resolver> resolver_;
    std::mutex tls_mutex_;
    std::shared_ptr<ssl::context> tls_;
};

// The trust store that `set_default_verify_paths` reads now: its bundle file and folder, and
// the bundle's identity and times, so that a store replaced or changed in place is read anew.
struct TrustStoreKey {
    std::string file;
    std::string dir;
    std::int64_t device = 0, inode = 0, size = -1, modified_ns = 0, changed_ns = 0;
    bool operator==(const TrustStoreKey&) const = default;
};

std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// File times tick coarsely: a bundle changed this recently may change again unseen.
constexpr std::int64_t kTrustStoreSettleNs = 2'000'000'000;

// The key of the store read now; nothing when the bundle changed too recently to be reused.
std::optional<TrustStoreKey> current_trust_store() {
    const char* file = std::getenv(X509_get_default_cert_file_env());
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    TrustStoreKey key{file ? file : X509_get_default_cert_file(),
                      dir ? dir : X509_get_default_cert_dir()};
    struct stat info {};
    if (::stat(key.file.c_str(), &info) != 0) return key;  // no bundle: the folder alone
    key.device = static_cast<std::int64_t>(info.st_dev);
    key.inode = static_cast<std::int64_t>(info.st_ino);
    key.size = static_cast<std::int64_t>(info.st_size);
    key.modified_ns = nanoseconds(info.st_mtim);
    key.changed_ns = nanoseconds(info.st_ctim);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (nanoseconds(now) - std::max(key.modified_ns, key.changed_ns) < kTrustStoreSettleNs) {
        return std::nullopt;
    }
    return key;
}

// Reading the system bundle takes tens of milliseconds, more than a whole loopback request, and
// the relay builds a client per answer: clients share one context while the store is the same.
// The context is not changed after it is built; OpenSSL lets several connections use it at once.
util::Expected<std::shared_ptr<ssl::context>, std::string> shared_tls_context() {
    struct Cache {
        std::mutex mutex;
        std::optional<TrustStoreKey> key;
        std::shared_ptr<ssl::context> context;
    };
    // Never destroyed: OpenSSL's exit handler may already have run when statics are destroyed.
    static Cache& cache = *std::make_unique<Cache>().release();
    auto key = current_trust_store();
    if (!key) return make_tls_context();
    std::lock_guard lock(cache.mutex);
    if (cache.context && cache.key == key) return cache.context;
    auto built = make_tls_context();
    if (!built) return built;
    cache.key = std::move(key);
    cache.context = *built;
    return built;
}

}  // namespace

HttpError HttpError::body() {
    return {Kind::Body, "request or response body error"};
}
HttpError HttpError::decode() {
    return {Kind::Decode, "error decoding response body"};
}
HttpError HttpError::too_large(std::size_t limit) {
    constexpr std::size_t kMiB = 1024 * 1024;
    const std::string bound = limit > 0 && limit % kMiB == 0 ? std::to_string(limit / kMiB) + " MiB"
                                                             : std::to_string(limit) + " bytes";
    return {Kind::TooLarge, body().text + ": body larger than " + bound};
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (beast::iequals(key, name)) return value;
    }
    return std::nullopt;
}

rt::Task<util::Expected<std::string, HttpError>> read_all(BodyStream& body, std::size_t limit) {
    std::string text;
    while (true) {
        auto piece = co_await body.next();
        if (!piece) co_return util::unexpected(std::move(piece).error());
        if (!*piece) co_return text;
        if ((*piece)->size() > limit - text.size()) {
            co_return util::unexpected(HttpError::too_large(limit));
        }
        text += **piece;
    }
}

util::Expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::build(Options options) {
    return std::shared_ptr<HttpClient>(std::make_shared<BeastClient>(options));
}

std::shared_ptr<HttpClient> HttpClient::default_client() {
    return std::make_shared<BeastClient>(Options{});
}

}  // namespace net
