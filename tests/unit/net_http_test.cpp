// The HTTP client against scripted loopback servers: whole and streamed bodies, their bounds, the
// total limit, cut connections, TLS verification and aborting.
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

// Builds a client whose Options hold only the total limit. EXPECT_TRUE records a failed build as a
// test failure but does not stop the test, so callers rely on the build succeeding.
std::shared_ptr<net::HttpClient> client_with_limit(std::optional<std::chrono::milliseconds> limit) {
    auto built = net::HttpClient::build(net::HttpClient::Options{limit});
    EXPECT_TRUE(built.has_value());
    return *built;
}

// Each call makes its own two-thread runtime and runs the send task on it to completion. The
// runtime lives only for this call, so no state carries over between fetches.
util::Expected<net::HttpResponse, net::HttpError> fetch(net::HttpClient& client,
                                                        net::HttpRequest request) {
    rt::Runtime runtime(2);
    return testing_support::run_task(runtime, client.send(std::move(request)));
}

// A GET with no headers and an empty body, which is all most cases here need.
net::HttpRequest get(std::string url) {
    return net::HttpRequest{"GET", std::move(url), {}, {}};
}

// Each unusable request must come back as an error of kind Builder whose text starts with "builder
// error", not as a request or body error.
TEST(HttpClient, UnusableRequestsFailAsBuilderErrors) {
    struct Case {
        const char* label;
        net::HttpRequest request;
    };
    // The last case puts CR LF inside a header value, which would end that header line and start
    // another on the wire, so it must be refused.
    const std::vector<Case> cases = {
        {"empty URL", get("")},
        {"relative URL", get("/api/v1/me")},
        {"unsupported scheme", get("ftp://127.0.0.1/file")},
        {"no host", get("http:///path")},
        {"not a URL", get("http://exa mple.com/")},
        {"header value with a line break",
         net::HttpRequest{"GET", "http://127.0.0.1:9/", {{"Authorization", "a\r\nX-Evil: 1"}}, {}}},
    };
    // The default client is used because none of these cases should get far enough to need a time
    // limit.
    auto client = net::HttpClient::default_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // fetch takes the request by value, so each iteration copies c.request and the const table
        // is left untouched.
        auto result = fetch(*client, c.request);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, net::HttpError::Kind::Builder);
        EXPECT_TRUE(result.error().text.starts_with("builder error")) << result.error().text;
    }
}

// A body framed by Content-Length, by chunked encoding or by the connection closing must come back
// whole. A 503 or a 302 is still a reply and not an error.
TEST(HttpClient, ReadsWholeReplies) {
    struct Case {
        const char* label;
        std::vector<Step> script;
        std::uint16_t status;
        std::string body;
    };
    // In the chunked case the sizes are hex: 5 gives "hello", 6 gives " world" and 0 ends the
    // body, so the joined body is "hello world". The close case sends no length, so only the close
    // ends its body. The 302 keeps its status and empty body rather than going to Location.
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
    // Two seconds is far above loopback latency, so no case here should reach the limit.
    auto client = client_with_limit(2s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets a fresh server, and its script steps run in order on the connection.
        LoopbackServer server(c.script);
        auto result = fetch(*client, get(server.url("/x")));
        ASSERT_TRUE(result.has_value()) << result.error().text;
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->body, c.body);
    }
}

// Where a failure happens decides its kind. Before the status line it is a Request error whose
// text names the URL. Inside the body it is a Body error with one fixed text.
TEST(HttpClient, FailuresMapToTheirKindsAndTexts) {
    struct Case {
        const char* label;
        std::vector<Step> script;
        net::HttpError::Kind kind;
        std::string text_or_prefix;  // a trailing '*' marks a prefix
    };
    // The head promises 100 bytes but the cases send only 10, so the body can only end by a stall
    // or a cut.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    // Only the stall before the status has an exact text ("operation timed out"). A cut before the
    // status may carry any cause, so that case checks only a prefix.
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
    // With 300 ms as the total limit, each stall turns into a timeout quickly.
    auto client = client_with_limit(kTestLimit);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LoopbackServer server(c.script);
        const std::string url = server.url("/x");
        auto result = fetch(*client, get(url));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.kind);
        std::string expected = c.text_or_prefix;
        // "{url}" is five characters long. It is replaced by this server's URL because the port
        // changes with each server.
        if (auto at = expected.find("{url}"); at != std::string::npos) {
            expected.replace(at, 5, url);
        }
        // For a prefix the text must also be strictly longer, so some cause has to follow "): ".
        if (expected.ends_with('*')) {
            expected.pop_back();
            EXPECT_TRUE(result.error().text.starts_with(expected)) << result.error().text;
            EXPECT_GT(result.error().text.size(), expected.size());
        } else {
            EXPECT_EQ(result.error().text, expected);
        }
    }
}

