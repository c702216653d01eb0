/*
 * Tests the command dispatcher, and two real commands, through a headless shell fixture. Each test
 * builds a fixture and installs a command handler that sends each invocation to
 * commands::dispatch_from over a chosen table: the real table, stubs under its names, or
 * TestTable. It then invokes commands by name from a page label and reads the shell's answers,
 * matching them by request id. TestTable's static release and released are shared between the slow
 * body and the test that frees it, so that test resets them before invoking. The last two tests go
 * through invoke_one against the real table.
 */
#include "commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "dispatch.hpp"
#include "languages.hpp"
#include "rt/notify.hpp"
#include "shell/fixture.hpp"
#include "test_support.hpp"

namespace {

using testing_support::HeadlessFixture;
using testing_support::invoke_one;
using Json = nlohmann::json;

// The expected set catches a missing or extra name, and the insert check below catches a name
// listed twice, which the set comparison alone would hide.
TEST(Dispatcher, TableHoldsAllTwentyFiveCommands) {
    const std::set<std::string> expected = {
        "get_config",
        "set_config",
        "list_languages",
        "preview_rivivud_opacity",
        "set_click_through",
        "move_to_next_display",
        "open_settings",
        "restart_app",
        "check_permissions",
        "request_screen_access",
        "open_screen_privacy_settings",
        "set_capture",
        "set_name_listening",
        "load_context_file",
        "end_session",
        "trigger_manual",
        "service_status",
        "service_login",
        "service_register",
        "service_logout",
        "account_refresh",
        "recent_meetings",
        "start_meeting",
        "update_check",
        "update_install",
    };
    std::set<std::string> names;
    for (const auto& row : commands::command_table()) {
        // insert returns false in .second when the name is already present, so a duplicate row
        // fails here and the message names it.
        EXPECT_TRUE(names.insert(std::string(row.name)).second) << row.name;
    }
    EXPECT_EQ(names, expected);
}

TEST(Dispatcher, MatchesNamesExactly) {
    struct Case {
        std::string name;
        bool handled;
    };
    std::vector<Case> cases;
    for (const auto& row : commands::command_table())
        cases.push_back({std::string(row.name), true});
    // Each negative case differs from a real name by a dropped or added byte, by case, or by a
    // trailing space, so matching on a prefix, on length or without regard to case would wrongly
    // answer one of them.
    cases.push_back({"get_confi", false});                      // 9 bytes
    cases.push_back({"open_screen_privacy_settingss", false});  // 29 bytes
    cases.push_back({"get_confiG", false});                     // one byte changed
    cases.push_back({"Get_config", false});
    cases.push_back({"list_languagez", false});
    cases.push_back({"get_config ", false});
    cases.push_back({"", false});

    // The real table's names over bodies that only answer: matching is what is tested here,
    // and the real bodies reach the credential store and the service.
    static std::vector<commands::CommandRow> named;
    named.clear();
    for (const auto& row : commands::command_table()) {
        named.push_back(
            {row.name, [](const commands::CommandContext&) -> rt::Task<commands::Answer> {
                 co_return commands::answer_null();
             }});
    }
    HeadlessFixture fixture;
    fixture.shell->set_command_handler([state = fixture.state](shell::InvokeRequest request) {
        return commands::dispatch_from(named, state, std::move(request));
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = fixture.shell->invoke("rivivud", c.name);
        std::optional<shell::InvokeOutcome> outcome;
        // Only the answer whose request equals this invocation's id is kept, so any other answer
        // in the list cannot satisfy the case.
        for (const auto& answer : fixture.shell->wait_for_answers(id)) {
            if (answer.request == id) outcome = answer.outcome;
        }
        ASSERT_TRUE(outcome.has_value());
        // A handled name must give a value outcome; an unhandled one must give an error whose text
        // is exactly "Command <name> not found".
        if (c.handled) {
            EXPECT_TRUE(outcome->has_value());
        } else {
            ASSERT_FALSE(outcome->has_value());
            EXPECT_EQ(outcome->error(), "Command " + c.name + " not found");
        }
    }
}

// Commands of a table made for the test: arguments of each kind, and slow bodies.
struct TestTable {
    // Shared by slow and the test that frees it: released is the condition and release the
    // wake-up, so both must be reset before each use.
    static inline std::shared_ptr<rt::Notify> release;
    static inline std::atomic<bool> released{false};

    // Answers the parsed bool back as JSON, which is how the "bool given" case expects the text
    // "true".
    static rt::Task<commands::Answer> flag(const commands::CommandContext& context) {
        auto running = context.arg_bool("running");
        if (!running) co_return commands::answer_error(running.error());
        co_return commands::answer_json(Json(*running));
    }
    // email is read and checked before password, so when both are bad the error names email, as
    // the "first bad key named" case expects.
    static rt::Task<commands::Answer> login(const commands::CommandContext& context) {
        auto email = context.arg_string("email");
        if (!email) co_return commands::answer_error(email.error());
        auto password = context.arg_string("password");
        if (!password) co_return commands::answer_error(password.error());
        co_return commands::answer_json(Json(*email));
    }
    // The outer result fails on a bad value; an empty inner optional covers both an absent key and
    // null, and both answer the string "absent".
    static rt::Task<commands::Answer> recent(const commands::CommandContext& context) {
        auto limit = context.arg_optional_u32("limit");
        if (!limit) co_return commands::answer_error(limit.error());
        co_return commands::answer_json(*limit ? Json(**limit) : Json("absent"));
    }
    // The notified handle is taken before released is read, and released is checked again after
    // each wake, so the body returns once the test sets released and notifies.
    static rt::Task<commands::Answer> slow(const commands::CommandContext&) {
        for (;;) {
            auto notified = release->notified();
            if (released) break;
            co_await notified.wait();
        }
        co_return commands::answer_json(Json("slow"));
    }
    static rt::Task<commands::Answer> quick(const commands::CommandContext&) {
        co_return commands::answer_null();
    }
    // Asks the app to relaunch and gives no answer, so the page never hears back for this request.
    static rt::Task<commands::Answer> relaunch(const commands::CommandContext& context) {
        context.app.request_relaunch();
        co_return commands::no_answer();
    }

    // The rows reuse real command names with the test's bodies, so invocations by those names
    // reach these functions instead of the real ones.
    static constexpr std::array rows = {
        commands::CommandRow{"set_capture", &flag},
        commands::CommandRow{"service_login", &login},
        commands::CommandRow{"recent_meetings", &recent},
        commands::CommandRow{"end_session", &slow},
        commands::CommandRow{"set_name_listening", &quick},
        commands::CommandRow{"restart_app", &relaunch},
    };
};

void use_test_table(HeadlessFixture& fixture) {
    fixture.shell->set_command_handler([state = fixture.state](shell::InvokeRequest request) {
        return commands::dispatch_from(TestTable::rows, state, std::move(request));
    });
}

TEST(Dispatcher, ReadsArgumentsOrRejectsThem) {
    struct Case {
        const char* label;
        std::string command;
        Json args;
        shell::InvokeOutcome expected;
    };
    // Wraps error text as a failed outcome; a successful outcome is the answer's JSON text, such
    // as "true" or "\"absent\"".
    const auto error = [](std::string text) {
        return shell::InvokeOutcome(util::unexpected(text));
    };
    const std::vector<Case> cases = {
        {"bool given", "set_capture", {{"running", true}}, std::string("true")},
        {"missing key", "set_capture", Json::object(),
         error("invalid args `running` for command `set_capture`: command set_capture missing "
               "required key running")},
        {"string for bool",
         "set_capture",
         {{"running", "yes"}},
         error("invalid args `running` for command `set_capture`: invalid type: string \"yes\", "
               "expected a boolean")},
        {"null for bool",
         "set_capture",
         {{"running", nullptr}},
         error("invalid args `running` for command `set_capture`: invalid type: null, expected a "
               "boolean")},
        {"first bad key named",
         "service_login",
         {{"password", 5}},
         error("invalid args `email` for command `service_login`: command service_login missing "
               "required key email")},
        {"second key checked",
         "service_login",
         {{"email", "a@b.c"}, {"password", 5}},
         error("invalid args `password` for command `service_login`: invalid type: integer `5`, "
               "expected a string")},
        {"optional absent", "recent_meetings", Json::object(), std::string("\"absent\"")},
        {"optional null", "recent_meetings", {{"limit", nullptr}}, std::string("\"absent\"")},
        {"optional given", "recent_meetings", {{"limit", 7}}, std::string("7")},
        {"optional negative",
         "recent_meetings",
         {{"limit", -1}},
         error("invalid args `limit` for command `recent_meetings`: invalid value: integer `-1`, "
               "expected u32")},
        {"optional wrong type",
         "recent_meetings",
         {{"limit", "7"}},
         error("invalid args `limit` for command `recent_meetings`: invalid type: string \"7\", "
               "expected u32")},
    };
    HeadlessFixture fixture;
    use_test_table(fixture);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto id = fixture.shell->invoke("settings", c.command, c.args);
        const auto answers = fixture.shell->wait_for_answers(id);
        const auto found = std::find_if(answers.begin(), answers.end(),
                                        [&](const auto& a) { return a.request == id; });
        ASSERT_NE(found, answers.end());
        // Success or failure is compared first, so a case never dereferences the wrong side of the
        // outcome.
        ASSERT_EQ(found->outcome.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(*found->outcome, *c.expected);
        } else {
            EXPECT_EQ(found->outcome.error(), c.expected.error());
        }
    }
}

TEST(Dispatcher, AnswersEachRequestOnceAndSlowCommandsHoldUpNothing) {
    HeadlessFixture fixture;
    TestTable::release = std::make_shared<rt::Notify>();
    TestTable::released = false;
    use_test_table(fixture);

    // Both slow requests are invoked before the quick one, so its answer coming first shows the
    // slow bodies hold up neither the dispatcher nor later requests.
    const auto slow_a = fixture.shell->invoke("rivivud", "end_session");
    const auto slow_b = fixture.shell->invoke("rivivud", "end_session");
    const auto quick = fixture.shell->invoke("rivivud", "set_name_listening");
    const auto relaunch = fixture.shell->invoke("settings", "restart_app");

    // The quick command is answered while both slow ones still wait.
    auto answers = fixture.shell->wait_for_answers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].request, quick);
    EXPECT_EQ(*answers[0].outcome, "null");

    // released is set before notify_waiters so each slow body, on waking, finds it true and leaves
    // its loop.
    TestTable::released = true;
    TestTable::release->notify_waiters();
    answers = fixture.shell->wait_for_answers(3);
    std::map<std::uint64_t, int> count;
    for (const auto& answer : answers) ++count[answer.request];
    // quick appears in the expected map, so the three answers here include the one already read;
    // each id counting exactly 1 shows no request was answered twice.
    EXPECT_EQ(count, (std::map<std::uint64_t, int>{{slow_a, 1}, {slow_b, 1}, {quick, 1}}));
    EXPECT_EQ(count.count(relaunch), 0u);  // the relaunching command never answers
    // The relaunch body ran once even though it gave no answer.
    EXPECT_EQ(fixture.shell->relaunch_requests(), 1);
}

