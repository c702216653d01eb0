// HTTP(S) client on the runtime: one request at a time per call, a total time limit per request
// covering connect, send and the whole reply, and a streamed-body mode. A body collected whole is
// bounded (`kCollectedBodyLimit`); a streamed one is the caller's to bound. Failures carry the
// one-line texts the callers show: "builder error...", "error sending request for url (...)...",
// "request or response body error", "error decoding response body".
//
// Beast and Asio-SSL stay inside http.cpp: this header is cheap to include.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/runtime.hpp"
#include "util/expected.hpp"

namespace net {

class Resolver;

struct HttpError {
    enum class Kind {
        Builder,   // the URL (or request) is unusable
        Request,   // no reply status: DNS, connect, TLS, write, or the time limit
        Body,      // the reply's body could not be read (including the time limit)
        TooLarge,  // the body collected whole passed its bound; nothing more was read
        Decode,    // the body does not decode
    };
    Kind kind;
    std::string text;  // the one-line description, cause included

    const std::string& display() const { return text; }

    // The texts of a body that cannot be read and of one that does not decode (the decoding
    // itself is the caller's).
    static HttpError body();
    static HttpError decode();
    // A body that passed `limit` bytes: the text of a body that cannot be read, with the bound.
    static HttpError too_large(std::size_t limit);
};

// The most a body read whole may hold. The service's replies, its error bodies and the update
// manifest are a few KiB; a peer that sends more is refused rather than buffered.
inline constexpr std::size_t kCollectedBodyLimit = 4 * 1024 * 1024;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;  // sent in this order
    std::optional<std::string> body;
};

struct HttpResponse {
    std::uint16_t status = 0;
    Headers headers;
    std::string body;

    // The first header with `name` (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

// A reply whose body is read piece by piece, under the request's time limit.
class BodyStream {
  public:
    virtual ~BodyStream() = default;
    virtual std::uint16_t status() const = 0;
    virtual const Headers& headers() const = 0;
    // The next piece of the body; an empty optional at its end.
    virtual rt::Task<util::Expected<std::optional<std::string>, HttpError>> next() = 0;
};

// Reads the rest of `body` into one text of at most `limit` bytes; a longer body fails as
// `TooLarge` as soon as a piece takes it past the bound.
rt::Task<util::Expected<std::string, HttpError>> read_all(BodyStream& body,
                                                          std::size_t limit = kCollectedBodyLimit);

class HttpClient {
  public:
    struct Options {
        Options(std::optional<std::chrono::milliseconds> total = std::nullopt,
                std::shared_ptr<const Resolver> lookup = nullptr)
            : total_timeout(total), resolver(std::move(lookup)) {}

        std::optional<std::chrono::milliseconds> total_timeout;  // nothing: no limit
        std::shared_ptr<const Resolver> resolver;                // nothing: the system's
    };

    // A client with `options`. The trust store is read when the first secure request needs it;
    // a store that cannot be read is that request's error.
    static util::Expected<std::shared_ptr<HttpClient>, HttpError> build(Options options);
    // The plain default client: no time limit.
    static std::shared_ptr<HttpClient> default_client();

    virtual ~HttpClient() = default;

    // Sends `request` and reads the whole reply, its body bounded by `kCollectedBodyLimit`.
    virtual rt::Task<util::Expected<HttpResponse, HttpError>> send(HttpRequest request) = 0;
    // Sends `request` and yields once the status and headers arrived.
    virtual rt::Task<util::Expected<std::unique_ptr<BodyStream>, HttpError>> send_streamed(
        HttpRequest request) = 0;
};

}  // namespace net