// The server is destroyed at the end of the inner block, before the request is made, so the URL
// points at a port that nothing in the test is serving.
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

// Checks the raw request bytes the server recorded, not just the reply.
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
    // The request target keeps the path and query exactly as given, and Host carries the port.
    EXPECT_TRUE(raw.starts_with("POST /api/v1/sessions?limit=5 HTTP/1.1\r\n")) << raw;
    EXPECT_NE(raw.find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
              std::string::npos);
    // Header positions are compared, so the headers must go out in the order of the request's
    // vector.
    const auto auth = raw.find("Authorization: Bearer tok\r\n");
    const auto accept = raw.find("Accept: application/json\r\n");
    const auto type = raw.find("Content-Type: application/json\r\n");
    ASSERT_NE(auth, std::string::npos);
    EXPECT_LT(auth, accept);
    EXPECT_LT(accept, type);
    // 7 is the byte count of {"a":1}, the body given above.
    EXPECT_NE(raw.find("Content-Length: 7\r\n"), std::string::npos);
    EXPECT_TRUE(raw.ends_with("\r\n\r\n{\"a\":1}"));
}

// Reads pieces until `wanted` has been gathered (a piece may arrive split).
rt::Task<std::string> gather(net::BodyStream& body, std::size_t wanted) {
    // A short read does not hang. If next fails or the body ends first, the gathered text gets
    // "<end or error>" appended so EXPECT_EQ shows what happened.
    std::string text;
    while (text.size() < wanted) {
        auto piece = co_await body.next();
        // An empty Expected means an error. An Expected holding an empty optional means the body
        // has ended.
        if (!piece || !*piece) co_return text + "<end or error>";
        text += **piece;
    }
    co_return text;
}

// Pieces must reach the reader while the response is still open, not after the whole body has
// arrived.
TEST(HttpClient, StreamedBodyYieldsPiecesAsTheyArrive) {
    // wait_for_release holds the script until server.release() is called. Because of that,
    // "second" cannot be sent before "first" has been read.
    LoopbackServer server({send_bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                                      "Content-Type: text/event-stream\r\n\r\n5\r\nfirst\r\n"),
                           testing_support::wait_for_release(),
                           send_bytes("6\r\nsecond\r\n0\r\n\r\n")});
    auto client = client_with_limit(5s);
    rt::Runtime runtime(2);
    auto opened = testing_support::run_task(runtime, client->send_streamed(get(server.url("/s"))));
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    // The body is a reference into opened, so it stays valid only as long as opened does.
    auto& body = **opened;
    EXPECT_EQ(body.status(), 200);
    ASSERT_FALSE(body.headers().empty());

    // The server sends the rest only after the first piece was read here.
    EXPECT_EQ(testing_support::run_task(runtime, gather(body, 5)), "first");
    server.release();
    EXPECT_EQ(testing_support::run_task(runtime, gather(body, 6)), "second");
    // After the terminating "0\r\n\r\n", next succeeds with an empty optional, which is the end of
    // the body.
    auto end = testing_support::run_task(runtime, body.next());
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
}

// The total limit also bounds reads made after send_streamed has returned. Once "first" is read,
// the stalled server makes the next read fail as a Body error when 300 ms pass.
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

// A chunked body's head, and one 16 KiB chunk of it.
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
// Hex 4000 is 16384, which is 16 * 1024, so the size line matches the x bytes. The trailing CR LF
// closes the chunk, so repeating this string makes an endless valid chunked body.
const std::string kOneChunk = "4000\r\n" + std::string(16 * 1024, 'x') + "\r\n";

// Exactly kCollectedBodyLimit bytes are accepted and one more is refused as TooLarge, whatever the
// framing or status. The expected text reads this limit as 4 MiB.
TEST(HttpClient, CollectedBodiesAreBoundedAtTheirLimit) {
    constexpr std::size_t kLimit = net::kCollectedBodyLimit;
    const std::string at_limit(kLimit, 'a');
    const std::string past_limit(kLimit + 1, 'a');
    struct Case {
        const char* label;
        std::vector<Step> script;
        bool ok;  // else: refused as too large
    };
    // The 500 case shows that error replies are bounded too. The endless cases, including one
    // whose declared length is never reached, must be cut off by the size bound.
    const std::vector<Case> cases = {
        {"the limit, with Content-Length", {send_bytes(http_reply(200, at_limit))}, true},
        {"the limit, ended by close",
         {send_bytes("HTTP/1.1 200 OK\r\n\r\n" + at_limit), close_connection()},
         true},
        {"one byte past, with Content-Length", {send_bytes(http_reply(200, past_limit))}, false},
        {"one byte past, ended by close",
         {send_bytes("HTTP/1.1 200 OK\r\n\r\n" + past_limit), close_connection()},
         false},
        {"an error status's body", {send_bytes(http_reply(500, past_limit))}, false},
        {"endless, chunked",
         {send_bytes(kChunkedHead), testing_support::repeat_bytes(kOneChunk)},
         false},
        {"endless, until close",
         {send_bytes("HTTP/1.1 200 OK\r\n\r\n"),
          testing_support::repeat_bytes(std::string(64 * 1024, 'x'))},
         false},
        {"endless, under a length never reached",
         {send_bytes("HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n"),
          testing_support::repeat_bytes(std::string(64 * 1024, 'x'))},
         false},
    };
    // The 20 s limit is long enough that a refusal here comes from the size bound, not from the
    // clock.
    auto client = client_with_limit(20s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LoopbackServer server(c.script);
        auto result = fetch(*client, get(server.url("/x")));
        if (c.ok) {
            ASSERT_TRUE(result.has_value()) << result.error().text;
            // An accepted body must be exactly kLimit bytes long, neither cut short nor padded.
            EXPECT_EQ(result->body.size(), kLimit);
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, net::HttpError::Kind::TooLarge);
        EXPECT_EQ(result.error().text, "request or response body error: body larger than 4 MiB");
    }
}

