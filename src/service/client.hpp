// Client of the maker's HTTP service.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "util/guarded.hpp"

namespace net {
class HttpClient;
}

namespace service {

struct ServiceClient {
    std::shared_ptr<net::HttpClient> http;
    std::shared_ptr<util::SharedGuarded<std::string>> base_url;
    std::shared_ptr<util::SharedGuarded<std::optional<std::string>>> token;
};

}  // namespace service
