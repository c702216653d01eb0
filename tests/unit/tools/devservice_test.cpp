// The stand-in's own behaviour that the client tests do not show: metering, refusals, what it
// stores. Spoken to over plain HTTP with a raw socket, one request per connection.
#include "devservice.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "util/fd.hpp"

namespace {

using Json = nlohmann::json;

// `raw` keeps the status line, headers and any chunk framing. `body` is everything after the first
// blank line, so a chunked reply's body still carries its chunk sizes.
struct WireReply {
    unsigned status = 0;  // 0: the connection closed without a status line
    std::string body;
    std::string raw;
};

// Sends a single request on its own connection with `Connection: close`, then reads until the peer
// closes. The call therefore returns only once the server ends the connection. A failed connect
// records a test failure and returns status 0.
WireReply raw_request(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& token = "", const std::string& body = "") {
    util::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "connect failed";
        return {};
    }
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // An empty token sends no Authorization header at all; the tests use this for the
    // missing-token case.
    if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
    request += "Content-Type: application/json\r\nConnection: close\r\n";
    // Content-Length is always sent, and it is 0 when there is no body.
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    WireReply reply;
    char buffer[4096];
    // Reads until `recv` returns 0 (peer closed) or an error.
    for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) {
        reply.raw.append(buffer, static_cast<std::size_t>(n));
    }
    // The three characters after "HTTP/1.1 " are the status code. A reply that does not start that
    // way, such as a cut connection, keeps status 0.
    if (reply.raw.starts_with("HTTP/1.1 ")) reply.status = std::stoul(reply.raw.substr(9, 3));
    // With no blank line, `body` stays empty.
    if (auto at = reply.raw.find("\r\n\r\n"); at != std::string::npos) {
        reply.body = reply.raw.substr(at + 4);
    }
    return reply;
}

class DevserviceTest : public ::testing::Test {
  protected:
    // Every server gets the same signed-in account appended to whatever the options hold, so
    // `login()` works in each test.
    void start(devservice::Options options = {}) {
        options.accounts.push_back({"Ana", "ana@example.com", "secret"});
        server_ = devservice::Server::start(options);
    }
    // Paths get the `/api/v1/` prefix added. A null body sends nothing, so tests pass
    // `Json::object()` when they need `{}` sent.
    WireReply call(const std::string& method, const std::string& path, const std::string& token,
                   const Json& body = nullptr) {
        return raw_request(server_->port(), method, "/api/v1/" + path, token,
                           body.is_null() ? "" : body.dump());
    }
    // A non-JSON reply makes `Json::parse` throw, which fails the test rather than returning a
    // token.
    std::string login() {
        auto reply =
            call("POST", "auth/login", "",
                 {{"email", "ana@example.com"}, {"password", "secret"}, {"device_name", "box"}});
        EXPECT_EQ(reply.status, 200u) << reply.body;
        return Json::parse(reply.body).at("token").get<std::string>();
    }
    std::string start_session(const std::string& token) {
        auto reply = call("POST", "sessions", token,
                          {{"language", "en"},
                           {"mode", "meeting"},
                           {"device_name", "box"},
                           {"client_version", "0.2.4"}});
        EXPECT_EQ(reply.status, 200u) << reply.body;
        return Json::parse(reply.body).at("session").at("id").get<std::string>();
    }

    std::unique_ptr<devservice::Server> server_;
};

// Every bearer endpoint is tried with three bad tokens: none, garbage, and the real token with one
// extra character. The real token is still live during these checks, so only an exact match may
// pass.
TEST_F(DevserviceTest, BearerEndpointsRefuseUnknownTokens) {
    start();
    const auto token = login();
    const auto session = start_session(token);
    struct Case {
        const char* method;
        std::string path;
    };
    const Case endpoints[] = {{"POST", "auth/logout"},
                              {"GET", "me"},
                              {"GET", "sessions?limit=5"},
                              {"POST", "sessions"},
                              {"POST", "sessions/" + session + "/token"},
                              {"POST", "sessions/" + session + "/heartbeat"},
                              {"POST", "sessions/" + session + "/end"},
                              {"POST", "sessions/" + session + "/summary"},
                              {"POST", "llm/answer"}};
    for (const auto& endpoint : endpoints) {
        for (const auto& bad : std::vector<std::string>{"", "not-a-token", token + "x"}) {
            SCOPED_TRACE(std::string(endpoint.method) + " " + endpoint.path + " [" + bad + "]");
            auto reply = call(endpoint.method, endpoint.path, bad, Json::object());
            EXPECT_EQ(reply.status, 401u);
            EXPECT_EQ(Json::parse(reply.body).at("code"), "unauthorized");
        }
    }
    // Sign-out ends the token.
    EXPECT_EQ(call("GET", "me", token).status, 200u);
    // Signing out must end the token that was working just before.
    EXPECT_EQ(call("POST", "auth/logout", token, Json::object()).status, 200u);
    EXPECT_EQ(call("GET", "me", token).status, 401u);
}

