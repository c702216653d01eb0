// The relay client against the service stand-in on loopback.
#include "llm/proxy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "devservice.hpp"
#include "rt/queue.hpp"
#include "trigger/current_answer.hpp"

namespace {

using namespace std::chrono_literals;
using llm::ProxyEvent;

// Wraps a text as a Token event, so the expected sequences below read as token("a"), done().
ProxyEvent token(std::string text) {
    return {ProxyEvent::Token{std::move(text)}};
}
// A Done event: with no argument it is a normal finish, and with a text, even an empty one, it
// carries that error.
ProxyEvent done(std::optional<std::string> error = std::nullopt) {
    return {ProxyEvent::Done{std::move(error)}};
}

// Renders events as, for example, "Token(a) Done(boom)" so a failed EXPECT_EQ shows the whole
// sequence; any event that is not a Token is read as Done.
std::string describe(const std::vector<ProxyEvent>& events) {
    std::string out;
    for (const auto& event : events) {
        if (auto* t = std::get_if<ProxyEvent::Token>(&event.event)) {
            out += "Token(" + t->text + ") ";
        } else {
            auto& d = std::get<ProxyEvent::Done>(event.event);
            out += d.error ? "Done(" + *d.error + ")" : "Done()";
        }
    }
    return out;
}

// Starts a stream and collects its events until the queue closes.
rt::Task<std::vector<ProxyEvent>> stream_events(llm::ProxyClient client, std::string system,
                                                std::string user) {
    // An unbounded channel, so the stream's sender never waits on the collector and tokens queue
    // up even between recv calls.
    auto channel = rt::unbounded_channel<ProxyEvent>();
    auto stream = llm::start_answer_stream(client, std::move(system), std::move(user),
                                           std::move(channel.sender));
    // recv yields an empty value once the channel closes, which ends the loop; when a Done arrives
    // it is the last event collected.
    std::vector<ProxyEvent> events;
    while (auto event = co_await channel.receiver.recv()) events.push_back(std::move(*event));
    co_return events;
}

class ProxyTest : public ::testing::Test {
  protected:
    void SetUp() override { server_ = devservice::Server::start({}); }

    llm::ProxyClient client(std::string token = "device-token",
                            std::optional<std::string> session = "ses_1",
                            llm::ProxyTimings timings = {}) {
        // The trailing "//" matters: the first test checks that the request target is exactly
        // /api/v1/llm/answer, so the client has to join the base address and the path without
        // doubling the slashes.
        return llm::proxy_client_new(server_->base_url() + "//", std::move(token),
                                     std::move(session), timings);
    }
    // Runs one whole stream on the test runtime, blocking the test thread, and returns every event
    // in the order it arrived.
    std::vector<ProxyEvent> run(const llm::ProxyClient& c, std::string user = "question") {
        return rt::block_on(runtime_.handle(), stream_events(c, "system prompt", std::move(user)));
    }
    std::size_t relay_requests() const {
        std::size_t n = 0;
        for (const auto& request : server_->requests()) {
            n += request.target == "/api/v1/llm/answer";
        }
        return n;
    }

