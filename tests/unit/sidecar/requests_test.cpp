#include "sidecar/requests.hpp"

#include <gtest/gtest.h>

#include "../test_support.hpp"
#include "rig.hpp"

namespace {

using namespace std::chrono_literals;
using sidecar_test::frame;
using sidecar_test::SupervisorRig;
using testing_support::run_task;

std::string describe(const util::Expected<void, sidecar::SidecarError>& r) {
    return r ? "ok" : r.error().display();
}
std::string describe(const std::optional<std::string>& r) {
    return r ? *r : "<nothing>";
}
std::string describe(const util::Expected<std::string, std::string>& r) {
    return r ? *r : "error: " + r.error();
}

std::string ocr_frame(std::string_view text) {
    return frame(2, nlohmann::json{{"type", "ocr"}, {"text", text}}.dump());
}
std::string doc_frame(std::string_view text) {
    return frame(2, nlohmann::json{{"type", "doc"}, {"text", text}}.dump());
}

TEST(SidecarRequests, WithoutSidecarEachFailsAtOnceAndTouchesNoSlot) {
    rt::Runtime runtime;
    auto link = std::make_shared<util::Guarded<sidecar::SidecarLink>>();
    struct Case {
        const char* name;
        std::function<std::string()> request;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"start audio", [&] { return describe(sidecar::send_start_audio(link)); },
         "sidecar not running"},
        {"stop audio", [&] { return describe(sidecar::send_stop_audio(link)); },
         "sidecar not running"},
        {"screen text",
         [&] { return describe(run_task(runtime, sidecar::request_screen_text(link))); },
         "<nothing>"},
        {"document",
         [&] { return describe(run_task(runtime, sidecar::request_document_text(link, "/a.md"))); },
         "error: sidecar is not running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = rt::Clock::now();
        EXPECT_EQ(c.request(), c.outcome);
        EXPECT_LT(rt::Clock::now() - started, 1s);
        EXPECT_FALSE(link->lock()->ocr_reply.has_value());
        EXPECT_FALSE(link->lock()->doc_reply.has_value());
    }
}

// A sidecar that stays up, reports audio on at start, and answers through `respond`.
SupervisorRig responsive_sidecar(
    std::function<void(shell::ScriptedProcess&, std::string_view)> respond) {
    return SupervisorRig(
        [respond](const std::string&, const std::shared_ptr<shell::ScriptedProcess>& child)
            -> util::Expected<void, std::string> {
            child->on_write(respond);
            child->write_stdout(sidecar_test::status_true_frame());
            return {};
        });
}

// Waits until the running child is in the link (its status frame comes after).
rt::Task<bool> sidecar_up(SupervisorRig& rig) {
    auto up = co_await sidecar_test::next_within(rig.status.receiver, 5s);
    co_return up == std::optional<bool>(true);
}

TEST(SidecarRequests, LinesAreCompactWithKeysInOrder) {
    rt::Runtime runtime;
    auto rig = responsive_sidecar([](shell::ScriptedProcess& child, std::string_view line) {
        if (line.find("extract_text") != std::string_view::npos)
            child.write_stdout(doc_frame("doc body"));
    });
    std::string start, document;
    run_task(runtime, rig.run([&]() -> rt::Task<void> {
        EXPECT_TRUE(co_await sidecar_up(rig));
        start = describe(sidecar::send_start_audio(rig.link));
        const std::string path = "/tmp/my \"best\" cv.md";
        document = describe(co_await sidecar::request_document_text(rig.link, path));
        EXPECT_TRUE(sidecar::send_stop_audio(rig.link).has_value());
    }()));
    EXPECT_EQ(start, "ok");
    EXPECT_EQ(document, "doc body");
    ASSERT_EQ(rig.spawner.children().size(), 1u);
    EXPECT_EQ(rig.spawner.children()[0]->stdin_bytes(),
              "{\"cmd\":\"start_audio\"}\n"
              "{\"cmd\":\"extract_text\",\"path\":\"/tmp/my \\\"best\\\" cv.md\"}\n"
              "{\"cmd\":\"stop_audio\"}\n");
}

TEST(SidecarRequests, WriteFailureGivesTheShellText) {
    rt::Runtime runtime;
    auto rig = responsive_sidecar(nullptr);
    std::vector<std::string> outcomes;
    run_task(runtime, rig.run([&]() -> rt::Task<void> {
        EXPECT_TRUE(co_await sidecar_up(rig));
        rig.spawner.children()[0]->fail_writes("Broken pipe (os error 32)");
        outcomes.push_back(describe(sidecar::send_start_audio(rig.link)));
        outcomes.push_back(describe(co_await sidecar::request_screen_text(rig.link)));
        const std::string path = "/a.md";
        outcomes.push_back(describe(co_await sidecar::request_document_text(rig.link, path)));
    }()));
    EXPECT_EQ(outcomes,
              (std::vector<std::string>{"shell error: Broken pipe (os error 32)", "<nothing>",
                                        "error: shell error: Broken pipe (os error 32)"}));
}

TEST(SidecarRequests, ScreenTextWithinTheDeadlineOnly) {
    rt::Runtime runtime;
    struct Plan {
        std::string text;
        rt::Clock::duration delay;
    };
    auto plans = std::make_shared<util::Guarded<std::deque<Plan>>>();
    auto rig = SupervisorRig(
        [plans](const std::string&, const std::shared_ptr<shell::ScriptedProcess>& child)
            -> util::Expected<void, std::string> {
            std::weak_ptr<shell::ScriptedProcess> weak = child;
            child->on_write([plans, weak](shell::ScriptedProcess&, std::string_view) {
                auto plan = plans->with([](std::deque<Plan>& p) {
                    auto next = p.front();
                    p.pop_front();
                    return next;
                });
                sidecar_test::reply_later(weak.lock(), ocr_frame(plan.text), plan.delay);
            });
            child->write_stdout(sidecar_test::status_true_frame());
            return {};
        });
    const sidecar::RequestTimings timings{300ms, 20s};
    struct Case {
        const char* name;
        Plan plan;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"reply inside the deadline", {"on screen", 50ms}, "on screen"},
        {"reply after the deadline", {"too late", 700ms}, "<nothing>"},
        {"the next request gets its own reply, not the late one", {"fresh", 0ms}, "fresh"},
        {"an empty text is a text", {"", 0ms}, ""},
    };
    run_task(runtime, rig.run([&]() -> rt::Task<void> {
        EXPECT_TRUE(co_await sidecar_up(rig));
        // No SCOPED_TRACE here: its trace stack is per thread, and the body moves between them.
        for (const auto& c : cases) {
            plans->with([&](std::deque<Plan>& p) { p.push_back(c.plan); });
            EXPECT_EQ(describe(co_await sidecar::request_screen_text(rig.link, timings)), c.outcome)
                << c.name;
        }
        EXPECT_FALSE(rig.link->lock()->ocr_reply.has_value());
    }()));
}