// The wrong password differs from the real one only in letter case, so the check must compare
// exactly.
TEST_F(DevserviceTest, AccountsRefuseBadSignIns) {
    start();
    struct Case {
        const char* label;
        const char* path;
        Json body;
        unsigned status;
        const char* code;
    };
    const Case cases[] = {
        {"wrong password",
         "auth/login",
         {{"email", "ana@example.com"}, {"password", "Secret"}, {"device_name", "d"}},
         401,
         "invalid_credentials"},
        {"unknown e-mail",
         "auth/login",
         {{"email", "bo@example.com"}, {"password", "secret"}, {"device_name", "d"}},
         401,
         "invalid_credentials"},
        {"e-mail taken",
         "auth/register",
         {{"name", "A"}, {"email", "ana@example.com"}, {"password", "x"}, {"device_name", "d"}},
         409,
         "email_taken"},
        {"missing password",
         "auth/register",
         {{"name", "A"}, {"email", "new@example.com"}, {"device_name", "d"}},
         422,
         "invalid_input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto reply = call("POST", c.path, "", c.body);
        EXPECT_EQ(reply.status, c.status);
        auto body = Json::parse(reply.body);
        EXPECT_EQ(body.at("code"), c.code);
        EXPECT_TRUE(body.at("message").is_string());
    }
    // A successful registration must make the new credentials usable for sign-in straight away.
    auto registered = call(
        "POST", "auth/register", "",
        {{"name", "Bo"}, {"email", "bo@example.com"}, {"password", "pw"}, {"device_name", "d"}});
    ASSERT_EQ(registered.status, 200u);
    EXPECT_EQ(Json::parse(registered.body).at("account").at("name"), "Bo");
    EXPECT_EQ(call("POST", "auth/login", "",
                   {{"email", "bo@example.com"}, {"password", "pw"}, {"device_name", "d"}})
                  .status,
              200u);
}

// The balance is 150,000 micros at 1,000 a second. The beats run: 60 s leaves 90,000; 0 s changes
// nothing; 60 s leaves 30,000. The last 60 s would cost 60,000, so the balance stops at 0 and the
// reply says stop with a reason.
TEST_F(DevserviceTest, HeartbeatsMeterTheBalanceAndStopAtZero) {
    devservice::Options options;
    options.initial_balance_micros = 150 * 1000;  // 150 s at 1000 micros a second
    options.micros_per_second = 1000;
    start(options);
    const auto token = login();
    const auto session = start_session(token);
    const auto beat = "sessions/" + session + "/heartbeat";
    struct Step {
        std::uint64_t seconds;
        std::int64_t balance_after;
        bool stop;
    };
    for (const auto& step : {Step{60, 90'000, false}, Step{0, 90'000, false},
                             Step{60, 30'000, false}, Step{60, 0, true}}) {
        SCOPED_TRACE(step.seconds);
        auto reply = call("POST", beat, token, {{"seconds", step.seconds}});
        ASSERT_EQ(reply.status, 200u) << reply.body;
        auto body = Json::parse(reply.body);
        EXPECT_EQ(body.at("stop"), step.stop);
        EXPECT_EQ(body.at("reason").is_string(), step.stop);
        // 60,000 micros is one minute at this rate, and the division rounds down: 90,000 gives 1
        // and 30,000 gives 0.
        EXPECT_EQ(body.at("remaining_minutes"), step.balance_after / 60'000);
        EXPECT_EQ(server_->balance_micros("ana@example.com"), step.balance_after);
    }
    // A stopped session takes no more beats, and no new session starts on an empty balance.
    EXPECT_EQ(call("POST", beat, token, {{"seconds", 5}}).status, 409u);
    // 402 rather than 409 because this is a new session, refused for lack of balance.
    EXPECT_EQ(call("POST", "sessions", token,
                   {{"language", "en"},
                    {"mode", "meeting"},
                    {"device_name", "b"},
                    {"client_version", "0.2.4"}})
                  .status,
              402u);
    auto me = Json::parse(call("GET", "me", token).body).at("account");
    EXPECT_EQ(me.at("balanceMicros"), 0);
    // 60 + 0 + 60 + 60 = 180. The last beat counts in full even though the balance covered only 30
    // of its seconds, and the refused 5-second beat adds nothing.
    EXPECT_EQ(me.at("secondsUsedToday"), 180);
}

// The grant repeats the three configured values exactly, with no extra fields.
TEST_F(DevserviceTest, GrantsCarryTheConfiguredAccessToken) {
    devservice::Options options;
    options.stt_access_token = "fixed-key";
    options.stt_dev_fallback = true;
    options.stt_expires_in = 30;
    start(options);
    const auto token = login();
    const auto session = start_session(token);
    auto grant =
        Json::parse(call("POST", "sessions/" + session + "/token", token, Json::object()).body)
            .at("stt");
    EXPECT_EQ(grant,
              (Json{{"access_token", "fixed-key"}, {"dev_fallback", true}, {"expires_in", 30}}));
}

// The list is newest first. A session that got no summary shows null, and the summarised one also
// gets a timestamp. `limit` caps the count, and an unknown session id gives 404.
TEST_F(DevserviceTest, SummariesAreListedWithTheirSessions) {
    start();
    const auto token = login();
    const auto first = start_session(token);
    const auto second = start_session(token);
    ASSERT_EQ(call("POST", "sessions/" + first + "/summary", token, {{"summary", "notes"}}).status,
              200u);
    ASSERT_EQ(call("POST", "sessions/" + first + "/end", token, {{"seconds", 0}}).status, 200u);
    auto list = Json::parse(call("GET", "sessions?limit=10", token).body).at("sessions");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].at("id"), second);  // newest first
    EXPECT_TRUE(list[0].at("summary").is_null());
    EXPECT_EQ(list[1].at("summary"), "notes");
    EXPECT_TRUE(list[1].at("summaryAt").is_string());
    EXPECT_EQ(list[1].at("status"), "ended");
    EXPECT_EQ(Json::parse(call("GET", "sessions?limit=1", token).body).at("sessions").size(), 1u);
    EXPECT_EQ(call("POST", "sessions/nope/summary", token, {{"summary", "x"}}).status, 404u);
}

// With no script, the relay echoes the user text as token events. Each word after the first
// arrives with one leading space, so the double space collapses. A `done` event closes the stream.
TEST_F(DevserviceTest, RelayEchoesAsEventsAndScriptsReplaceIt) {
    start();
    const auto token = login();
    const auto session = start_session(token);
    const Json ask = {{"session_id", session}, {"system", "s"}, {"user", "hello  there"}};
    auto echoed = call("POST", "llm/answer", token, ask);
    EXPECT_EQ(echoed.status, 200u);
    EXPECT_NE(echoed.raw.find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(echoed.raw.find("Transfer-Encoding: chunked"), std::string::npos);
    // The chunked framing aside, the events arrive in order.
    const auto hello = echoed.body.find("data: {\"token\":\"hello\"}\n\n");
    const auto there = echoed.body.find("data: {\"token\":\" there\"}\n\n");
    const auto done = echoed.body.find("data: {\"done\":true}\n\n");
    EXPECT_LT(hello, there);
    EXPECT_LT(there, done);
    EXPECT_NE(done, std::string::npos);

    EXPECT_EQ(
        call("POST", "llm/answer", token, {{"session_id", "nope"}, {"system", "s"}, {"user", "u"}})
            .status,
        404u);

    // Scripted chunks are sent as they are, each framed with its own hex length, even when a
    // multi-byte character is split across two of them. The terminating 0 chunk follows.
    server_->set_sse_script({"data:x\r\n", "\xE2\x82", "\xAC\n"});
    auto scripted = call("POST", "llm/answer", token, ask);
    EXPECT_NE(scripted.body.find("8\r\ndata:x\r\n\r\n2\r\n\xE2\x82\r\n2\r\n\xAC\n\r\n0\r\n\r\n"),
              std::string::npos)
        << scripted.body;
}

// A meeting script as tools/sample-meeting/meeting.txt writes one.
constexpr std::string_view kMeetingScript =
    "# a comment\n"
    "name: Alex\n"
    "them 1.0 5.0 Good morning.\n"
    "them 6.0 10.0 Alex, how is the release?\n"
    "answer: It ships on Thursday.\n"
    "me 11.0 12.0 Sure.\n"
    "\n"
    "them 18.0 22.5 What is the biggest risk?\r\n"
    "answer:   The migration,\tand its rollback.  \r\n"
    "summary: Discussed:\n"
    "summary: - The release.\n"
    "summary:\n"
    "summary: Decisions:\n";

// On a parse error, records a failure and returns an empty script, so the test can go on to report
// more.
devservice::MeetingScript meeting_script(std::string_view text) {
    auto parsed = devservice::parse_meeting_script(text);
    if (auto* error = std::get_if<devservice::MeetingScriptError>(&parsed)) {
        ADD_FAILURE() << error->text;
        return {};
    }
    return std::get<devservice::MeetingScript>(std::move(parsed));
}

// The answer an event stream carries: its tokens joined.
std::string streamed_text(const std::string& body) {
    // Takes each "data: " event up to its blank line and parses it without throwing. Only objects
    // with a `token` are joined, so `done` events and unparsable data are skipped.
    std::string text;
    for (auto at = body.find("data: "); at != std::string::npos; at = body.find("data: ", at + 1)) {
        const auto end = body.find("\n\n", at);
        auto event = Json::parse(body.substr(at + 6, end - at - 6), nullptr, false);
        if (event.is_object() && event.contains("token")) text += event["token"].get<std::string>();
    }
    return text;
}

// An answer attaches to the speech line just above it and is trimmed at both ends, but its inner
// tab is kept. CRLF endings are accepted. Summary lines join with "\n", and an empty summary line
// gives a blank line.
TEST(MeetingScriptTest, AnswersFollowTheirSpeechLineAndSummaryLinesJoin) {
    const auto script = meeting_script(kMeetingScript);
    ASSERT_EQ(script.answers.size(), 2u);
    EXPECT_EQ(script.answers[0].question, "Alex, how is the release?");
    EXPECT_EQ(script.answers[0].words, "It ships on Thursday.");
    EXPECT_EQ(script.answers[1].question, "What is the biggest risk?");
    EXPECT_EQ(script.answers[1].words, "The migration,\tand its rollback.");
    EXPECT_EQ(script.summary, "Discussed:\n- The release.\n\nDecisions:");
}

// Errors carry 1-based line numbers, and comment lines count toward them.
TEST(MeetingScriptTest, BadLinesAreNamed) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"answer: too early\n", "line 1: an answer needs a line above it"},
        {"them 1 2 Hello?\nanswer:   \n", "line 2: no words"},
        {"# c\nthem 1.0 2.0\n", "line 2: no text"},
    };
    for (const auto& [text, error] : cases) {
        auto parsed = devservice::parse_meeting_script(text);
        ASSERT_TRUE(std::holds_alternative<devservice::MeetingScriptError>(parsed)) << text;
        EXPECT_EQ(std::get<devservice::MeetingScriptError>(parsed).text, error);
    }
}

