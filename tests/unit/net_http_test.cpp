// The HTTP client against scripted loopback servers: whole and streamed bodies, the total limit,
// cut connections, TLS verification and aborting.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "loopback_server.hpp"
#include "net/http.hpp"
#include "rt/abortable.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::close_connection;
using testing_support::http_reply;
using testing_support::LoopbackServer;
using testing_support::send_bytes;
using testing_support::stall;
using testing_support::Step;

// Scaled down from the service's 20 s: long enough for loopback, short enough for a test.
constexpr auto kTestLimit = 300ms;

std::shared_ptr<net::HttpClient> client_with_limit(std::optional<std::chrono::milliseconds> limit) {
    auto built = net::HttpClient::build(net::HttpClient::Options{limit});
    EXPECT_TRUE(built.has_value());
    return *built;
}

util::Expected<net::HttpResponse, net::HttpError> fetch(net::HttpClient& client,
                                                        net::HttpRequest request) {
    rt::Runtime runtime(2);
    return testing_support::run_task(runtime, client.send(std::move(request)));
}

net::HttpRequest get(std::string url) {
    return net::HttpRequest{"GET", std::move(url), {}, {}};
}

TEST(HttpClient, UnusableRequestsFailAsBuilderErrors) {
    struct Case {
        const char* label;
        net::HttpRequest request;
    };
    const std::vector<Case> cases = {
        {"empty URL", get("")},
        {"relative URL", get("/api/v1/me")},
        {"unsupported scheme", get("ftp://127.0.0.1/file")},
        {"no host", get("http:///path")},
        {"not a URL", get("http://exa mple.com/")},
        {"header value with a line break",
         net::HttpRequest{"GET", "http://127.0.0.1:9/", {{"Authorization", "a\r\nX-Evil: 1"}}, {}}},
    };
    auto client = net::HttpClient::default_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto result = fetch(*client, c.request);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, net::HttpError::Kind::Builder);
        EXPECT_TRUE(result.error().text.starts_with("builder error")) << result.error().text;
    }
}

TEST(HttpClient, ReadsWholeReplies) {
    struct Case {
        const char* label;
        std::vector<Step> script;
        std::uint16_t status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"content length", {send_bytes(http_reply(200, R"({"a":1})"))}, 200, R"({"a":1})"},
        {"chunked",
         {send_bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")},
         200,
         "hello world"},
        {"body ended by close",
         {send_bytes("HTTP/1.1 200 OK\r\n\r\nuntil close"), close_connection()},
         200,
         "until close"},
        {"error status is a reply",
         {send_bytes(http_reply(503, "busy", "text/plain"))},
         503,
         "busy"},
        {"redirect not followed",
         {send_bytes(
             "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/\r\nContent-Length: 0\r\n\r\n")},
         302,
         ""},
    };
    auto client = client_with_limit(2s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LoopbackServer server(c.script);
        auto result = fetch(*client, get(server.url("/x")));
        ASSERT_TRUE(result.has_value()) << result.error().text;
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->body, c.body);
    }
}

TEST(HttpClient, FailuresMapToTheirKindsAndTexts) {
    struct Case {
        const char* label;
        std::vector<Step> script;
        net::HttpError::Kind kind;
        std::string text_or_prefix;  // a trailing '*' marks a prefix
    };
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    const std::vector<Case> cases = {
        {"stall before the status",
         {stall()},
         net::HttpError::Kind::Request,
         "error sending request for url ({url}): operation timed out"},
        {"cut before the status",
         {close_connection()},
         net::HttpError::Kind::Request,
         "error sending request for url ({url}): *"},
        {"stall inside the body",
         {send_bytes(head + "0123456789"), stall()},
         net::HttpError::Kind::Body,
         "request or response body error"},
        {"cut inside the body",
         {send_bytes(head + "0123456789"), close_connection()},
         net::HttpError::Kind::Body,
         "request or response body error"},
        {"cut inside a chunk",
         {send_bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n01234"),
          close_connection()},
         net::HttpError::Kind::Body,
         "request or response body error"},
    };
    auto client = client_with_limit(kTestLimit);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LoopbackServer server(c.script);
        const std::string url = server.url("/x");
        auto result = fetch(*client, get(url));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.kind);
        std::string expected = c.text_or_prefix;
        if (auto at = expected.find("{url}"); at != std::string::npos) {
            expected.replace(at, 5, url);
        }
        if (expected.ends_with('*')) {
            expected.pop_back();
            EXPECT_TRUE(result.error().text.starts_with(expected)) << result.error().text;
            EXPECT_GT(result.error().text.size(), expected.size());
        } else {
            EXPECT_EQ(result.error().text, expected);
        }
    }
}

TEST(HttpClient, RefusedConnectionIsARequestError) {
    std::string url;
    {
        LoopbackServer closed({});
        url = closed.url("/gone");
    }
    auto client = client_with_limit(kTestLimit);
    auto result = fetch(*client, get(url));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, net::HttpError::Kind::Request);
    EXPECT_TRUE(result.error().text.starts_with("error sending request for url (" + url + "): "))
        << result.error().text;
}