// A body that throws is logged as a failure; one cancelled because the runtime shuts down
// (a relaunch while the service is asked) is not. Either way the page gets its one answer.
TEST(Dispatcher, LogsAFailingBodyButNotOneCancelledAtShutdown) {
    // Statics let the captureless case lambdas reach this state; never is notified by nothing, so
    // only a shutdown can end the wait on it.
    static std::atomic<bool> waiting{false};
    static std::shared_ptr<rt::Notify> never;
    struct Case {
        const char* label;
        commands::CommandBody body;
        bool shut_down;  // the runtime shuts down while the body waits
        const char* answer;
        std::size_t failures;
        std::size_t cancellations;
    };
    const Case cases[] = {
        {"a fault",
         [](const commands::CommandContext&) -> rt::Task<commands::Answer> {
             // The co_return after the throw makes the lambda a coroutine, so the exception is
             // raised inside the task rather than by the call that creates it.
             throw std::runtime_error("boom");
             co_return commands::answer_null();
         },
         false, "boom", 1, 0},
        {"cancelled by the shutdown",
         [](const commands::CommandContext&) -> rt::Task<commands::Answer> {
             auto notified = never->notified();
             // waiting is set only after the waiter is taken, so the test shuts the runtime down
             // only after the body has reached its wait.
             waiting = true;
             co_await notified.wait();
             co_return commands::answer_null();
         },
         true, "Operation canceled [system:125]", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing_support::LogCapture logs;
        never = std::make_shared<rt::Notify>();
        waiting = false;
        // Static for the same reason as named above: the handler lambda captures only state, and
        // the table is reassigned for each case.
        static std::vector<commands::CommandRow> table;
        table = {commands::CommandRow{"service_status", c.body}};
        HeadlessFixture fixture;
        fixture.shell->set_command_handler([state = fixture.state](shell::InvokeRequest request) {
            return commands::dispatch_from(table, state, std::move(request));
        });
        const auto id = fixture.shell->invoke("settings", "service_status");
        if (c.shut_down) {
            while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            fixture.runtime.shutdown();
        }
        const auto answers = fixture.shell->wait_for_answers(1);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].request, id);
        ASSERT_FALSE(answers[0].outcome.has_value());
        EXPECT_EQ(answers[0].outcome.error(), c.answer);
        // The two log counts tell a fault from a cancellation: a throw logs one failure and no
        // cancellation, a shutdown the reverse.
        EXPECT_EQ(logs.with_message("command failed").size(), c.failures);
        EXPECT_EQ(logs.with_message("command cancelled").size(), c.cancellations);
    }
}