// The system prompt picks the mode. For the answer prompt, the reply is the answer to whichever
// scripted question appears last in the user text. A question after the "heard" heading counts as
// last, and a question missing its "?" matches nothing. The summary prompt gets the summary, and
// other prompts get nothing.
TEST(MeetingScriptTest, RepliesWithTheAnswerWhoseQuestionComesLast) {
    const auto script = meeting_script(kMeetingScript);
    const std::string answer = "You are helping Alex.";
    const std::string summary = "You are summarising a meeting from its speaker-tagged transcript.";
    const std::string notes = "You are taking notes on ONE PART of a longer meeting transcript.";
    const std::string transcript = "Transcript (most recent last):\n[them] Good morning.\n";
    const std::string release = "[them] Alex, how is the release?\n";
    const std::string risk = "[them] What is the biggest risk?\n";
    const std::string heard = "\nThe question to answer, as the app heard it:\n";
    struct Case {
        std::string system, user;
        std::optional<std::string> reply;
    };
    const std::vector<Case> cases = {
        {answer, transcript + release, "It ships on Thursday."},
        {answer, transcript + release + "[me] Sure.\n" + risk, "The migration,\tand its rollback."},
        {answer, transcript + risk + release, "It ships on Thursday."},
        {answer, transcript + release + risk + heard + "Alex, how is the release?",
         "It ships on Thursday."},
        {answer, transcript + "[them] What is the biggest risk", std::nullopt},
        {answer, transcript, std::nullopt},
        {summary, "Meeting transcript:\n" + release + risk,
         "Discussed:\n- The release.\n\nDecisions:"},
        {notes, "Meeting transcript:\n" + release, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(devservice::scripted_reply(script, c.system, c.user), c.reply) << c.user;
    }
    const auto no_summary = meeting_script("them 1 2 Alex, how is the release?\nanswer: Fine.\n");
    // A script with no summary lines gives no reply to the summary prompt.
    EXPECT_EQ(devservice::scripted_reply(no_summary, summary, release), std::nullopt);
}

// A matched prompt streams the scripted text. An unmatched one falls back to the echo, which
// collapses the double space and drops the trailing newline.
TEST_F(DevserviceTest, RelayStreamsTheMeetingScriptsRepliesAndEchoesTheRest) {
    devservice::Options options;
    options.meeting_script = meeting_script(kMeetingScript);
    start(options);
    const auto token = login();
    const auto session = start_session(token);
    struct Case {
        std::string system, user, streamed;
    };
    const std::vector<Case> cases = {
        {"You are helping Alex.", "[them] What is the biggest risk?\n",
         "The migration,\tand its rollback."},
        {"You are summarising a meeting from its speaker-tagged transcript.",
         "Meeting transcript:\n[them] Good morning.\n", "Discussed:\n- The release.\n\nDecisions:"},
        {"You are helping Alex.", "[them] Good  morning.\n", "[them] Good morning."},
    };
    for (const auto& c : cases) {
        auto reply = call("POST", "llm/answer", token,
                          {{"session_id", session}, {"system", c.system}, {"user", c.user}});
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(streamed_text(reply.body), c.streamed) << reply.body;
    }
}

// Every summary line that does not start with "- " is taken as a section heading. The sample must
// have exactly these four, in this order, and every scripted question must end in "?".
TEST(MeetingScriptTest, TheSampleMeetingAnswersItsQuestionsAndSummarisesInFourSections) {
    const auto path =
        std::filesystem::path(VANTREL_TEST_FIXTURES) / "../../tools/sample-meeting" / "meeting.txt";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    const auto script = meeting_script(std::string{std::istreambuf_iterator<char>(in), {}});
    ASSERT_EQ(script.answers.size(), 2u);
    for (const auto& answer : script.answers) EXPECT_TRUE(answer.question.ends_with("?"));
    std::vector<std::string> sections;
    std::istringstream lines(script.summary);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("- ")) sections.push_back(line);
    }
    EXPECT_EQ(sections, (std::vector<std::string>{
                            "Discussed:", "Decisions:", "Action items:", "Open questions:"}));
}

