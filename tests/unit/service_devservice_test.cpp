// The service client against the local stand-in of the maker's service, over plain HTTP and
// over TLS trusted through SSL_CERT_FILE.
#if __has_include("devservice.hpp")

#include <gtest/gtest.h>

#include <fstream>

#include "devservice.hpp"
#include "service/client.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using service::ServiceError;

devservice::Options stand_in_options(bool tls) {
    devservice::Options options;
    options.tls = tls;
    return options;
}

// A stand-in, the trust its CA needs, and a client of the service pointing at it.
class StandIn {
  public:
    // Members initialize in declaration order, so `server_` is already running when `trust_` asks
    // it for its CA file; for plain HTTP `trust_` is given nullptr instead of a path. `limit` goes
    // into the HTTP client options, so a test can shorten the request limit without touching the
    // server.
    explicit StandIn(bool tls, std::chrono::milliseconds limit = service::kServiceRequestLimit)
        : server_(devservice::Server::start(stand_in_options(tls))),
          trust_("SSL_CERT_FILE", tls ? server_->ca_file().c_str() : nullptr) {
        // Built after `trust_`, so SSL_CERT_FILE already names the server's CA when the HTTP
        // client is created.
        auto http = net::HttpClient::build(net::HttpClient::Options{limit});
        EXPECT_TRUE(http.has_value());
        // The string holder starts empty and is filled by `set_base_url` below, and the optional
        // holder starts empty, so the client holds no token until a test sets one;
        // `BearerCallWithoutTokenSendsNothing` relies on that starting state.
        client_ = service::ServiceClient{
            *http, std::make_shared<util::SharedGuarded<std::string>>(),
            std::make_shared<util::SharedGuarded<std::optional<std::string>>>()};
        // `service_base_url` turns the server root into the API base, which is why the recorded
        // targets below begin with "/api/v1/".
        service::set_base_url(client_, service::service_base_url(server_->base_url()));
    }

    devservice::Server& server() { return *server_; }
    service::ServiceClient& client() { return client_; }
    template <class T>
    T run(rt::Task<T> task) {
        // Blocks on `runtime_` until the task finishes and hands back its result, so each call in
        // a test completes before the next line runs.
        return testing_support::run_task(runtime_, std::move(task));
    }

  private:
    // Declared first so it exists before `trust_` reads `ca_file()`, and destroyed last, after the
    // client and the runtime.
    std::unique_ptr<devservice::Server> server_;
    // Keeps the SSL_CERT_FILE setting for as long as the StandIn lives, which covers every request
    // a test sends.
    testing_support::ScopedEnv trust_;
    service::ServiceClient client_;
    // Declared last so it is destroyed first, before the client and the server its tasks talk to.
    rt::Runtime runtime_{2};
};

// Linear scan that returns the first request whose target matches exactly, query string included,
// or nullptr when none does. The pointer points into `requests`, so the vector must outlive it;
// the tests keep a local copy for that reason.
const devservice::Server::RecordedRequest* find_request(
    const std::vector<devservice::Server::RecordedRequest>& requests, std::string_view target) {
    for (const auto& request : requests) {
        if (request.target == target) return &request;
    }
    return nullptr;
}

// Header names are compared without regard to ASCII case, so "content-type" in the record matches
// a lookup for "Content-Type". The cast to unsigned char keeps `std::tolower` defined for bytes
// above 127. The value of the first match is returned, and nullopt when the header is absent.
std::optional<std::string> header(const devservice::Server::RecordedRequest& request,
                                  std::string_view name) {
    for (const auto& [key, value] : request.headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return value;
        }
    }
    return std::nullopt;
}

// The bool parameter is the TLS switch; the instantiation below runs each test once over plain
// HTTP and once over TLS.
class ServiceStandIn : public ::testing::TestWithParam<bool> {};

