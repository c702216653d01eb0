// Client of the maker's HTTP service: the address scheme "{base}/api/v1/{path}", the request
// headers, the mapping of every reply onto a record or a `ServiceError`, the device name and the
// answer-mode text. Holds no state beyond the three members of `ServiceClient`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config.hpp"
#include "json/record.hpp"
#include "net/http.hpp"
#include "rt/runtime.hpp"
#include "service/records.hpp"
#include "util/expected.hpp"
#include "util/guarded.hpp"

namespace service {

struct ServiceClient {
    std::shared_ptr<net::HttpClient> http;
    std::shared_ptr<util::SharedGuarded<std::string>> base_url;
    std::shared_ptr<util::SharedGuarded<std::optional<std::string>>> token;
};

// The total limit of the shared service client.
inline constexpr std::chrono::seconds kServiceRequestLimit{20};

struct ServiceError {
    struct NotSignedIn {};
    struct Unauthorized {
        std::string message;
    };
    struct Api {
        std::string code;
        std::string message;
    };
    struct Server {
        std::uint16_t status = 0;
        std::string message;
    };
    struct Network {
        std::string message;
    };
    std::variant<NotSignedIn, Unauthorized, Api, Server, Network> detail;

    template <class Kind>
    bool is() const {
        return std::holds_alternative<Kind>(detail);
    }
    template <class Kind>
    const Kind* get() const {
        return std::get_if<Kind>(&detail);
    }
    // The text the interface, logs and events show.
    std::string display() const;
};

template <class T>
using ServiceResult = util::Expected<T, ServiceError>;

// The effective base URL of a configured `serviceUrl`: trimmed, the default endpoint when
// nothing is left, then without trailing '/'.
std::string service_base_url(std::string_view configured);
// Trimmed and without trailing '/'; no default.
std::string normalize_base_url(std::string_view text);
void set_base_url(const ServiceClient& client, std::string_view text);
// The device token, or `NotSignedIn`.
ServiceResult<std::string> require_token(const ServiceClient& client);

ServiceError service_error_from_http(const net::HttpError& error);

// A reply as it came: status, headers, and the body text or the failure that cut it short. A
// body past `net::kCollectedBodyLimit` is such a failure: a 2xx reply then reads as `Server` with
// the HTTP client's text (a body that cannot be read, and its bound), an error reply as one whose
// body is empty.
struct RawReply {
    std::uint16_t status = 0;
    net::Headers headers;
    util::Expected<std::string, net::HttpError> body;
};

namespace detail {
// The error of a non-2xx reply: `Unauthorized`, `Api` or `Server`.
ServiceError refusal_from_reply(const RawReply& reply);
}  // namespace detail

// Maps a reply onto `T` (a declared record, or json::Json for "any JSON value") or an error.
template <class T>
ServiceResult<T> read_reply(const RawReply& reply) {
    if (reply.status < 200 || reply.status > 299) {
        return util::unexpected(detail::refusal_from_reply(reply));
    }
    if (!reply.body) {
        return util::unexpected(
            ServiceError{ServiceError::Server{reply.status, reply.body.error().text}});
    }
    auto decoded = json::read_text<T>(*reply.body);
    if (!decoded) {
        return util::unexpected(
            ServiceError{ServiceError::Server{reply.status, net::HttpError::decode().text}});
    }
    return std::move(*decoded);
}

// One request through the steps shared by every call: URL from the base, the token for a bearer
// call (`NotSignedIn` sends nothing), headers Authorization, Accept, Content-Type in that order,
// then the whole reply read.
rt::Task<ServiceResult<RawReply>> send_service_request(ServiceClient client, std::string method,
                                                       std::string path, bool bearer,
                                                       std::optional<json::Json> body);

// GET `path` with the bearer token; the 2xx reply read as `T`.
template <class T>
rt::Task<ServiceResult<T>> get_json(ServiceClient client, std::string path) {
    // Named first: GCC 12 may destroy temporaries of a co_await expression twice.
    auto sending =
        send_service_request(std::move(client), "GET", std::move(path), true, std::nullopt);
    auto reply = co_await std::move(sending);
    if (!reply) co_return util::unexpected(std::move(reply).error());
    co_return read_reply<T>(*reply);
}

// POST `body` to `path` with the bearer token; the 2xx reply read as `T` (json::Json where the
// reply is dropped: it must still be one complete JSON value).
template <class T>
rt::Task<ServiceResult<T>> post_json(ServiceClient client, std::string path, json::Json body) {
    // Named first: GCC 12 may destroy temporaries of a co_await expression twice.
    auto sending =
        send_service_request(std::move(client), "POST", std::move(path), true, std::move(body));
    auto reply = co_await std::move(sending);
    if (!reply) co_return util::unexpected(std::move(reply).error());
    co_return read_reply<T>(*reply);
}

// POST without a token ("auth/login", "auth/register").
rt::Task<ServiceResult<AuthResult>> post_auth(ServiceClient client, std::string path,
                                              json::Json body);
rt::Task<ServiceResult<Account>> get_me(ServiceClient client);
// POST "sessions/{id}/end" with {"seconds": n}; the reply is dropped.
rt::Task<ServiceResult<void>> end_session_request(ServiceClient client, std::string session_id,
                                                  std::uint64_t seconds);

// The device name sent to the service; blocks the calling thread while the system is asked.
std::string computer_name();
// The name from the platform's answer (nothing: the query failed): trimmed, "mac" when empty.
std::string computer_name_from(std::optional<std::string_view> output);

// The answer mode as the session-start body carries it: "meeting", "interview" or "custom".
std::string_view answer_mode_text(config::Mode mode);

}  // namespace service