    rt::Runtime runtime_{2};
    std::unique_ptr<devservice::Server> server_;
};

TEST_F(ProxyTest, SendsTheRequestAndStreamsTheEchoedAnswer) {
    // A real account and session, so the stand-in answers with its own echo.
    devservice::Options options;
    options.accounts.push_back({"Ana", "ana@example.com", "pw"});
    server_ = devservice::Server::start(options);
    // Sign in and start a session through the stand-in's API with the relay's own HTTP client.
    auto http = client().http;
    // Uses the HTTP client that the relay client carries, so sign-in and session creation travel
    // over the same transport as the answer. It posts JSON to /api/v1/<path>, adds a Bearer header
    // only when a token is given, and returns the parsed reply body.
    auto post = [&](std::string path, std::string token, std::string body) {
        net::HttpRequest request{"POST", server_->base_url() + "/api/v1/" + path, {}, body};
        request.headers.emplace_back("Content-Type", "application/json");
        if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
        auto reply = rt::block_on(runtime_.handle(), http->send(std::move(request)));
        EXPECT_TRUE(reply.has_value());
        return nlohmann::json::parse(reply->body);
    };
    // Login yields the device token, which is then the Bearer token for the session request and
    // for the relay.
    auto device_token =
        post("auth/login", "", R"({"device_name":"d","email":"ana@example.com","password":"pw"})")
            .at("token")
            .get<std::string>();
    // The session id returned here must come back as session_id in the relay body checked below.
    auto session = post("sessions", device_token,
                        R"({"client_version":"0.2.4","device_name":"d","language":"en",)"
                        R"("mode":"meeting"})")
                       .at("session")
                       .at("id")
                       .get<std::string>();

    // The question holds quotes, so both the JSON escaping of the request body and the echoed
    // tokens are exercised.
    auto events = run(client(device_token, session), "Where is \"it\"?");
    EXPECT_EQ(events, (std::vector{token("Where"), token(" is"), token(" \"it\"?"), done()}))
        << describe(events);

    const auto requests = server_->requests();
    const auto& relay = requests.back();
    EXPECT_EQ(relay.method, "POST");
    EXPECT_EQ(relay.target, "/api/v1/llm/answer");
    // The members come in the order session_id, system, user, and the quotes in the user text are
    // escaped with a backslash.
    EXPECT_EQ(relay.body, R"({"session_id":")" + session +
                              R"(","system":"system prompt","user":"Where is \"it\"?"})");
    // Returns the first header with exactly this name, or "<absent>" so a missing header fails
    // with a readable value.
    auto header = [&](std::string_view name) {
        for (const auto& [key, value] : relay.headers) {
            if (key == name) return value;
        }
        return std::string("<absent>");
    };
    EXPECT_EQ(header("Authorization"), "Bearer " + device_token);
    EXPECT_EQ(header("Accept"), "text/event-stream");
    EXPECT_EQ(header("Content-Type"), "application/json");
}

