// The WebSocket client against the speech-to-text stand-in: the handshake request, frames,
// close codes, refused upgrades, refusals before connecting, the handshake limit and aborts.
#include "net/websocket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include "../test_support.hpp"
#include "net/resolver.hpp"
#include "rt/abortable.hpp"
#include "stt_standin.hpp"

namespace {

using namespace std::chrono_literals;
using sttstandin::Fault;
using Connections = std::vector<sttstandin::RecordedConnection>;

constexpr auto kSocketLimit = 300ms;  // where the limit is what a case checks
constexpr auto kConnectLimit = 10s;   // elsewhere: generous for a loaded machine
constexpr auto kWait = 10s;
constexpr std::string_view kQuery =
    "?model=nova-3&interim_results=true&smart_format=true&encoding=linear16&sample_rate=16000"
    "&channels=1&language=en";

std::unique_ptr<sttstandin::Server> standin(std::vector<Fault> faults = {}, bool tls = false) {
    sttstandin::Options options;
    options.tls = tls;
    options.faults = std::move(faults);
    return sttstandin::Server::start(options);
}

// The connect's error, if any (the connection itself is dropped at once).
rt::Task<std::optional<net::WsError>> connect_error(net::WsConnectOptions options) {
    // The connection, if one was made, is destroyed when this coroutine returns; only the error
    // travels back.
    auto connected = co_await net::ws_connect(std::move(options));
    if (connected) co_return std::nullopt;
    co_return connected.error();
}

net::WsConnectOptions to(const sttstandin::Server& server, std::string auth = "Bearer T",
                         std::chrono::milliseconds limit = kConnectLimit) {
    return {
        server.url() + std::string(kQuery), {{"Authorization", std::move(auth)}}, limit, nullptr};
}

// Checks that the handshake sends exactly six headers, passes the Authorization value through
// verbatim and asks for the path with the full query. The frames must arrive as given: 16,000
// bytes of binary, then the text, then close code 1011.
TEST(WebSocket, SendsTheStandardRequestAndFramesAsGiven) {
    auto server = standin();
    rt::Runtime runtime(2);
    auto run = [&]() -> rt::Task<void> {
        auto connection = co_await net::ws_connect(to(*server, "Token T"));
        if (!connection) {
            ADD_FAILURE() << connection.error().text;
            co_return;
        }
        std::vector<std::uint8_t> chunk(16000, 7);
        auto sent = co_await connection->sender.send_binary(chunk);
        EXPECT_TRUE(sent);
        auto text = co_await connection->sender.send_text(R"({"type":"KeepAlive"})");
        EXPECT_TRUE(text);
        auto closed = co_await connection->sender.close(1011, "going away");
        EXPECT_TRUE(closed);
    };
    testing_support::run_task(runtime, run());
    ASSERT_TRUE(server->wait_until([](const Connections& c) { return c.size() == 1 && c[0].ended; },
                                   kWait));
    const auto record = server->connections()[0];
    std::set<std::string> names;
    for (const auto& [name, value] : record.headers) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                            "Sec-WebSocket-Version", "Authorization"}));
    EXPECT_EQ(record.header("Authorization"), "Token T");
    EXPECT_EQ(record.target, "/v1/listen" + std::string(kQuery));
    ASSERT_EQ(record.frames.size(), 2u);
    EXPECT_EQ(record.frames[0].kind, sttstandin::RecordedFrame::Kind::Binary);
    EXPECT_EQ(record.frames[0].size, 16000u);
    EXPECT_EQ(record.frames[1].text, R"({"type":"KeepAlive"})");
    EXPECT_EQ(record.client_close_code, 1011);
}

// `next()` gives an error, an empty optional when the stream ends, or a message. A close frame
// arrives as a Close message with its code. A FIN without a close frame is a clean end. A reset,
// or a text frame that is not UTF-8, is an error.
TEST(WebSocket, ReceivesTheServersCloseAndItsEnds) {
    struct Case {
        const char* label;
        Fault fault;
        std::optional<std::uint16_t> close_code;  // nothing: the stream just ends
        bool error;
    };
    const std::vector<Case> cases = {
        {"close 1011", {Fault::Kind::Close, 0, 1011, {}, {}, {}}, 1011, false},
        {"FIN without close", {Fault::Kind::Fin, 0, 0, {}, {}, {}}, std::nullopt, false},
        {"reset", {Fault::Kind::Rst, 0, 0, {}, {}, {}}, std::nullopt, true},
        {"invalid UTF-8 text", {Fault::Kind::Text, 0, 0, "\xff\xfe", {}, {}}, std::nullopt, true},
    };
    rt::Runtime runtime(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto server = standin({c.fault});
        auto run = [&]() -> rt::Task<void> {
            auto connection = co_await net::ws_connect(to(*server));
            if (!connection) {
                ADD_FAILURE() << connection.error().text;
                co_return;
            }
            auto message = co_await connection->receiver.next();
            // `!message` is true exactly when `next()` failed, which must match `c.error`.
            EXPECT_EQ(!message, c.error) << (message ? "" : message.error().text);
            if (!message) co_return;
            if (c.close_code) {
                EXPECT_TRUE(*message);
                if (!*message) co_return;
                EXPECT_EQ((*message)->kind, net::WsMessage::Kind::Close);
                EXPECT_EQ((*message)->close_code, *c.close_code);
            } else {
                EXPECT_FALSE(*message);
            }
        };
        testing_support::run_task(runtime, run());
    }
}