// Walks the whole sign-in cycle (register, login, me, logout, me again) and then checks the
// requests as the server recorded them.
TEST_P(ServiceStandIn, RegisterLoginMeLogout) {
    StandIn stand_in(GetParam());
    auto& client = stand_in.client();
    const std::string device = service::computer_name();

    json::Json registration = {{"name", "Ana Lima"},
                               {"email", "ana@example.com"},
                               {"password", "correct horse"},
                               {"device_name", device}};
    auto registered =
        stand_in.run(service::post_auth(client, "auth/register", std::move(registration)));
    ASSERT_TRUE(registered.has_value()) << registered.error().display();
    EXPECT_EQ(registered->account.email, "ana@example.com");
    EXPECT_FALSE(registered->token.empty());

    json::Json login = {
        {"email", "ana@example.com"}, {"password", "correct horse"}, {"device_name", device}};
    auto signed_in = stand_in.run(service::post_auth(client, "auth/login", std::move(login)));
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error().display();
    client.token->set(signed_in->token);

    auto me = stand_in.run(service::get_me(client));
    ASSERT_TRUE(me.has_value()) << me.error().display();
    EXPECT_EQ(me->name, "Ana Lima");
    EXPECT_EQ(me->email, "ana@example.com");
    EXPECT_GT(me->remaining_minutes, 0);

    auto logged_out =
        stand_in.run(service::post_json<json::Json>(client, "auth/logout", json::Json::object()));
    ASSERT_TRUE(logged_out.has_value()) << logged_out.error().display();

    // The token is gone on the service: any 401 reads as a failed sign-in.
    auto after = stand_in.run(service::get_me(client));
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(after.error().is<ServiceError::Unauthorized>()) << after.error().display();
    EXPECT_TRUE(after.error().display().starts_with("sign-in failed: "));

    // Copied once so the pointers returned by `find_request` stay valid for the rest of the test.
    const auto requests = stand_in.server().requests();
    const auto* reg = find_request(requests, "/api/v1/auth/register");
    ASSERT_NE(reg, nullptr);
    // The expected body lists members in a different order from the one the request was built in,
    // and it is compared with the recorded body byte for byte.
    EXPECT_EQ(reg->body, json::Json({{"device_name", device},
                                     {"email", "ana@example.com"},
                                     {"name", "Ana Lima"},
                                     {"password", "correct horse"}})
                             .dump());
    EXPECT_EQ(header(*reg, "Authorization"), std::nullopt);
    EXPECT_EQ(header(*reg, "Accept"), "application/json");
    EXPECT_EQ(header(*reg, "Content-Type"), "application/json");
    const auto* get_me = find_request(requests, "/api/v1/me");
    ASSERT_NE(get_me, nullptr);
    EXPECT_EQ(header(*get_me, "Authorization"), "Bearer " + signed_in->token);
    // The bodiless GET carries the bearer token but no Content-Type, unlike the JSON POST above.
    EXPECT_EQ(header(*get_me, "Content-Type"), std::nullopt);
}

// Runs one session from start to history under a freshly registered account, so the history must
// hold exactly the single session started here.
TEST_P(ServiceStandIn, MeetingCallsReadTheirRecords) {
    StandIn stand_in(GetParam());
    auto& client = stand_in.client();
    auto auth = stand_in.run(service::post_auth(
        client, "auth/register",
        {{"name", "Bo"}, {"email", "bo@example.com"}, {"password", "pw"}, {"device_name", "d"}}));
    ASSERT_TRUE(auth.has_value()) << auth.error().display();
    client.token->set(auth->token);

    // The mode goes out through `answer_mode_text`; the history row read back later must say
    // "interview", which ties that mapping to the service's text.
    json::Json start = {{"client_version", "0.2.4"},
                        {"device_name", "d"},
                        {"language", "en"},
                        {"mode", service::answer_mode_text(config::Mode::Interview)}};
    auto started =
        stand_in.run(service::post_json<service::StartedSession>(client, "sessions", start));
    ASSERT_TRUE(started.has_value()) << started.error().display();
    // Copied before `started` is reused, because every later path is built as "sessions/" + id + a
    // suffix.
    const std::string id = started->session.id;
    EXPECT_FALSE(started->stt.access_token.empty());

    auto grant = stand_in.run(service::post_json<service::SttTokenResponse>(
        client, "sessions/" + id + "/token", json::Json::object()));
    ASSERT_TRUE(grant.has_value()) << grant.error().display();

    auto beat = stand_in.run(service::post_json<service::HeartbeatResult>(
        client, "sessions/" + id + "/heartbeat", {{"seconds", 30}}));
    ASSERT_TRUE(beat.has_value()) << beat.error().display();
    EXPECT_FALSE(beat->stop);

    auto saved = stand_in.run(service::post_json<json::Json>(client, "sessions/" + id + "/summary",
                                                             {{"summary", "We agreed."}}));
    ASSERT_TRUE(saved.has_value()) << saved.error().display();

    auto ended = stand_in.run(service::end_session_request(client, id, 0));
    ASSERT_TRUE(ended.has_value()) << ended.error().display();

    auto history =
        stand_in.run(service::get_json<service::SessionListResponse>(client, "sessions?limit=5"));
    ASSERT_TRUE(history.has_value()) << history.error().display();
    // `ASSERT_EQ` stops the test here if the count is wrong, so indexing `sessions[0]` below only
    // happens when one row is present.
    ASSERT_EQ(history->sessions.size(), 1u);
    EXPECT_EQ(history->sessions[0].id, id);
    EXPECT_EQ(history->sessions[0].mode, "interview");
    EXPECT_EQ(history->sessions[0].summary, "We agreed.");
}