TEST(SidecarRequests, NewerDocumentRequestDisplacesTheOlderAndKeepsItsReply) {
    rt::Runtime runtime;
    auto written = rt::unbounded_channel<std::string>();
    auto rig =
        SupervisorRig([tx = written.sender](const std::string&,
                                            const std::shared_ptr<shell::ScriptedProcess>& child)
                          -> util::Expected<void, std::string> {
            std::weak_ptr<shell::ScriptedProcess> weak = child;
            child->on_write([tx, weak](shell::ScriptedProcess&, std::string_view line) {
                (void)tx.send(std::string(line));
                // The newer request's reply comes after the older requester has given up.
                if (line.find("b.md") != std::string_view::npos) {
                    sidecar_test::reply_later(weak.lock(), doc_frame("text of b"), 100ms);
                }
            });
            child->write_stdout(sidecar_test::status_true_frame());
            return {};
        });
    std::string first, second;
    run_task(runtime, rig.run([&]() -> rt::Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        EXPECT_TRUE(co_await sidecar_up(rig));
        auto older = [&]() -> rt::Task<void> {
            const std::string path = "/docs/a.md";
            first = describe(co_await sidecar::request_document_text(rig.link, path));
        };
        auto newer = [&]() -> rt::Task<void> {
            co_await written.receiver.recv();  // the older request's line is out
            const std::string path = "/docs/b.md";
            const sidecar::RequestTimings timings{3s, 2s};
            second = describe(co_await sidecar::request_document_text(rig.link, path, timings));
        };
        co_await (older() && newer());
    }()));
    EXPECT_EQ(first, "error: timed out reading the document after 20s");
    EXPECT_EQ(second, "text of b");
}

TEST(SidecarRequests, DocumentErrorIsGivenUnchanged) {
    rt::Runtime runtime;
    auto rig = responsive_sidecar([](shell::ScriptedProcess& child, std::string_view) {
        child.write_stdout(
            frame(2, R"({"type":"doc","text":"","error":"unsupported file: x.pdf"})"));
    });
    std::string outcome;
    run_task(runtime, rig.run([&]() -> rt::Task<void> {
        EXPECT_TRUE(co_await sidecar_up(rig));
        const std::string path = "x.pdf";
        outcome = describe(co_await sidecar::request_document_text(rig.link, path));
    }()));
    EXPECT_EQ(outcome, "error: unsupported file: x.pdf");
}

}  // namespace