// A declined upgrade is Failed, with the HTTP status when the server answered. A TLS handshake
// against an untrusted CA is Failed and never records a connection. Header values with CR, LF or
// NUL, and targets with a space or non-ASCII bytes, are Refused before any socket opens. A stalled
// upgrade ends at kSocketLimit.
TEST(WebSocket, FailuresBeforeStreaming) {
    const auto identity = standin({}, true);  // only for its CA, which the others do not use
    struct Case {
        const char* label;
        std::vector<Fault> faults;
        bool tls;
        std::string auth;
        std::string query;
        net::WsError::Kind kind;
        std::optional<std::uint16_t> status;
        std::string text;  // empty: any
        bool reaches_server;
    };
    const std::vector<Case> cases = {
        {"401 from a fault",
         {{Fault::Kind::Refuse, 0, 401, {}, {}, {}}},
         false,
         "Bearer T",
         std::string(kQuery),
         net::WsError::Kind::Failed,
         401,
         "upgrade declined with status 401",
         true},
        {"429",
         {{Fault::Kind::Refuse, 0, 429, {}, {}, {}}},
         false,
         "Bearer T",
         std::string(kQuery),
         net::WsError::Kind::Failed,
         429,
         "",
         true},
        {"wrong token",
         {},
         false,
         "Bearer X",
         std::string(kQuery),
         net::WsError::Kind::Failed,
         401,
         "",
         true},
        {"query out of order",
         {},
         false,
         "Bearer T",
         "?language=en&model=nova-3",
         net::WsError::Kind::Failed,
         400,
         "",
         true},
        {"wrong CA",
         {},
         true,
         "Bearer T",
         std::string(kQuery),
         net::WsError::Kind::Failed,
         std::nullopt,
         "certificate verify failed",
         false},
        {"stalled upgrade",
         {{Fault::Kind::StallBeforeUpgrade, 0, 0, {}, {}, {}}},
         false,
         "Bearer T",
         std::string(kQuery),
         net::WsError::Kind::Failed,
         std::nullopt,
         "operation timed out",
         true},
        {"CR LF in a header value",
         {},
         false,
         "Bearer T\r\nX-Evil: 1",
         std::string(kQuery),
         net::WsError::Kind::Refused,
         std::nullopt,
         "invalid header value",
         false},
        {"NUL in a header value",
         {},
         false,
         std::string("Bearer T\0", 9),
         std::string(kQuery),
         net::WsError::Kind::Refused,
         std::nullopt,
         "invalid header value",
         false},
        {"space in the target",
         {},
         false,
         "Bearer T",
         "?model=nova 3",
         net::WsError::Kind::Refused,
         std::nullopt,
         "invalid target",
         false},
        {"non-ASCII target",
         {},
         false,
         "Bearer T",
         "?language=d\xc3\xa9",
         net::WsError::Kind::Refused,
         std::nullopt,
         "invalid target",
         false},
    };
    rt::Runtime runtime(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto server = standin(c.faults, c.tls);
        // A trust store that lacks the stand-in's CA: the other stand-in's.
        testing_support::ScopedEnv trust("SSL_CERT_FILE", identity->ca_file().c_str());
        net::WsConnectOptions options{
            server->url() + c.query, {{"Authorization", c.auth}}, kSocketLimit, nullptr};
        auto error = testing_support::run_task(runtime, connect_error(std::move(options)));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, c.kind);
        EXPECT_EQ(error->status, c.status);
        if (!c.text.empty()) {
            EXPECT_NE(error->text.find(c.text), std::string::npos) << error->text;
        }
        // The barrier: a good connection afterwards is the first or the second recorded.
        if (!c.tls) {
            // Clearing the faults makes the follow-up a plain success; `connect_error` then
            // returns nullopt, which EXPECT_FALSE checks.
            server->set_faults({});
            auto good = testing_support::run_task(runtime, connect_error(to(*server)));
            EXPECT_FALSE(good);
            EXPECT_EQ(server->connections().size(), c.reaches_server ? 2u : 1u);
        }
    }
}

TEST(WebSocket, SecureConnectionWithTheStandInsCa) {
    auto server = standin({}, true);
    testing_support::ScopedEnv trust("SSL_CERT_FILE", server->ca_file().c_str());
    rt::Runtime runtime(2);
    auto run = [&]() -> rt::Task<void> {
        auto connection = co_await net::ws_connect(to(*server));
        if (!connection) {
            ADD_FAILURE() << connection.error().text;
            co_return;
        }
        std::vector<std::uint8_t> chunk(640, 1);
        EXPECT_TRUE(co_await connection->sender.send_binary(chunk));
        EXPECT_TRUE(co_await connection->sender.close());
    };
    testing_support::run_task(runtime, run());
    ASSERT_TRUE(server->wait_until(
        [](const Connections& c) { return c.size() == 1 && c[0].client_close_code == 1000; },
        kWait));
    EXPECT_EQ(server->connections()[0].audio_bytes, 640u);
}