TEST_F(ProxyTest, StreamedBodies) {
    struct Case {
        const char* label;
        std::vector<std::string> chunks;
        std::vector<ProxyEvent> expected;
    };
    // The euro sign's three UTF-8 bytes, used to cut one character across two pieces.
    const std::string euro = "\xE2\x82\xAC";
    // Token and done in one payload give only Done. Error and token together give Done with the
    // error, and the next piece is not read. A body that ends without done still ends with a plain
    // Done, and a trailing line without a line feed is lost.
    const Case cases[] = {
        {"with and without a space after data:",
         {"data: {\"token\":\"a\"}\n\n", "data:{\"token\":\"b\"}\n\n", "data: {\"done\":true}\n\n"},
         {token("a"), token("b"), done()}},
        {"other fields and capitals are ignored",
         {"event: answer\nDATA: {\"token\":\"x\"}\ndata: {\"token\":\"a\"}\n",
          "data: {\"done\":true}\n"},
         {token("a"), done()}},
        {"CRLF line endings",
         {"data: {\"token\":\"a\"}\r\n\r\ndata: {\"done\":true}\r\n\r\n"},
         {token("a"), done()}},
        {"token and done together end the stream",
         {"data: {\"token\":\"a\",\"done\":true}\n"},
         {done()}},
        {"error and token together end with the error",
         {"data: {\"token\":\"a\",\"error\":\"model overloaded\"}\n", "data: {\"token\":\"b\"}\n"},
         {done("model overloaded")}},
        {"an empty error is still an error", {"data: {\"error\":\"\"}\n"}, {done("")}},
        {"no done: the end of the body finishes",
         {"data: {\"token\":\"a\"}\n"},
         {token("a"), done()}},
        {"the last unterminated line is dropped",
         {"data: {\"token\":\"a\"}\n", "data: {\"token\":\"b\"}"},
         {token("a"), done()}},
        {"invalid UTF-8 becomes U+FFFD",
         {"data: {\"token\":\"a\xFF\"}\n"},
         {token("a\xEF\xBF\xBD"), done()}},
        {"a 3-byte character split over two pieces",
         {"data: {\"token\":\"" + euro.substr(0, 1), euro.substr(1) + "\"}\n"},
         {token(euro), done()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Paced, so the pieces reach the client one by one.
        server_->set_sse_script(c.chunks, 5ms);
        // Every case uses the default token and session; the new script replaces the previous
        // case's script.
        auto events = run(client());
        EXPECT_EQ(events, c.expected) << describe(events);
    }
}

TEST_F(ProxyTest, FailedReplies) {
    struct Case {
        const char* label;
        devservice::Server::Reply reply;
        std::string error;
    };
    // A JSON body whose message is a string gives that string as the whole error, whatever the
    // status, including 401 and an empty message. Any other body gives "service returned status N:
    // " followed by the raw body, as with 400 and {"message":5}.
    const Case cases[] = {
        {"JSON message", {500, R"({"code":"x","message":"Relay is down"})"}, "Relay is down"},
        {"401 is not treated apart", {401, R"({"message":"bad token"})"}, "bad token"},
        {"empty message", {429, R"({"message":""})"}, ""},
        {"plain text",
         {502, "Bad gateway", "text/plain"},
         "service returned status 502: Bad gateway"},
        {"message not a string",
         {400, R"({"message":5})"},
         R"(service returned status 400: {"message":5})"},
        {"empty body", {503, ""}, "service returned status 503: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        server_->set_override("POST", "llm/answer", c.reply);
        // Each failed reply produces exactly one event, a Done with the error, and no tokens.
        EXPECT_EQ(run(client()), std::vector{done(c.error)});
    }
}

TEST_F(ProxyTest, MissingTokenOrSessionSendsNothing) {
    // The token is checked before the session: with both missing, the error is still "not signed
    // in".
    EXPECT_EQ(run(client("", "ses_1")), std::vector{done("not signed in")});
    EXPECT_EQ(run(client("", std::nullopt)), std::vector{done("not signed in")});
    EXPECT_EQ(run(client("t", std::nullopt)), std::vector{done("no meeting is running")});
    EXPECT_EQ(server_->requests().size(), 0u);
}

TEST_F(ProxyTest, TransportFailuresAreHttpErrors) {
    // A 300 ms limit keeps the stall cases short; every transport failure must surface as a Done
    // prefixed "http error: ".
    const llm::ProxyTimings quick{300ms};
    struct Case {
        const char* label;
        std::function<void(devservice::Server&)> arrange;
        std::vector<std::string> expected_prefix_tokens;
    };
    // A stall before any reply, a cut connection, and a stream that sends one token and then
    // stalls; only the last case yields a token before its Done.
    const Case cases[] = {
        {"no reply at all", [](auto& s) { s.set_stall("POST", "llm/answer", true); }, {}},
        {"connection cut", [](auto& s) { s.set_cut("POST", "llm/answer", true); }, {}},
        {"the stream stalls past the limit",
         [](auto& s) { s.set_sse_script({"data: {\"token\":\"a\"}\n"}, 0ms, true); },
         {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears the previous case's overrides so each case sets up only its own failure.
        server_->clear_overrides();
        c.arrange(*server_);
        auto events = run(client("t", "s", quick));
        // Exactly the expected tokens and then one Done; ASSERT stops the case before
        // events.back() is read as a Done.
        ASSERT_EQ(events.size(), c.expected_prefix_tokens.size() + 1) << describe(events);
        for (std::size_t i = 0; i < c.expected_prefix_tokens.size(); ++i) {
            EXPECT_EQ(events[i], token(c.expected_prefix_tokens[i]));
        }
        auto& last = std::get<ProxyEvent::Done>(events.back().event);
        ASSERT_TRUE(last.error.has_value());
        EXPECT_TRUE(last.error->starts_with("http error: ")) << *last.error;
    }
    // The unusable address fails before anything is sent.
    auto broken = llm::proxy_client_new("/", "t", "s", quick);
    // Even this early failure arrives as a single Done with the same "http error: " prefix as the
    // transport failures.
    auto events = run(broken);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::get<ProxyEvent::Done>(events[0].event).error->starts_with("http error: "));
}

TEST_F(ProxyTest, EndlessRepliesEndWithAnErrorAndTheNextAnswerStreams) {
    using Endless = devservice::Server::Endless;
    // One complete token event; the endless replies either repeat it or begin with it.
    const std::string kEvent = "data: {\"token\":\"a\"}\n\n";
    struct Case {
        const char* label;
        devservice::Server::Reply reply;
        std::string error;
        bool tokens_before;  // "a" tokens come before the Done
        // The cases ended by a bound get a limit that a sanitizer build on a busy machine
        // cannot reach first.
        std::chrono::milliseconds limit = 20s;
    };
    // The first case leaves a line open forever, so the line bound ends it after the leading "a".
    // The second never pauses between events, so only the 300 ms limit ends it. The two
    // error-status cases never finish their body, and their error keeps the status with nothing of
    // the body after the colon.
    const Case cases[] = {
        {"an event line that never ends",
         {200, kEvent + "data: {\"token\":\"", "text/event-stream", {}, {}, Endless{"x"}},
         "http error: event-stream line longer than 1 MiB",
         true},
        {"events that never pause, past the time limit",
         {200, "", "text/event-stream", {}, {}, Endless{kEvent}},
         "http error: request or response body error",
         true,
         300ms},
        {"an error body that never ends",
         {500, R"({"message":")", "application/json", {}, {}, Endless{"x"}},
         "service returned status 500: ",
         false},
        {"an error body past the bound, under its length",
         {502, "", "text/plain", {}, {}, Endless{"x", net::kCollectedBodyLimit + 1}},
         "service returned status 502: ",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        server_->set_override("POST", "llm/answer", c.reply);
        // Each case's limit becomes the client's timings; the cases ended by a bound keep 20 s, so
        // only the bound can end them.
        auto events = run(client("t", "s", llm::ProxyTimings{c.limit}));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), done(c.error));
        events.pop_back();
        // Streaming cases must show at least one token before the Done; error-status cases show
        // none.
        EXPECT_EQ(!events.empty(), c.tokens_before);
        // Every token seen is the repeated "a"; how many arrive depends on how far the body got
        // before it was ended.
        for (const auto& event : events) ASSERT_EQ(event, token("a"));
    }
    // After the endless replies, a plain script with the default client settings must still stream
    // normally to a plain Done.
    server_->clear_overrides();
    server_->set_sse_script({kEvent, "data: {\"done\":true}\n\n"});
    EXPECT_EQ(run(client()), (std::vector{token("a"), done()}));
}

// Aborting mid-stream: no further event, not even Done, and the queue closes.
rt::Task<std::vector<ProxyEvent>> abort_after_first_token(llm::ProxyClient client) {
    // Takes the first event, cancels through the answer record, then drains the channel; the
    // drained part must be empty.
    auto channel = rt::unbounded_channel<ProxyEvent>();
    trigger::CurrentAnswer current;
    current.trigger_id = "t1";
    // Storing the stream handle in the record is what lets cancel() reach and stop it.
    current.stream = llm::start_answer_stream(client, "s", "u", std::move(channel.sender));
    std::vector<ProxyEvent> events;
    if (auto first = co_await channel.receiver.recv()) events.push_back(std::move(*first));
    // cancel() clears both the stream and the trigger id, as the next two checks require.
    current.cancel();
    EXPECT_FALSE(current.stream.has_value());
    EXPECT_FALSE(current.trigger_id.has_value());
    while (auto event = co_await channel.receiver.recv()) events.push_back(std::move(*event));
    co_return events;
}

TEST_F(ProxyTest, AbortMidStream) {
    // Fifty tokens 20 ms apart stream for about a second, so a late token or Done would have time
    // to arrive if cancelling did not stop the stream.
    std::vector<std::string> chunks;
    for (int i = 0; i < 50; ++i)
        chunks.push_back("data: {\"token\":\"t" + std::to_string(i) + "\"}\n");
    chunks.push_back("data: {\"done\":true}\n");
    server_->set_sse_script(chunks, 20ms);
    auto events = rt::block_on(runtime_.handle(), abort_after_first_token(client()));
    // Only t0, with no later token and no Done, yet the receive loop returned, so the channel did
    // close.
    EXPECT_EQ(events, std::vector{token("t0")}) << describe(events);

    // Without a stream the record only loses its trigger id.
    trigger::CurrentAnswer idle;
    // An idle record has no stream; cancel() must still clear its trigger id.
    idle.trigger_id = "t2";
    idle.cancel();
    EXPECT_FALSE(idle.trigger_id.has_value());
}

TEST_F(ProxyTest, ErrorTexts) {
    using Kind = llm::ProxyError::Kind;
    struct Case {
        llm::ProxyError error;
        const char* text;
    };
    // NotSignedIn and NoMeeting have fixed texts and ignore their detail. Http prefixes "http
    // error: ", and Api shows its detail alone. Status shows "service returned status <code>:
    // <detail>". Stream shows only its detail, here empty.
    for (const auto& c : {Case{{Kind::NotSignedIn, ""}, "not signed in"},
                          Case{{Kind::NoMeeting, ""}, "no meeting is running"},
                          Case{{Kind::Http, "request or response body error"},
                               "http error: request or response body error"},
                          Case{{Kind::Api, "msg"}, "msg"},
                          Case{{Kind::Status, "oops", 502}, "service returned status 502: oops"},
                          Case{{Kind::Stream, ""}, ""}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.display(), c.text);
    }
}

}  // namespace