// With no token held, bearer calls fail inside the client, and the empty request log proves
// nothing reached the server for either call.
TEST_P(ServiceStandIn, BearerCallWithoutTokenSendsNothing) {
    StandIn stand_in(GetParam());
    auto me = stand_in.run(service::get_me(stand_in.client()));
    ASSERT_FALSE(me.has_value());
    EXPECT_TRUE(me.error().is<ServiceError::NotSignedIn>());
    auto started = stand_in.run(service::post_json<service::StartedSession>(
        stand_in.client(), "sessions", json::Json::object()));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().display(), "not signed in");
    EXPECT_TRUE(stand_in.server().requests().empty());
}

// `set_stall` keeps the server from answering GET me, so the client's 300 ms limit ends the call
// with a network error that names the full URL.
TEST_P(ServiceStandIn, StalledReplyRunsIntoTheLimit) {
    StandIn stand_in(GetParam(), 300ms);  // the 20 s limit, scaled down
    stand_in.client().token->set("any-token");
    stand_in.server().set_stall("GET", "me", true);
    auto me = stand_in.run(service::get_me(stand_in.client()));
    ASSERT_FALSE(me.has_value());
    EXPECT_TRUE(me.error().is<ServiceError::Network>());
    EXPECT_EQ(me.error().display(), "cannot reach the service: error sending request for url (" +
                                        stand_in.server().base_url() +
                                        "/api/v1/me): operation timed out");
}

// A single StandIn serves all cases, and each `set_override` replaces the previous reply. The
// cases show the error mapping: a JSON refusal displays its "message" alone, a 401 prefixes the
// body with "sign-in failed: ", other failures give "server error <status>: <body>", and an empty
// 2xx body becomes a decode error.
TEST_P(ServiceStandIn, ChosenRepliesMapToTheirErrors) {
    struct Case {
        const char* label;
        devservice::Server::Reply reply;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"refusal with a code",
         {403, R"({"code":"suspended","message":"Account suspended."})"},
         "Account suspended."},
        {"401 plain text", {401, "expired", "text/plain"}, "sign-in failed: expired"},
        {"server failure", {500, "boom", "text/plain"}, "server error 500: boom"},
        {"empty 2xx body", {200, ""}, "server error 200: error decoding response body"},
    };
    StandIn stand_in(GetParam());
    stand_in.client().token->set("any-token");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        stand_in.server().set_override("GET", "me", c.reply);
        auto me = stand_in.run(service::get_me(stand_in.client()));
        ASSERT_FALSE(me.has_value());
        EXPECT_EQ(me.error().display(), c.text);
    }
    // After the overrides, the connection is cut instead of answered; only the text's prefix is
    // compared.
    stand_in.server().set_cut("GET", "me", true);
    auto cut = stand_in.run(service::get_me(stand_in.client()));
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(cut.error().display().starts_with(
        "cannot reach the service: error sending request for url ("))
        << cut.error().display();
}

// A "me" reply padded with blanks after its value to exactly `length` bytes.
std::string padded_me(std::size_t length) {
    // Valid JSON, and shorter than every length the tests ask for. `resize` adds spaces after the
    // closing brace, which the reader takes as white space; a length below the object's own size
    // would cut the JSON instead.
    std::string me =
        R"({"account":{"id":1,"name":"A","email":"e","balanceMicros":1,"balanceAmount":1,)"
        R"("remainingMinutes":2,"suspended":false,"dailySecondsCap":3,"secondsUsedToday":0}})";
    me.resize(length, ' ');
    return me;
}

