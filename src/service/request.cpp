/*
 * Builds every HTTP request to the service. The URL is the base, the fixed API prefix and the
 * call's path joined together. The headers follow in a fixed order: bearer authorization when a
 * token is present, then Accept, then, only when there is a body, the JSON content type with the
 * body serialized.
 */
#include "service/request.hpp"

namespace service {

namespace {
constexpr std::string_view kApiPrefix = "/api/v1/";
}  // namespace

std::string service_url(std::string_view base_url, std::string_view path) {
    std::string url(base_url);
    url.append(kApiPrefix).append(path);
    return url;
}

net::HttpRequest build_service_request(std::string_view base_url,
                                       const std::optional<std::string>& bearer_token,
                                       ServiceCall call) {
    // The call is taken by value, so its method can be moved out; the headers start empty and the
    // body unset.
    net::HttpRequest request{
        std::move(call.method), service_url(base_url, call.path), {}, std::nullopt};
    if (bearer_token) request.headers.emplace_back("Authorization", "Bearer " + *bearer_token);
    request.headers.emplace_back("Accept", std::string(call.accept));
    if (call.body) {
        request.headers.emplace_back("Content-Type", "application/json");
        // Texts are valid UTF-8 where they come from; a stray byte must not throw here.
        request.body = call.body->dump(-1, ' ', false, json::Json::error_handler_t::replace);
    }
    return request;
}

}  // namespace service