// An override answers whatever the token, and a cut closes the connection without sending a byte.
// After `clear_overrides` the real handler refuses the made-up token.
TEST_F(DevserviceTest, OverridesCutsAndTheRecord) {
    start();
    server_->set_override("GET", "me", {503, "down", "text/plain"});
    auto overridden = call("GET", "me", "any");
    EXPECT_EQ(overridden.status, 503u);
    EXPECT_EQ(overridden.body, "down");
    server_->set_cut("POST", "auth/login", true);
    EXPECT_EQ(raw_request(server_->port(), "POST", "/api/v1/auth/login", "", "{}").raw, "");
    server_->clear_overrides();
    EXPECT_EQ(call("GET", "me", "any").status, 401u);

    auto recorded = server_->requests();
    // The three requests are the overridden GET, the cut POST and the GET after clearing. A cut
    // request is still recorded with its body, and headers are kept as sent.
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[1].method, "POST");
    EXPECT_EQ(recorded[1].target, "/api/v1/auth/login");
    EXPECT_EQ(recorded[1].body, "{}");
    bool saw_authorization = false;
    for (const auto& [name, value] : recorded[0].headers) {
        if (name == "Authorization") saw_authorization = value == "Bearer any";
    }
    EXPECT_TRUE(saw_authorization);
}