TEST(HttpClient, SendsMethodTargetHeadersInOrderAndBody) {
    LoopbackServer server({send_bytes(http_reply(200, "{}"))});
    auto client = net::HttpClient::default_client();
    net::HttpRequest request{"POST",
                             server.url("/api/v1/sessions?limit=5"),
                             {{"Authorization", "Bearer tok"},
                              {"Accept", "application/json"},
                              {"Content-Type", "application/json"}},
                             R"({"a":1})"};
    auto result = fetch(*client, request);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string raw = server.requests()[0];
    EXPECT_TRUE(raw.starts_with("POST /api/v1/sessions?limit=5 HTTP/1.1\r\n")) << raw;
    EXPECT_NE(raw.find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
              std::string::npos);
    const auto auth = raw.find("Authorization: Bearer tok\r\n");
    const auto accept = raw.find("Accept: application/json\r\n");
    const auto type = raw.find("Content-Type: application/json\r\n");
    ASSERT_NE(auth, std::string::npos);
    EXPECT_LT(auth, accept);
    EXPECT_LT(accept, type);
    EXPECT_NE(raw.find("Content-Length: 7\r\n"), std::string::npos);
    EXPECT_TRUE(raw.ends_with("\r\n\r\n{\"a\":1}"));
}

// Reads pieces until `wanted` has been gathered (a piece may arrive split).
rt::Task<std::string> gather(net::BodyStream& body, std::size_t wanted) {
    std::string text;
    while (text.size() < wanted) {
        auto piece = co_await body.next();
        if (!piece || !*piece) co_return text + "<end or error>";
        text += **piece;
    }
    co_return text;
}

TEST(HttpClient, StreamedBodyYieldsPiecesAsTheyArrive) {
    LoopbackServer server({send_bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                                      "Content-Type: text/event-stream\r\n\r\n5\r\nfirst\r\n"),
                           testing_support::wait_for_release(),
                           send_bytes("6\r\nsecond\r\n0\r\n\r\n")});
    auto client = client_with_limit(5s);
    rt::Runtime runtime(2);
    auto opened = testing_support::run_task(runtime, client->send_streamed(get(server.url("/s"))));
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    auto& body = **opened;
    EXPECT_EQ(body.status(), 200);
    ASSERT_FALSE(body.headers().empty());

    // The server sends the rest only after the first piece was read here.
    EXPECT_EQ(testing_support::run_task(runtime, gather(body, 5)), "first");
    server.release();
    EXPECT_EQ(testing_support::run_task(runtime, gather(body, 6)), "second");
    auto end = testing_support::run_task(runtime, body.next());
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
}

TEST(HttpClient, TotalLimitBoundsStreamedBodyReads) {
    LoopbackServer server({send_bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "5\r\nfirst\r\n"),
                           stall()});
    auto client = client_with_limit(kTestLimit);
    rt::Runtime runtime(2);
    auto opened = testing_support::run_task(runtime, client->send_streamed(get(server.url("/s"))));
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    EXPECT_EQ(testing_support::run_task(runtime, gather(**opened, 5)), "first");
    auto next = testing_support::run_task(runtime, (*opened)->next());
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().kind, net::HttpError::Kind::Body);
    EXPECT_EQ(next.error().text, "request or response body error");
}

struct AbortProbe {
    std::promise<void> reading;   // set just before the read that never completes
    std::promise<void> finished;  // set when the task's frame goes away
    std::atomic<bool> returned{false};
};

// Sets the promise when destroyed: the task's frame is gone, whichever way it ended.
struct SetOnExit {
    std::promise<void>& promise;
    ~SetOnExit() { promise.set_value(); }
};

rt::Task<void> read_until_aborted(std::shared_ptr<net::HttpClient> client, std::string url,
                                  AbortProbe& probe) {
    SetOnExit on_exit{probe.finished};
    auto opened = co_await client->send_streamed(get(url));
    if (!opened) co_return;
    (void)co_await (*opened)->next();
    probe.reading.set_value();
    (void)co_await (*opened)->next();
    probe.returned = true;
}

TEST(HttpClient, AbortingTheAwaitingTaskStopsTheRequest) {
    LoopbackServer server({send_bytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"), stall()});
    auto client = net::HttpClient::default_client();  // no limit: only the abort ends it
    rt::Runtime runtime(2);
    AbortProbe probe;
    auto reading = probe.reading.get_future();
    auto finished = probe.finished.get_future();
    auto handle =
        rt::spawn_abortable(runtime.handle(), read_until_aborted(client, server.url("/s"), probe));
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    handle.abort();
    ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(probe.returned);
}

TEST(HttpClient, VerifiesCertificatesAgainstTheTrustStore) {
    const auto pki = testing_support::make_test_pki({"localhost"}, {"127.0.0.1"});
    const auto localhost_only = testing_support::make_test_pki({"localhost"}, {});
    const auto other = testing_support::make_test_pki({}, {"127.0.0.1"});
    struct Case {
        const char* label;
        const testing_support::TestPki& served;
        const std::string& trusted_ca;
        const char* host;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"trusted CA, address in the certificate", pki, pki.ca_pem, "127.0.0.1", true},
        {"trusted CA, name in the certificate (SNI)", pki, pki.ca_pem, "localhost", true},
        {"unknown CA", other, pki.ca_pem, "127.0.0.1", false},
        {"address not in the certificate", localhost_only, localhost_only.ca_pem, "127.0.0.1",
         false},
    };
    testing_support::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto ca_path = dir.path() / "ca.pem";
        std::ofstream(ca_path) << c.trusted_ca;
        testing_support::ScopedEnv trust("SSL_CERT_FILE", ca_path.c_str());
        LoopbackServer server({send_bytes(http_reply(200, "secure"))}, c.served.server);
        const std::string url =
            "https://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/t";
        auto client = client_with_limit(5s);
        auto result = fetch(*client, get(url));
        if (c.ok) {
            ASSERT_TRUE(result.has_value()) << result.error().text;
            EXPECT_EQ(result->body, "secure");
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, net::HttpError::Kind::Request);
            EXPECT_TRUE(
                result.error().text.starts_with("error sending request for url (" + url + "): "));
            EXPECT_NE(result.error().text.find("certificate verify failed"), std::string::npos)
                << result.error().text;
        }
    }
}

}  // namespace
