/*
 * Resolves a host and port into TCP endpoints, returning an address literal with a numeric port
 * directly without any lookup. Any other name goes to the blocking lookup, posted as a job on the
 * runtime's blocking pool, and its result comes back through a oneshot channel. The awaiting task
 * waits either without limit or only until the deadline; past that, the job is left to finish on
 * its own.
 */
#include "net/resolver.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <memory>

#include "rt/oneshot.hpp"

namespace net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Each call builds its own io_context, so the synchronous resolve can run on any pool thread
// without sharing state.
ResolveResult system_lookup(const std::string& host, const std::string& port) {
    asio::io_context io;
    tcp::resolver resolver(io);
    error_code ec;
    auto results = resolver.resolve(host, port, ec);
    if (ec) return util::unexpected(ec);
    Endpoints out;
    for (const auto& entry : results) out.push_back(entry.endpoint());
    return out;
}

// An address literal with a numeric port needs no lookup.
std::optional<Endpoints> literal_endpoints(const std::string& host, const std::string& port) {
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    // At most five digits keeps `number` from overflowing in the loop; "99999" still parses and is
    // refused at the 65535 check below.
    if (ec || port.empty() || port.size() > 5) return std::nullopt;
    unsigned number = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number > 65535) return std::nullopt;
    return Endpoints{tcp::endpoint(address, static_cast<unsigned short>(number))};
}

}  // namespace

Resolver::Resolver() : lookup_(system_lookup) {}

Resolver::Resolver(Lookup lookup) : lookup_(std::move(lookup)) {}

rt::Task<ResolveResult> Resolver::resolve(std::string host, std::string port,
                                          std::optional<rt::Clock::time_point> deadline) const {
    // A literal succeeds even after the deadline, since it costs no wait.
    if (auto literal = literal_endpoints(host, port)) co_return std::move(*literal);
    // An expired deadline fails before any job is posted to the pool.
    if (deadline && rt::Clock::now() >= *deadline) {
        co_return util::unexpected(error_code(asio::error::timed_out));
    }
    // The job owns copies of everything it touches: it may outlive this call.
    auto [sender, receiver] = rt::oneshot<ResolveResult>();
    auto job = [lookup = lookup_, host = std::move(host), port = std::move(port),
                sender = std::move(sender)]() mutable {
        std::move(sender).send(lookup(host, port));
    };
    // The pool takes copyable jobs; the sender inside is move-only.
    auto shared_job = std::make_shared<decltype(job)>(std::move(job));
    rt::Handle::current().blocking_pool().post([shared_job] { (*shared_job)(); });
    if (!deadline) {
        auto result = co_await receiver.recv();
        if (!result) co_return util::unexpected(error_code(asio::error::operation_aborted));
        co_return std::move(*result);
    }
    // The wait gets only the time left before the deadline, measured after the job was posted.
    auto outcome = co_await receiver.recv_for(*deadline - rt::Clock::now());
    if (outcome) co_return std::move(*outcome);
    // Every other receive error becomes operation_aborted, as in the unbounded wait.
    if (outcome.error() == rt::RecvError::TimedOut) {
        co_return util::unexpected(error_code(asio::error::timed_out));
    }
    co_return util::unexpected(error_code(asio::error::operation_aborted));
}

}  // namespace net