// The log holds only the method and target of each request, so no password, token or body reaches
// the file.
TEST_F(DevserviceTest, RequestLogNamesEachRequestWithoutItsSecrets) {
    const auto log = std::filesystem::path(::testing::TempDir()) / "devservice-requests.log";
    std::filesystem::remove(log);
    devservice::Options options;
    options.request_log = log;
    start(options);
    const auto token = login();
    EXPECT_EQ(call("GET", "sessions?limit=20", token).status, 200u);
    server_.reset();  // flushes and closes the file
    std::ifstream in(log);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(text, "POST /api/v1/auth/login\nGET /api/v1/sessions?limit=20\n");
    std::filesystem::remove(log);
}

// Queued replies are used first, one per request and in order, and only then does the override
// answer. The second queued reply leaves out its content type.
TEST_F(DevserviceTest, QueuedRepliesAreUsedOncePerRequestInOrder) {
    start();
    server_->set_override("GET", "me", {503, "overridden", "text/plain"});
    server_->queue_replies("GET", "me", {{500, "first", "text/plain"}, {200, R"({"n":2})"}});
    const std::vector<std::pair<unsigned, std::string>> expected = {
        {500, "first"}, {200, R"({"n":2})"}, {503, "overridden"}};
    for (const auto& [status, body] : expected) {
        auto reply = call("GET", "me", "any");
        EXPECT_EQ(reply.status, status);
        EXPECT_EQ(reply.body, body);
    }
    // Queued replies go before cuts; clearing drops what is still queued.
    server_->set_cut("GET", "me", true);
    server_->queue_replies("GET", "me", {{202, "queued"}, {203, "dropped"}});
    EXPECT_EQ(call("GET", "me", "any").status, 202u);
    server_->clear_overrides();
    EXPECT_EQ(call("GET", "me", "any").status, 401u);
}

