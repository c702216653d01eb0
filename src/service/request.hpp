// The one road of every request to the maker's service, the relay's included: the address
// "{base}/api/v1/{path}" and the headers Authorization, Accept and Content-Type, in that order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/strict.hpp"
#include "net/http.hpp"

namespace service {

inline constexpr std::string_view kAcceptJson = "application/json";
inline constexpr std::string_view kAcceptEventStream = "text/event-stream";

// One call before it is addressed.
struct ServiceCall {
    std::string method;
    std::string path;                // relative, without a leading '/'; may carry a query string
    std::optional<json::Json> body;  // sent compact, with the JSON content type
    std::string_view accept = kAcceptJson;
};

// "{base_url}/api/v1/{path}", the path inserted unchanged.
std::string service_url(std::string_view base_url, std::string_view path);

// The request of `call` against `base_url`, with "Bearer {token}" when a token is given.
net::HttpRequest build_service_request(std::string_view base_url,
                                       const std::optional<std::string>& bearer_token,
                                       ServiceCall call);

}  // namespace service