TEST(WebSocket, PlainConnectionsGoToLoopbackOnly) {
    rt::Runtime runtime(2);
    auto remote = std::make_shared<const net::Resolver>(
        [](const std::string&, const std::string&) -> net::ResolveResult {
            return net::Endpoints{{boost::asio::ip::make_address("192.0.2.1"), 80}};
        });
    auto error = testing_support::run_task(
        runtime, connect_error({"ws://remote.test/v1/listen", {}, kSocketLimit, remote}));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, net::WsError::Kind::Refused);
}

TEST(WebSocket, UnansweredCloseEndsAtTheLimit) {
    auto server = standin({{Fault::Kind::StallAtClose, 0, 0, {}, {}, {}}});
    rt::Runtime runtime(2);
    auto run = [&]() -> rt::Task<void> {
        // The limit bounds the close as well as the connect: long enough for a loaded machine.
        auto connection = co_await net::ws_connect(to(*server, "Bearer T", 1s));
        if (!connection) {
            ADD_FAILURE() << connection.error().text;
            co_return;
        }
        EXPECT_TRUE(co_await connection->sender.send_text(R"({"type":"CloseStream"})"));
        auto closed = co_await connection->sender.close();
        EXPECT_FALSE(closed);
        if (!closed) {
            EXPECT_EQ(closed.error().text, "operation timed out");
        }
    };
    testing_support::run_task(runtime, run());
}

// One timer guards every send: it fires during the healthy stream, finds nothing due and
// rests or waits for the pending send; a send stalled later is still cut at its own limit.
TEST(WebSocket, SendStalledAfterAStreamOfSendsEndsAtTheLimit) {
    auto server = standin({{Fault::Kind::StallAtClose, 0, 0, {}, {}, {}}});
    rt::Runtime runtime(2);
    auto run = [&]() -> rt::Task<void> {
        auto connection = co_await net::ws_connect(to(*server, "Bearer T", kSocketLimit));
        if (!connection) {
            ADD_FAILURE() << connection.error().text;
            co_return;
        }
        const std::vector<std::uint8_t> frame(640, 0);
        // For 600 ms (twice kSocketLimit), small frames go every 5 ms, so the shared timer fires
        // at least once while every send is healthy.
        const auto healthy_until = rt::Clock::now() + 2 * kSocketLimit;
        while (rt::Clock::now() < healthy_until) {
            if (!co_await connection->sender.send_binary(frame)) {
                ADD_FAILURE() << "a send to a reading peer failed";
                co_return;
            }
            co_await rt::sleep_for(5ms);
        }
        // The stand-in stops reading: sends pile up in the socket buffers until one stalls.
        EXPECT_TRUE(co_await connection->sender.send_text(R"({"type":"CloseStream"})"));
        const std::vector<std::uint8_t> large(64 * 1024, 0);
        // Up to 10,000 frames of 65,536 bytes, which is 640 MiB, may be written before the test
        // gives up on the stall.
        for (int sent = 0; sent < 10'000; ++sent) {
            auto result = co_await connection->sender.send_binary(large);
            if (!result) {
                EXPECT_EQ(result.error().text, "operation timed out");
                co_return;
            }
        }
        ADD_FAILURE() << "640 MB went to a peer that stopped reading";
    };
    testing_support::run_task(runtime, run());
}

TEST(WebSocket, AbortWhileConnectingEndsTheTask) {
    // The stall before the upgrade, with a 60 s limit, leaves the abort as the only thing that can
    // end this connect.
    auto server = standin({{Fault::Kind::StallBeforeUpgrade, 0, 0, {}, {}, {}}});
    rt::Runtime runtime(2);
    std::promise<void> finished;
    // Capture-free, with everything passed as parameters: arguments are kept in the coroutine
    // frame, while this lambda object is a temporary. `finished` is taken by reference because the
    // test waits on it before returning.
    auto task = [](std::string url, std::promise<void>& finished) -> rt::Task<void> {
        // Its destructor runs when the coroutine frame is destroyed, so `finished` becomes ready
        // when the abort tears the task down.
        struct Signal {
            std::promise<void>& done;
            ~Signal() { done.set_value(); }
        } signal{finished};
        net::WsConnectOptions options{
            url, {{"Authorization", "Bearer T"}}, std::chrono::milliseconds(60'000), nullptr};
        auto connected = co_await net::ws_connect(std::move(options));
        (void)connected;
        ADD_FAILURE() << "the connect returned instead of ending with the abort";
    };
    auto handle =
        rt::spawn_abortable(runtime.handle(), task(server->url() + std::string(kQuery), finished));
    ASSERT_TRUE(server->wait_until([](const Connections& c) { return c.size() == 1; }, kWait));
    handle.abort();
    EXPECT_EQ(finished.get_future().wait_for(kWait), std::future_status::ready);
}

}  // namespace
