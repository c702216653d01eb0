// The service client: base URLs, the reply mapping, error texts, request shape, the device name.
#include <gtest/gtest.h>

#include <fstream>

#include "build_options.hpp"
#include "loopback_server.hpp"
#include "platform/device.hpp"
#include "service/client.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using service::RawReply;
using service::ServiceError;

// Wraps a fresh HttpClient with the given time limit (5 s by default). The base URL and token each
// live in their own shared guarded slot, so set_base_url and tests can change them later. A failed
// build is reported before the dereference.
service::ServiceClient make_client(std::string base, std::optional<std::string> token,
                                   std::optional<std::chrono::milliseconds> limit = 5s) {
    auto http = net::HttpClient::build(net::HttpClient::Options{limit});
    EXPECT_TRUE(http.has_value());
    return service::ServiceClient{
        *http, std::make_shared<util::SharedGuarded<std::string>>(std::move(base)),
        std::make_shared<util::SharedGuarded<std::optional<std::string>>>(std::move(token))};
}

// Both functions trim white space (including non-breaking and ideographic spaces and newlines) and
// trailing slashes. If the text is empty or blank, service_base_url falls back to
// build::kServiceEndpoint while normalize_base_url returns "". Text made only of slashes trims to
// "" in both, without the fallback.
TEST(ServiceBaseUrl, TrimsAndDefaults) {
    struct Case {
        const char* label;
        std::string configured;
        std::string base;
        std::string normalized;  // normalize_base_url of the same text
    };
    const std::string fallback(build::kServiceEndpoint);
    const std::vector<Case> cases = {
        {"bare origin", "https://svc.example", "https://svc.example", "https://svc.example"},
        {"blanks and two trailing slashes", "  https://svc.example//  ", "https://svc.example",
         "https://svc.example"},
        {"a path is kept", "https://svc.example/base/", "https://svc.example/base",
         "https://svc.example/base"},
        {"Unicode white space", "\u00a0https://svc.example/\u3000\n", "https://svc.example",
         "https://svc.example"},
        {"empty", "", fallback, ""},
        {"only blanks", " \t\r\n", fallback, ""},
        {"only slashes", "///", "", ""},
        {"slashes inside blanks", "  /  ", "", ""},
    };
    // Each configured text is checked against both functions, so they cannot drift apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(service::service_base_url(c.configured), c.base);
        EXPECT_EQ(service::normalize_base_url(c.configured), c.normalized);
    }
}

// The new base goes through the same trimming as normalize_base_url before it is stored.
TEST(ServiceBaseUrl, SetBaseUrlNormalizes) {
    auto client = make_client("https://old.example", std::nullopt);
    service::set_base_url(client, " https://new.example/x// ");
    EXPECT_EQ(client.base_url->get(), "https://new.example/x");
}

// Each variant adds its own prefix. An Api error shows only its message; its code never appears in
// the text.
TEST(ServiceError, DisplayTexts) {
    struct Case {
        ServiceError error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{ServiceError::NotSignedIn{}}, "not signed in"},
        {{ServiceError::Unauthorized{"bad password"}}, "sign-in failed: bad password"},
        {{ServiceError::Api{"limit", "Out of minutes."}}, "Out of minutes."},
        {{ServiceError::Server{502, "bad gateway"}}, "server error 502: bad gateway"},
        {{ServiceError::Network{"builder error: x"}}, "cannot reach the service: builder error: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.display(), c.text);
    }
}

// Ok means read_reply succeeded. kind_of sends every variant other than Unauthorized and Api to
// Server, which covers all kinds read_reply produces in the table.
enum class ErrorKind { Ok, Unauthorized, Api, Server };

ErrorKind kind_of(const ServiceError& error) {
    if (error.is<ServiceError::Unauthorized>()) return ErrorKind::Unauthorized;
    if (error.is<ServiceError::Api>()) return ErrorKind::Api;
    return ErrorKind::Server;
}

// A Content-Type header is added only when one is given, so the default replies carry none.
RawReply reply(std::uint16_t status, std::string body, std::string content_type = "") {
    net::Headers headers;
    if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
    return RawReply{status, headers, std::move(body)};
}

// The body is an HttpError::body() failure, modelling a reply whose body could not be read at all.
RawReply unreadable(std::uint16_t status) {
    return RawReply{status, {}, util::unexpected(net::HttpError::body())};
}