// A body of the given pieces, then its end.
class PiecesBody final : public net::BodyStream {
  public:
    explicit PiecesBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
    std::uint16_t status() const override { return 200; }
    const net::Headers& headers() const override { return headers_; }
    // Hands out the pieces in order, then an empty optional on every later call, and never an
    // error. next_ counts only the pieces handed out.
    rt::Task<util::Expected<std::optional<std::string>, net::HttpError>> next() override {
        if (next_ == pieces_.size()) co_return std::optional<std::string>{};
        co_return std::optional<std::string>(pieces_[next_++]);
    }
    // Counts pieces handed out, including empty ones, so the test can see exactly where read_all
    // stopped pulling.
    std::size_t taken() const { return next_; }

  private:
    std::vector<std::string> pieces_;
    net::Headers headers_;
    std::size_t next_ = 0;
};

// read_all must stop at the piece that pushes the running total past the limit. For example, with
// limit 5, "abc" then "def" gives 6 > 5 after two pieces, so "never" is not taken. "abc", "de", ""
// totals exactly 5 and succeeds after three pieces, since the end call takes none.
TEST(HttpClient, ReadAllStopsAtThePieceThatPassesTheBound) {
    struct Case {
        const char* label;
        std::vector<std::string> pieces;
        std::size_t limit;
        std::size_t taken;  // pieces handed out
        bool ok;
    };
    const std::vector<Case> cases = {
        {"pieces up to the bound", {"abc", "de", ""}, 5, 3, true},
        {"a piece one byte past", {"abc", "def", "never"}, 5, 2, false},
        {"a first piece past the bound", {"abcdef"}, 5, 1, false},
        {"nothing allowed, nothing sent", {}, 0, 0, true},
        {"nothing allowed, one byte sent", {"a"}, 0, 1, false},
    };
    // One thread is enough because PiecesBody never waits.
    rt::Runtime runtime(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PiecesBody body(c.pieces);
        // read_all gets the body by reference, so taken() still reflects its calls afterwards.
        auto text = testing_support::run_task(runtime, net::read_all(body, c.limit));
        EXPECT_EQ(body.taken(), c.taken);
        if (c.ok) {
            ASSERT_TRUE(text.has_value()) << text.error().text;
            EXPECT_LE(text->size(), c.limit);
            continue;
        }
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error().kind, net::HttpError::Kind::TooLarge);
        // The error text for this bound gives the limit in bytes, e.g. "body larger than 5 bytes".
        EXPECT_EQ(text.error().text, "request or response body error: body larger than " +
                                         std::to_string(c.limit) + " bytes");
    }
}

// Reads and drops pieces until the body fails or ends, or `patience` passes.
rt::Task<util::Expected<std::size_t, net::HttpError>> drain(net::BodyStream& body,
                                                            std::chrono::milliseconds patience) {
    // The deadline is checked only before each read, so a single next call may block past it. The
    // function returns the byte count on end or timeout, and the error if a read fails.
    const auto give_up = std::chrono::steady_clock::now() + patience;
    std::size_t read = 0;
    while (std::chrono::steady_clock::now() < give_up) {
        auto piece = co_await body.next();
        if (!piece) co_return util::unexpected(std::move(piece).error());
        // An empty optional is the body's end, which stops the loop as a success.
        if (!*piece) break;
        read += (*piece)->size();
    }
    co_return read;
}