// A body of exactly `kLimit` bytes is read, while one byte more, or a body that never ends, fails
// with the size error. Error replies that never end give an empty body text after the prefix.
// After each failure a normal reply is put back, and the same client must succeed, so a failed
// read must not leave the client unusable.
TEST_P(ServiceStandIn, OversizedRepliesFailAndTheClientKeepsAnswering) {
    using Endless = devservice::Server::Endless;
    // The size error text is the same for every overflowing case, so it is built once and appended
    // to each status prefix.
    constexpr std::size_t kLimit = net::kCollectedBodyLimit;
    const std::string too_large = "request or response body error: body larger than 4 MiB";
    struct Case {
        const char* label;
        devservice::Server::Reply reply;
        std::string text;  // empty: the reply is read
    };
    const std::vector<Case> cases = {
        {"2xx at the bound", {200, padded_me(kLimit)}, ""},
        {"2xx one byte past", {200, padded_me(kLimit + 1)}, "server error 200: " + too_large},
        {"2xx that never ends",
         {200, R"({"account":{"name":")", "application/json", {}, {}, Endless{"a"}},
         "server error 200: " + too_large},
        {"2xx under a length never reached",
         {200, "", "application/json", {}, {}, Endless{" ", std::uint64_t{1} << 40}},
         "server error 200: " + too_large},
        {"error reply that never ends",
         {500, "", "text/plain", {}, {}, Endless{"boom "}},
         "server error 500: "},
        {"401 that never ends",
         {401, "", "text/plain", {}, {}, Endless{"expired "}},
         "sign-in failed: "},
    };
    StandIn stand_in(GetParam());
    stand_in.client().token->set("any-token");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        stand_in.server().set_override("GET", "me", c.reply);
        auto me = stand_in.run(service::get_me(stand_in.client()));
        // An empty `text` marks the one case that must parse; every other case must fail and is
        // then followed by a recovery call.
        if (c.text.empty()) {
            ASSERT_TRUE(me.has_value()) << me.error().display();
            EXPECT_EQ(me->name, "A");
            continue;
        }
        ASSERT_FALSE(me.has_value());
        EXPECT_EQ(me.error().display(), c.text);
        // The same client answers the next call.
        stand_in.server().set_override("GET", "me", {200, padded_me(200)});
        auto next = stand_in.run(service::get_me(stand_in.client()));
        ASSERT_TRUE(next.has_value()) << next.error().display();
    }
}

// The name generator gives each test a readable suffix, "Plain" or "Tls", instead of the
// parameter's index.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, ServiceStandIn, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// SSL_CERT_FILE points at an empty file and SSL_CERT_DIR at a directory that holds only that file,
// so the server's CA is not trusted and the TLS handshake must fail before any reply is read.
TEST(ServiceStandInTls, UntrustedCertificateCannotReachTheService) {
    auto server = devservice::Server::start(stand_in_options(true));
    testing_support::TempDir dir;
    const auto empty_store = dir.path() / "none.pem";
    // The temporary stream is closed at the end of this statement, so the empty file exists before
    // the environment points at it.
    std::ofstream(empty_store) << "";
    testing_support::ScopedEnv trust("SSL_CERT_FILE", empty_store.c_str());
    testing_support::ScopedEnv no_dir("SSL_CERT_DIR", dir.path().c_str());
    auto http = net::HttpClient::build(net::HttpClient::Options{5s});
    ASSERT_TRUE(http.has_value());
    // The base URL is the bare server root rather than the output of `service_base_url`; the call
    // fails at the handshake, before any path would matter.
    service::ServiceClient client{
        *http, std::make_shared<util::SharedGuarded<std::string>>(server->base_url()),
        std::make_shared<util::SharedGuarded<std::optional<std::string>>>()};
    rt::Runtime runtime(2);
    auto auth = testing_support::run_task(
        runtime, service::post_auth(client, "auth/login",
                                    {{"device_name", "d"}, {"email", "x"}, {"password", "y"}}));
    ASSERT_FALSE(auth.has_value());
    EXPECT_TRUE(auth.error().is<ServiceError::Network>());
    // The verification error is expected to appear inside the network error's display text, so a
    // failure for any other reason shows up here.
    EXPECT_NE(auth.error().display().find("certificate verify failed"), std::string::npos)
        << auth.error().display();
}

}  // namespace

#endif