// Keeps only the error from read_reply<T>; a successful read gives nullopt.
template <class T>
std::optional<ServiceError> error_of(const RawReply& raw) {
    auto read = service::read_reply<T>(raw);
    if (read) return std::nullopt;
    return read.error();
}

// A 401 is always Unauthorized, using the JSON message or else the raw body. Other non-2xx replies
// with a string code are Api, using the message or else the raw body. A numeric code, a non-string
// message or non-object JSON gives Server with the raw body. 3xx is not success. Error bodies are
// decoded in their declared charset, with invalid UTF-8 becoming U+FFFD. A 2xx reply must decode
// fully as T.
TEST(ServiceReadReply, EveryRowOfTheMapping) {
    // The extra top-level member shows that unknown members do not stop a MeResponse from
    // decoding.
    const std::string me =
        R"({"account":{"id":1,"name":"A","email":"e","balanceMicros":1,"balanceAmount":1,)"
        R"("remainingMinutes":2,"suspended":false,"dailySecondsCap":3,"secondsUsedToday":0},)"
        R"("extra":{"nested":true}})";
    // Identical to me except that "suspended" is missing, which makes the 2xx decode fail.
    const std::string me_missing =
        R"({"account":{"id":1,"name":"A","email":"e","balanceMicros":1,"balanceAmount":1,)"
        R"("remainingMinutes":2,"dailySecondsCap":3,"secondsUsedToday":0}})";
    struct Case {
        const char* label;
        RawReply reply;
        bool any_json;  // the reply is dropped (any JSON value) rather than read as MeResponse
        ErrorKind kind;
        std::string text;  // the display text; empty for success
        std::string code = {};
    };
    const std::vector<Case> cases = {
        {"401 with a JSON message", reply(401, R"({"message":"wrong password"})"), true,
         ErrorKind::Unauthorized, "sign-in failed: wrong password"},
        {"401 with a code too", reply(401, R"({"code":"auth","message":"expired"})"), true,
         ErrorKind::Unauthorized, "sign-in failed: expired"},
        {"401 plain text", reply(401, "go away", "text/plain"), true, ErrorKind::Unauthorized,
         "sign-in failed: go away"},
        {"401 empty body", reply(401, ""), true, ErrorKind::Unauthorized, "sign-in failed: "},
        {"string code and message", reply(403, R"({"code":"suspended","message":"No."})"), false,
         ErrorKind::Api, "No.", "suspended"},
        {"string code without message", reply(402, R"({"code":"balance"})"), false, ErrorKind::Api,
         R"({"code":"balance"})", "balance"},
        {"numeric code", reply(409, R"({"code":5,"message":"conflict"})"), false, ErrorKind::Server,
         "server error 409: conflict"},
        {"empty message string counts", reply(500, R"({"message":""})"), false, ErrorKind::Server,
         "server error 500: "},
        {"numeric message shows the body", reply(500, R"({"message":5})"), false, ErrorKind::Server,
         R"(server error 500: {"message":5})"},
        {"500 not JSON", reply(500, "<html>oops</html>", "text/html"), false, ErrorKind::Server,
         "server error 500: <html>oops</html>"},
        {"JSON that is not an object", reply(500, R"(["message"])"), false, ErrorKind::Server,
         R"(server error 500: ["message"])"},
        {"3xx is not success", reply(302, ""), true, ErrorKind::Server, "server error 302: "},
        {"unreadable error body", unreadable(502), true, ErrorKind::Server, "server error 502: "},
        {"declared charset", reply(500, "caf\xe9", "text/plain; charset=ISO-8859-1"), true,
         ErrorKind::Server, "server error 500: caf\u00e9"},
        {"invalid UTF-8 replaced",
         reply(500,
               "a\xff"
               "b",
               "text/plain"),
         true, ErrorKind::Server,
         "server error 500: a\ufffd"
         "b"},
        {"2xx record", reply(200, me), false, ErrorKind::Ok, ""},
        {"2xx upper bound", reply(299, "{}"), true, ErrorKind::Ok, ""},
        {"2xx null on a dropped reply", reply(200, "null"), true, ErrorKind::Ok, ""},
        {"2xx empty body on a dropped reply", reply(200, ""), true, ErrorKind::Server,
         "server error 200: error decoding response body"},
        {"2xx empty body", reply(201, ""), false, ErrorKind::Server,
         "server error 201: error decoding response body"},
        {"2xx missing member", reply(200, me_missing), false, ErrorKind::Server,
         "server error 200: error decoding response body"},
        {"2xx trailing text", reply(200, "{} {}"), true, ErrorKind::Server,
         "server error 200: error decoding response body"},
        {"2xx unreadable body", unreadable(200), true, ErrorKind::Server,
         "server error 200: request or response body error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // any_json picks json::Json as the target, which accepts "null" and "{}". MeResponse needs
        // every account member.
        const auto error =
            c.any_json ? error_of<json::Json>(c.reply) : error_of<service::MeResponse>(c.reply);
        if (c.kind == ErrorKind::Ok) {
            // The streamed display() runs only if the expectation fails, that is, only when an
            // error is present.
            EXPECT_FALSE(error.has_value()) << error->display();
            continue;
        }
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(kind_of(*error), c.kind);
        EXPECT_EQ(error->display(), c.text);
        // The code is checked only for Api errors; other cases leave it empty.
        if (auto api = error->get<ServiceError::Api>()) {
            EXPECT_EQ(api->code, c.code);
        }
        if (auto server = error->get<ServiceError::Server>()) {
            // A Server error keeps the reply's own status, 2xx included.
            EXPECT_EQ(server->status, c.reply.status);
        }
    }
}

// Without a token, both bearer calls fail with NotSignedIn before connecting. Zero connections on
// the server proves nothing was sent.
TEST(ServiceRequests, BearerCallWithoutTokenSendsNothing) {
    testing_support::LoopbackServer server(
        {testing_support::send_bytes(testing_support::http_reply(200, "{}"))});
    auto client = make_client(server.url(""), std::nullopt);
    rt::Runtime runtime(2);
    auto me = testing_support::run_task(runtime, service::get_me(client));
    ASSERT_FALSE(me.has_value());
    EXPECT_TRUE(me.error().is<ServiceError::NotSignedIn>());
    EXPECT_EQ(me.error().display(), "not signed in");
    auto ended = testing_support::run_task(runtime, service::end_session_request(client, "s1", 0));
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().display(), "not signed in");
    EXPECT_EQ(server.connections(), 0u);
}

