// The resolver seam: a lookup that stalls ends at the deadline, for the resolver itself and for
// both clients that resolve through it; an abort ends the wait at once.
#include "net/resolver.hpp"

#include <gtest/gtest.h>

#include <future>

#include "../test_support.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"
#include "rt/abortable.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto kResolveLimit = 200ms;

// A lookup that blocks until the fixture ends: only the deadline can end a resolve.
class StalledLookup {
  public:
    ~StalledLookup() { gate_->set_value(); }

    std::shared_ptr<const net::Resolver> resolver() {
        auto open = gate_->get_future().share();
        auto entered = entered_;
        return std::make_shared<const net::Resolver>(
            [open, entered](const std::string&, const std::string&) -> net::ResolveResult {
                entered->fetch_add(1);
                open.wait();
                return util::unexpected(
                    boost::system::error_code(boost::asio::error::host_not_found));
            });
    }
    int lookups() const { return entered_->load(); }

  private:
    std::shared_ptr<std::promise<void>> gate_ = std::make_shared<std::promise<void>>();
    std::shared_ptr<std::atomic<int>> entered_ = std::make_shared<std::atomic<int>>(0);
};

TEST(Resolver, StalledLookupEndsAtTheDeadlineInEveryClient) {
    rt::Runtime runtime(2);
    StalledLookup lookup;  // released before the runtime joins its blocking pool
    const auto resolver = lookup.resolver();

    auto resolved = testing_support::run_task(
        runtime, resolver->resolve("stalls.test", "80", rt::Clock::now() + kResolveLimit));
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), boost::asio::error::timed_out);

    auto http = net::HttpClient::build(net::HttpClient::Options{kResolveLimit, resolver});
    ASSERT_TRUE(http);
    auto reply = testing_support::run_task(
        runtime, (*http)->send(net::HttpRequest{"GET", "http://stalls.test/x", {}, {}}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, net::HttpError::Kind::Request);
    EXPECT_EQ(reply.error().text,
              "error sending request for url (http://stalls.test/x): operation timed out");

    auto connect_error =
        [](std::shared_ptr<const net::Resolver> resolver) -> rt::Task<std::optional<net::WsError>> {
        net::WsConnectOptions options{"wss://stalls.test/v1/listen", {}, kResolveLimit, resolver};
        auto connected = co_await net::ws_connect(std::move(options));
        if (connected) co_return std::nullopt;
        co_return connected.error();
    };
    auto error = testing_support::run_task(runtime, connect_error(resolver));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, net::WsError::Kind::Failed);
    EXPECT_EQ(error->text, "operation timed out");
    EXPECT_EQ(lookup.lookups(), 3);
}

TEST(Resolver, AddressLiteralsNeedNoLookup) {
    rt::Runtime runtime(2);
    StalledLookup lookup;  // released before the runtime joins its blocking pool
    const auto resolver = lookup.resolver();
    for (const auto& [host, address] : {std::pair{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}}) {
        auto resolved = testing_support::run_task(runtime, resolver->resolve(host, "8080", {}));
        ASSERT_TRUE(resolved) << host;
        ASSERT_EQ(resolved->size(), 1u);
        EXPECT_EQ(resolved->front().address().to_string(), address);
        EXPECT_EQ(resolved->front().port(), 8080);
    }
    EXPECT_EQ(lookup.lookups(), 0);
}

TEST(Resolver, AbortEndsAStalledLookupWithoutADeadline) {
    rt::Runtime runtime(2);
    StalledLookup lookup;  // released before the runtime joins its blocking pool
    const auto resolver = lookup.resolver();
    std::promise<void> finished;
    auto task = [](std::shared_ptr<const net::Resolver> resolver,
                   std::promise<void>& finished) -> rt::Task<void> {
        struct Signal {
            std::promise<void>& done;
            ~Signal() { done.set_value(); }
        } signal{finished};
        auto resolved = co_await resolver->resolve("stalls.test", "80", std::nullopt);
        ADD_FAILURE() << "the resolve returned instead of ending with the abort";
        (void)resolved;
    };
    auto handle = rt::spawn_abortable(runtime.handle(), task(resolver, finished));
    // The lookup has started once the blocking job runs; abort after that.
    while (lookup.lookups() == 0) std::this_thread::yield();
    handle.abort();
    EXPECT_EQ(finished.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
