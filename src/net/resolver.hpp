// Name resolution that ends at a deadline. Boost 1.81's resolver ignores per-operation
// cancellation, so the lookup runs as a blocking job and is abandoned when the deadline passes
// (or the awaiting task is aborted); its late result is dropped. Address literals never reach
// the lookup.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "util/expected.hpp"

namespace net {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
using ResolveResult = util::Expected<Endpoints, boost::system::error_code>;

class Resolver {
  public:
    // A blocking lookup of `host` and `port` (a number or a service name).
    using Lookup = std::function<ResolveResult(const std::string& host, const std::string& port)>;

    // The system's lookup (getaddrinfo).
    Resolver();
    explicit Resolver(Lookup lookup);

    // The addresses of `host`:`port`; `asio::error::timed_out` once `deadline` has passed. An
    // abort of the awaiting task ends the wait at once with operation_aborted thrown.
    rt::Task<ResolveResult> resolve(std::string host, std::string port,
                                    std::optional<rt::Clock::time_point> deadline) const;

  private:
    Lookup lookup_;
};

}  // namespace net