// service_base_url("/") trims to "" (see the table above). The request URL then cannot be built,
// and the failure surfaces as a Network error whose text starts with "builder error".
TEST(ServiceRequests, UnusableBaseIsABuilderError) {
    auto client = make_client(service::service_base_url("/"), "tok");
    rt::Runtime runtime(2);
    auto me = testing_support::run_task(runtime, service::get_me(client));
    ASSERT_FALSE(me.has_value());
    EXPECT_TRUE(me.error().is<ServiceError::Network>());
    EXPECT_TRUE(me.error().display().starts_with("cannot reach the service: builder error"))
        << me.error().display();
}

TEST(ServiceRequests, HeadersAndBodyKeyOrder) {
    using testing_support::http_reply;
    using testing_support::send_bytes;
    testing_support::LoopbackServer server({send_bytes(http_reply(200, "{}"))});
    // The client first gets the raw "/base/" URL. set_base_url then normalizes it, so requests go
    // to /base/api/v1/... with no doubled slash.
    auto client = make_client(server.url("/base/"), "tok-1");
    service::set_base_url(client, server.url("/base/"));
    rt::Runtime runtime(2);

    json::Json login = {{"password", "p"}, {"email", "e@x"}, {"device_name", "Desk"}};
    (void)testing_support::run_task(runtime, service::post_auth(client, "auth/login", login));
    auto ended = testing_support::run_task(runtime, service::end_session_request(client, "abc", 0));
    EXPECT_TRUE(ended.has_value()) << ended.error().display();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string& auth = requests[0];
    // The login request carries no Authorization header even though a token is set. Accept
    // precedes Content-Type.
    EXPECT_TRUE(auth.starts_with("POST /base/api/v1/auth/login HTTP/1.1\r\n")) << auth;
    EXPECT_EQ(auth.find("Authorization"), std::string::npos);
    EXPECT_LT(auth.find("Accept: application/json\r\n"),
              auth.find("Content-Type: application/json\r\n"));
    // The body keys come out sorted (device_name, email, password) regardless of the order they
    // were inserted in above.
    EXPECT_TRUE(auth.ends_with(R"({"device_name":"Desk","email":"e@x","password":"p"})")) << auth;

    const std::string& end = requests[1];
    EXPECT_TRUE(end.starts_with("POST /base/api/v1/sessions/abc/end HTTP/1.1\r\n")) << end;
    // The end-session call sends the bearer token ahead of Accept, and a body of {"seconds":0}.
    const auto bearer = end.find("Authorization: Bearer tok-1\r\n");
    ASSERT_NE(bearer, std::string::npos);
    EXPECT_LT(bearer, end.find("Accept: application/json\r\n"));
    EXPECT_TRUE(end.ends_with(R"({"seconds":0})")) << end;
}