// The server never pauses, so only the total limit can end the read. The 20 s patience is far
// longer than kTestLimit, so a success from drain means the limit did not stop the body.
TEST(HttpClient, TotalLimitHoldsForABodyThatNeverPauses) {
    for (const bool chunked : {true, false}) {
        SCOPED_TRACE(chunked ? "chunked" : "until close");
        LoopbackServer server(
            {send_bytes(chunked ? kChunkedHead : "HTTP/1.1 200 OK\r\n\r\n"),
             testing_support::repeat_bytes(chunked ? kOneChunk : std::string(64 * 1024, 'x'))});
        auto client = client_with_limit(kTestLimit);
        rt::Runtime runtime(2);
        auto opened =
            testing_support::run_task(runtime, client->send_streamed(get(server.url("/s"))));
        ASSERT_TRUE(opened.has_value()) << opened.error().text;
        auto drained = testing_support::run_task(runtime, drain(**opened, 20s));
        // The message, including *drained, is only evaluated when the assertion fails, and that is
        // exactly when drained holds a value.
        ASSERT_FALSE(drained.has_value()) << "still reading after " << *drained << " bytes";
        EXPECT_EQ(drained.error().kind, net::HttpError::Kind::Body);
        EXPECT_EQ(drained.error().text, "request or response body error");
    }
}

// "1;x=" opens a chunk-size line with an extension, then endless 'a' bytes follow with no CR LF.
// The read must end as a Body error rather than succeed.
TEST(HttpClient, AChunkSizeLineThatNeverEndsIsABodyError) {
    LoopbackServer server({send_bytes(kChunkedHead + "1;x="),
                           testing_support::repeat_bytes(std::string(64 * 1024, 'a'))});
    auto client = client_with_limit(20s);
    auto result = fetch(*client, get(server.url("/x")));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, net::HttpError::Kind::Body);
    EXPECT_EQ(result.error().text, "request or response body error");
}

// Shared between the test thread and the spawned task. The promises let the test wait with
// timeouts instead of blocking forever.
struct AbortProbe {
    std::promise<void> reading;   // set just before the read that never completes
    std::promise<void> finished;  // set when the task's frame goes away
    // True only if the second next call ever completed.
    std::atomic<bool> returned{false};
};

// Sets the promise when destroyed: the task's frame is gone, whichever way it ended.
struct SetOnExit {
    // A reference, so the promise it names must outlive this object.
    std::promise<void>& promise;
    // Runs when the coroutine frame is destroyed, whether the task finished or was aborted.
    ~SetOnExit() { promise.set_value(); }
};

// Reads the first piece ("ab"), signals, then waits on a second piece. The server stalls with 8 of
// the 10 promised bytes unsent, so that piece never comes.
rt::Task<void> read_until_aborted(std::shared_ptr<net::HttpClient> client, std::string url,
                                  AbortProbe& probe) {
    // Declared first, so it lives until the frame itself goes away.
    SetOnExit on_exit{probe.finished};
    auto opened = co_await client->send_streamed(get(url));
    // If opening fails, reading is never set, and the test's five-second wait then fails.
    if (!opened) co_return;
    (void)co_await (*opened)->next();
    // Set after the first read returns, so the test aborts only while the second read is pending.
    probe.reading.set_value();
    (void)co_await (*opened)->next();
    probe.returned = true;
}

// The default client has no total limit, so the abort is the only thing that can end the pending
// read.
TEST(HttpClient, AbortingTheAwaitingTaskStopsTheRequest) {
    LoopbackServer server({send_bytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"), stall()});
    auto client = net::HttpClient::default_client();  // no limit: only the abort ends it
    rt::Runtime runtime(2);
    AbortProbe probe;
    auto reading = probe.reading.get_future();
    auto finished = probe.finished.get_future();
    auto handle =
        rt::spawn_abortable(runtime.handle(), read_until_aborted(client, server.url("/s"), probe));
    // Waits until the task has reached the read that never completes.
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    // After the abort, finished shows the frame was destroyed, and returned staying false shows
    // the second read never completed.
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
    // The unknown-CA case serves other's certificate while trusting pki's CA. The last case trusts
    // the right CA, but the address is missing from the certificate.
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
        // The CA file is rewritten for each case. SSL_CERT_FILE then points the trust store at it
        // for this iteration's scope.
        std::ofstream(ca_path) << c.trusted_ca;
        testing_support::ScopedEnv trust("SSL_CERT_FILE", ca_path.c_str());
        // The server presents the case's certificate over TLS and replies "secure" once a
        // handshake succeeds.
        LoopbackServer server({send_bytes(http_reply(200, "secure"))}, c.served.server);
        const std::string url =
            "https://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/t";
        // The client is built inside the loop, after SSL_CERT_FILE is set, so each case's client
        // is created with that case's trust file in place.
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
            // A refusal must be reported as failed certificate verification, not as some other
            // connection error.
            EXPECT_NE(result.error().text.find("certificate verify failed"), std::string::npos)
                << result.error().text;
        }
    }
}

}  // namespace