// Each chunk's write time is recorded. The first write comes no earlier than the request's
// arrival, and consecutive writes are at least the pacing apart.
TEST_F(DevserviceTest, QueuedEventStreamRecordsWhenEachChunkWasWritten) {
    start();
    constexpr std::chrono::milliseconds kPacing{20};
    devservice::Server::EventScript script{{"data: a\n\n", "data: b\n\n", "data: c\n\n"}, kPacing};
    server_->queue_replies("POST", "llm/answer", {{200, "", "", script}});
    auto reply = call("POST", "llm/answer", "any", Json::object());
    EXPECT_NE(reply.raw.find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(reply.body.find("data: c\n\n"), std::string::npos) << reply.body;

    auto recorded = server_->requests();
    ASSERT_EQ(recorded.size(), 1u);
    const auto& written = recorded[0].chunks_written;
    ASSERT_EQ(written.size(), 3u);
    EXPECT_LE(recorded[0].at, written[0]);
    EXPECT_GE(written[1] - written[0], kPacing);
    EXPECT_GE(written[2] - written[1], kPacing);
}

// Waiting until one request is recorded makes sure the held request arrived first, which fixes the
// order of the record. The held request took the only queued reply, so the second request gets the
// real 401.
TEST_F(DevserviceTest, HeldReplyWaitsForItsReleaseWhileOthersGoOn) {
    start();
    auto hold = std::make_shared<devservice::Server::Hold>();
    server_->queue_replies("GET", "me", {{200, "held", "text/plain", std::nullopt, hold}});
    std::promise<WireReply> held_reply;
    std::thread first([&] { held_reply.set_value(call("GET", "me", "any")); });
    auto held = held_reply.get_future();
    ASSERT_TRUE(server_->wait_for_requests(1, std::chrono::seconds(10)));
    // A second request in flight is served while the first is held.
    EXPECT_EQ(call("GET", "me", "any").status, 401u);
    // A zero wait shows the held reply has still not arrived after the second request was served.
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    hold->release();
    EXPECT_EQ(held.get().body, "held");
    first.join();
    auto recorded = server_->requests();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_LE(recorded[0].at, recorded[1].at);
}

}  // namespace