// With a 300 ms limit, no reply at all becomes a Network timeout naming the URL. A 2xx body that
// is cut short or stalls becomes a Server 200 body error. A cut error body gives a 503 with an
// empty message.
TEST(ServiceRequests, FailuresOnTheWire) {
    using testing_support::send_bytes;
    struct Case {
        const char* label;
        std::vector<testing_support::Step> script;
        std::string text;  // {url} stands for the request URL
    };
    const std::vector<Case> cases = {
        {"no reply within the limit",
         {testing_support::stall()},
         "cannot reach the service: error sending request for url ({url}): operation timed out"},
        {"2xx body cut short",
         {send_bytes("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"account\":"),
          testing_support::close_connection()},
         "server error 200: request or response body error"},
        {"2xx body stalled past the limit",
         {send_bytes("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"account\":"),
          testing_support::stall()},
         "server error 200: request or response body error"},
        {"error body cut short",
         {send_bytes("HTTP/1.1 503 Unavailable\r\nContent-Length: 50\r\n\r\n{\"mess"),
          testing_support::close_connection()},
         "server error 503: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing_support::LoopbackServer server(c.script);
        auto client = make_client(server.url(""), "tok", 300ms);
        rt::Runtime runtime(2);
        auto me = testing_support::run_task(runtime, service::get_me(client));
        ASSERT_FALSE(me.has_value());
        std::string expected = c.text;
        // 5 is the length of "{url}". The placeholder becomes the full /api/v1/me URL of this
        // server.
        if (auto at = expected.find("{url}"); at != std::string::npos) {
            expected.replace(at, 5, server.url("/api/v1/me"));
        }
        EXPECT_EQ(me.error().display(), expected);
    }
}

// The platform answer is trimmed of blanks and CR/LF, and invalid UTF-8 becomes U+FFFD. A failed
// query, or an answer that is empty or only white space, falls back to "mac". That fallback is
// also why the real computer_name() is expected never to be empty.
TEST(DeviceName, FromThePlatformAnswer) {
    struct Case {
        const char* label;
        std::optional<std::string> output;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"query failed", std::nullopt, "mac"},
        {"name with a line break", "Ana's Laptop\n", "Ana's Laptop"},
        {"carriage return and blanks", "  desk-01\r\n", "desk-01"},
        {"only white space", " \n\t", "mac"},
        {"empty", "", "mac"},
        {"invalid UTF-8 replaced", "pc\xff\n", "pc\ufffd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(service::computer_name_from(c.output), c.name);
    }
    EXPECT_FALSE(service::computer_name().empty());
}

// The PRETTY_HOSTNAME value may be double-quoted, single-quoted or bare; backslash escapes are
// removed. An empty value, a missing key or a missing file all give nullopt.
TEST(DeviceName, PrettyHostnameFromMachineInfo) {
    struct Case {
        const char* label;
        std::optional<std::string> content;  // nothing: no file
        std::optional<std::string> pretty;
    };
    const std::vector<Case> cases = {
        {"double quotes", "PRETTY_HOSTNAME=\"Ana's Laptop\"\nCHASSIS=laptop\n", "Ana's Laptop"},
        {"single quotes", "CHASSIS=desktop\nPRETTY_HOSTNAME='Office PC'\n", "Office PC"},
        {"unquoted", "PRETTY_HOSTNAME=box\n", "box"},
        {"escaped quote", "PRETTY_HOSTNAME=\"say \\\"hi\\\"\"\n", "say \"hi\""},
        {"empty value", "PRETTY_HOSTNAME=\n", std::nullopt},
        {"key absent", "CHASSIS=vm\n", std::nullopt},
        {"no file", std::nullopt, std::nullopt},
    };
    // One temporary directory is shared by every case. The file is rewritten or removed per case.
    testing_support::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto path = dir.path() / "machine-info";
        // Removing the previous case's file lets the "no file" case truly see none. Removing a
        // path that does not exist is not an error here.
        std::filesystem::remove(path);
        // The temporary ofstream is closed at the end of this statement, so the content is on disk
        // before pretty_hostname reads it.
        if (c.content) std::ofstream(path) << *c.content;
        EXPECT_EQ(platform::pretty_hostname(path), c.pretty);
    }
}

}  // namespace