TEST(Commands, GetConfigAnswersTheRecordInFieldOrder) {
    struct Case {
        const char* label;
        float opacity;
        const char* opacity_text;
    };
    // Opacity is written as given: 0.72 prints as 0.72, 1.0 keeps its decimal, 2.5 is not clamped,
    // and infinity, which JSON cannot hold, becomes null.
    const Case cases[] = {
        {"default", 0.72f, "0.72"},
        {"one", 1.0f, "1.0"},
        {"above the range is kept", 2.5f, "2.5"},
        {"not finite", std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto config = config::config_defaults();
        config.user_name = "Ada";
        config.aliases = {"A"};
        config.mode = config::Mode::Interview;
        config.rivivud_opacity = c.opacity;
        HeadlessFixture fixture(config);
        const auto outcome = invoke_one(fixture, "get_config");
        ASSERT_TRUE(outcome.has_value());
        // The expected text fixes the field order; service_url and system_prompt come from the
        // defaults through Json dump, so any escaping in them matches.
        const std::string expected =
            "{\"serviceUrl\":" + Json(config.service_url).dump() +
            ",\"accountEmail\":\"\",\"userName\":\"Ada\",\"aliases\":[\"A\"],\"hotkey\":"
            "\"CmdOrCtrl+Shift+Space\",\"systemPrompt\":" +
            Json(config.system_prompt).dump() +
            ",\"mode\":\"interview\",\"roleContext\":\"\",\"cvContext\":\"\",\"suppressEcho\":"
            "true,\"rivivudOpacity\":" +
            c.opacity_text + ",\"language\":\"en\"}";
        EXPECT_EQ(*outcome, expected);
    }
}

TEST(Commands, ListLanguagesAnswersTheTable) {
    HeadlessFixture fixture;
    const auto outcome = invoke_one(fixture, "list_languages");
    ASSERT_TRUE(outcome.has_value());
    const auto rows = Json::parse(*outcome);
    // 56 rows: the auto-detect entry first, English at index 14, Vietnamese last at index 55.
    ASSERT_EQ(rows.size(), 56u);
    // The raw prefix checks the first object's exact text, key order included, which comparing
    // parsed values would not.
    EXPECT_EQ(outcome->substr(0, 54),
              R"j([{"code":"multi","label":"Multilingual (auto-detect)"})j");
    EXPECT_EQ(rows[14], (Json{{"code", "en"}, {"label", "English"}}));
    EXPECT_EQ(rows[55], (Json{{"code", "vi"}, {"label", "Vietnamese"}}));
}

}  // namespace
