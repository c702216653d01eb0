/*
 * Tests the shell's requests to the sidecar: start and stop audio lines, which need no reply, and
 * screen-text and document requests, which wait for one. Most cases run a SupervisorRig whose
 * scripted child answers each line written to its stdin by writing frames to its stdout, either at
 * once or after a delay through OrderedReplies. The shared link counts lines sent and replies
 * received per kind and holds at most one reply slot per kind. A reply reaches the slot only when
 * it answers the line the slot's ordinal names. The outcome_text overloads turn every result into
 * one string, so each row compares a single value.
 */
#include "sidecar/requests.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "../test_support.hpp"
#include "rig.hpp"

namespace {

using namespace std::chrono_literals;
using sidecar_test::frame;
using sidecar_test::SupervisorRig;
using testing_support::run_task;

// A send result gives "ok" or its error's display text; the overloads below do the same for screen
// text ("<nothing>" when absent) and for documents ("error: " plus the error).
std::string outcome_text(const util::Expected<void, sidecar::SidecarError>& r) {
    return r ? "ok" : r.error().display();
}
std::string outcome_text(const std::optional<std::string>& r) {
    return r ? *r : "<nothing>";
}
std::string outcome_text(const util::Expected<std::string, std::string>& r) {
    return r ? *r : "error: " + r.error();
}

// Wraps an OCR or document reply, serialised by nlohmann::json, in a type 2 (JSON) frame.
std::string ocr_frame(std::string_view text) {
    return frame(2, nlohmann::json{{"type", "ocr"}, {"text", text}}.dump());
}
std::string text_doc_frame(std::string_view text) {
    return frame(2, nlohmann::json{{"type", "doc"}, {"text", text}}.dump());
}

// With a link that has no running child, each request must return within a second and leave no
// reply slot behind. The kinds fail in different shapes: an error for the sends, no value for
// screen text, and an error text for documents.
TEST(SidecarRequests, WithoutSidecarEachFailsAtOnceAndTouchesNoSlot) {
    rt::Runtime runtime;
    auto link = std::make_shared<util::Guarded<sidecar::SidecarLink>>();
    struct Case {
        const char* name;
        std::function<std::string()> request;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"start audio", [&] { return outcome_text(sidecar::send_start_audio(link)); },
         "sidecar not running"},
        {"stop audio", [&] { return outcome_text(sidecar::send_stop_audio(link)); },
         "sidecar not running"},
        {"screen text",
         [&] { return outcome_text(run_task(runtime, sidecar::request_screen_text(link))); },
         "<nothing>"},
        {"document",
         [&] {
             return outcome_text(run_task(runtime, sidecar::request_document_text(link, "/a.md")));
         },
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
    // Installs respond as the child's write handler, writes a status frame with audio on, and
    // reports the spawn as successful.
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
    // A false status and no status within 5s both count as not up.
    auto up = co_await sidecar_test::next_within(rig.status.receiver, 5s);
    co_return up == std::optional<bool>(true);
}

// Lines must be compact JSON with cmd first, one per line, in the order the calls were made. The
// quotes inside the path come out escaped, and all three lines go to a single child.
TEST(SidecarRequests, LinesAreCompactWithKeysInOrder) {
    rt::Runtime runtime;
    auto rig = responsive_sidecar([](shell::ScriptedProcess& child, std::string_view line) {
        if (line.find("extract_text") != std::string_view::npos)
            child.write_stdout(text_doc_frame("doc body"));
    });
    std::string start, document;
    run_task(runtime, rig.run([&]() -> rt::Task<void> {
        EXPECT_TRUE(co_await sidecar_up(rig));
        start = outcome_text(sidecar::send_start_audio(rig.link));
        const std::string path = "/tmp/my \"best\" cv.md";
        document = outcome_text(co_await sidecar::request_document_text(rig.link, path));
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

// Once the child's writes fail, a send returns the shell error, screen text gives nothing, and a
// document request gives the same shell error after its "error: " prefix.
TEST(SidecarRequests, WriteFailureGivesTheShellText) {
    rt::Runtime runtime;
    auto rig = responsive_sidecar(nullptr);
    std::vector<std::string> outcomes;
    run_task(runtime, rig.run([&]() -> rt::Task<void> {
        EXPECT_TRUE(co_await sidecar_up(rig));
        rig.spawner.children()[0]->fail_writes("Broken pipe (os error 32)");
        outcomes.push_back(outcome_text(sidecar::send_start_audio(rig.link)));
        outcomes.push_back(outcome_text(co_await sidecar::request_screen_text(rig.link)));
        const std::string path = "/a.md";
        outcomes.push_back(outcome_text(co_await sidecar::request_document_text(rig.link, path)));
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
    // plans is shared with the child's write handler. Each written line takes the next plan and
    // schedules its OCR reply after the plan's delay, so each case pushes its plan just before its
    // request.
    auto plans = std::make_shared<util::Guarded<std::deque<Plan>>>();
    auto replies = std::make_shared<sidecar_test::OrderedReplies>();
    auto rig = SupervisorRig(
        [plans, replies](const std::string&, const std::shared_ptr<shell::ScriptedProcess>& child)
            -> util::Expected<void, std::string> {
            // The handler that the child stores holds only a weak pointer, so it does not keep the
            // child itself alive.
            std::weak_ptr<shell::ScriptedProcess> weak = child;
            child->on_write([plans, replies, weak](shell::ScriptedProcess&, std::string_view) {
                auto plan = plans->with([](std::deque<Plan>& p) {
                    auto next = p.front();
                    p.pop_front();
                    return next;
                });
                replies->reply(weak.lock(), ocr_frame(plan.text), plan.delay);
            });
            child->write_stdout(sidecar_test::status_true_frame());
            return {};
        });
    struct Case {
        const char* name;
        Plan plan;
        rt::Clock::duration deadline;
        std::string outcome;
    };
    // In the second row, the reply comes 700ms after the line, but the request stops waiting at
    // 300ms and gives nothing. That late reply then lands about 400ms into the third request.
    const std::vector<Case> cases = {
        {"reply inside the deadline", {"on screen", 50ms}, 1s, "on screen"},
        {"reply after the deadline", {"too late", 700ms}, 300ms, "<nothing>"},
        // Its reply comes after the late one, which arrives while it waits: the late one is
        // the older line's, not this request's.
        {"the next request gets its own reply, not the late one", {"fresh", 0ms}, 5s, "fresh"},
        {"an empty text is a text", {"", 0ms}, 5s, ""},
    };
    run_task(runtime, rig.run([&]() -> rt::Task<void> {
        EXPECT_TRUE(co_await sidecar_up(rig));
        // No SCOPED_TRACE here: its trace stack is per thread, and the body moves between them.
        for (const auto& c : cases) {
            plans->with([&](std::deque<Plan>& p) { p.push_back(c.plan); });
            const sidecar::RequestTimings timings{c.deadline, 20s};
            EXPECT_EQ(outcome_text(co_await sidecar::request_screen_text(rig.link, timings)),
                      c.outcome)
                << c.name;
        }
        // Answered and timed-out requests alike must leave the OCR slot empty.
        EXPECT_FALSE(rig.link->lock()->ocr_reply.has_value());
    }()));
}

// The child forwards each written line to written and answers each document 100ms later, in order,
// so a's reply comes before b's. b is sent as soon as a's line is out, which displaces a's slot. a
// then returns its time-out text at once instead of waiting out the 20s it names, and a's reply,
// counted against the older line, never reaches b.
TEST(SidecarRequests, NewerDocumentRequestDisplacesTheOlderAndKeepsItsReply) {
    rt::Runtime runtime;
    auto written = rt::unbounded_channel<std::string>();
    auto replies = std::make_shared<sidecar_test::OrderedReplies>();
    auto rig = SupervisorRig([tx = written.sender, replies](
                                 const std::string&,
                                 const std::shared_ptr<shell::ScriptedProcess>& child)
                                 -> util::Expected<void, std::string> {
        std::weak_ptr<shell::ScriptedProcess> weak = child;
        child->on_write([tx, weak, replies](shell::ScriptedProcess&, std::string_view line) {
            (void)tx.send(std::string(line));
            // Each document is answered in order, the older one after the newer was written.
            const bool older = line.find("a.md") != std::string_view::npos;
            replies->reply(weak.lock(), text_doc_frame(older ? "text of a" : "text of b"), 100ms);
        });
        child->write_stdout(sidecar_test::status_true_frame());
        return {};
    });
    std::string first, second;
    rt::Clock::duration first_waited{};
    run_task(runtime, rig.run([&]() -> rt::Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        EXPECT_TRUE(co_await sidecar_up(rig));
        auto older = [&]() -> rt::Task<void> {
            const std::string path = "/docs/a.md";
            const auto started = rt::Clock::now();
            first = outcome_text(co_await sidecar::request_document_text(rig.link, path));
            first_waited = rt::Clock::now() - started;
        };
        auto newer = [&]() -> rt::Task<void> {
            co_await written.receiver.recv();  // the older request's line is out
            const std::string path = "/docs/b.md";
            second = outcome_text(co_await sidecar::request_document_text(rig.link, path));
        };
        // The && from the asio awaitable operators runs both coroutines together and resumes when
        // both have finished.
        co_await (older() && newer());
    }()));
    // The displaced request gives up at once, with its time-out text.
    EXPECT_EQ(first, "error: timed out reading the document after 20s");
    EXPECT_LT(first_waited, 10s);
    EXPECT_EQ(second, "text of b");
}

// Replies matched to their lines by order, per kind, with the counts the link keeps.
TEST(SidecarRequests, RepliesMatchTheirLinesByOrderPerKind) {
    rt::Runtime runtime;
    struct Outcome {
        std::string delivered;
        std::array<std::uint64_t, 4> counts;
        bool slot_kept;
    };
    auto run_case = [&](std::uint64_t ordinal, std::uint64_t sent, std::uint64_t received,
                        std::string payload, bool ocr) {
        auto link = std::make_shared<util::Guarded<sidecar::SidecarLink>>();
        auto doc = rt::oneshot<util::Expected<std::string, std::string>>();
        auto screen = rt::oneshot<std::string>();
        link->with([&](sidecar::SidecarLink& l) {
            if (ocr) {
                l.ocr_sent = sent;
                l.ocr_received = received;
                l.ocr_reply.emplace(
                    sidecar::ReplySlot<std::string>{std::move(screen.sender), ordinal});
            } else {
                l.doc_sent = sent;
                l.doc_received = received;
                l.doc_reply.emplace(sidecar::ReplySlot<util::Expected<std::string, std::string>>{
                    std::move(doc.sender), ordinal});
            }
        });
        auto message = sidecar::read_json_message(payload);
        EXPECT_TRUE(message.has_value());
        if (auto* d = std::get_if<sidecar::DocMessage>(&*message)) {
            sidecar::deliver_doc_reply(link, std::move(*d));
        } else if (auto* o = std::get_if<sidecar::OcrMessage>(&*message)) {
            sidecar::deliver_ocr_reply(link, std::move(o->text));
        }
        Outcome out;
        link->with([&](sidecar::SidecarLink& l) {
            out.counts = {l.doc_sent, l.doc_received, l.ocr_sent, l.ocr_received};
            out.slot_kept = ocr ? l.ocr_reply.has_value() : l.doc_reply.has_value();
            // Dropping what is left closes the channels: an undelivered receiver ends at once.
            l.ocr_reply.reset();
            l.doc_reply.reset();
        });
        if (ocr) {
            auto got = run_task(runtime, screen.receiver.recv_for(5s));
            out.delivered = got ? *got : "<none>";
        } else {
            auto got = run_task(runtime, doc.receiver.recv_for(5s));
            out.delivered = got ? outcome_text(*got) : "<none>";
        }
        return out;
    };
    const std::string doc_reply = R"({"type":"doc","text":"the text"})";
    const std::string ocr_reply = R"({"type":"ocr","text":"on screen"})";
    struct Row {
        const char* name;
        bool ocr;
        std::uint64_t ordinal, sent, received;
        std::string payload;
        Outcome expected;
    };
    const std::vector<Row> rows = {
        {"the slot's own line", false, 2, 3, 2, doc_reply, {"the text", {3, 3, 0, 0}, false}},
        {"an older line's reply", false, 2, 3, 1, doc_reply, {"<none>", {3, 2, 0, 0}, true}},
        {"unsolicited: not counted", false, 2, 2, 2, doc_reply, {"<none>", {2, 2, 0, 0}, true}},
        {"a screen reply counts screen lines only",
         true,
         0,
         1,
         0,
         ocr_reply,
         {"on screen", {0, 0, 1, 1}, false}},
        {"a screen reply to a displaced line",
         true,
         1,
         2,
         0,
         ocr_reply,
         {"<none>", {0, 0, 2, 1}, true}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto got = run_case(row.ordinal, row.sent, row.received, row.payload, row.ocr);
        EXPECT_EQ(got.delivered, row.expected.delivered);
        EXPECT_EQ(got.counts, row.expected.counts);
        EXPECT_EQ(got.slot_kept, row.expected.slot_kept);
    }
}

// The error field becomes the request's error text unchanged, even though an empty text field is
// present.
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
        outcome = outcome_text(co_await sidecar::request_document_text(rig.link, path));
    }()));
    EXPECT_EQ(outcome, "error: unsupported file: x.pdf");
}

}  // namespace

namespace {

// A restarted sidecar answers only the lines written to it: the counts start again, and a
// request to it gets its answer although the first sidecar left a line unanswered.
TEST(SidecarRequests, RestartedSidecarStartsTheCountsAgain) {
    rt::Runtime runtime;
    // Shared by every spawn, so the callback can tell the first child from the ones started after
    // it.
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto rig = SupervisorRig(
        [runs](const std::string&, const std::shared_ptr<shell::ScriptedProcess>& child)
            -> util::Expected<void, std::string> {
            const bool first = runs->fetch_add(1) == 0;
            // The first sidecar dies on its first request, unanswered; the next one answers.
            child->on_write([first](shell::ScriptedProcess& self, std::string_view) {
                if (first) {
                    self.exit(std::nullopt, 9);
                } else {
                    self.write_stdout(text_doc_frame("answered"));
                }
            });
            child->write_stdout(sidecar_test::status_true_frame());
            return {};
        });
    std::string lost, answered;
    run_task(runtime, rig.run(
                          [&]() -> rt::Task<void> {
                              EXPECT_TRUE(co_await sidecar_up(rig));
                              // The second timing is the one the document time-out text names
                              // (1s), which keeps the lost request short.
                              const sidecar::RequestTimings timings{3s, 1s};
                              const std::string first_path = "/a.md";
                              lost = outcome_text(co_await sidecar::request_document_text(
                                  rig.link, first_path, timings));
                              // The run's end sends false; the restarted sidecar's status frame
                              // true.
                              bool up = false;
                              for (int tries = 0; tries < 3 && !up; ++tries)
                                  up = co_await sidecar_up(rig);
                              EXPECT_TRUE(up);
                              const std::string second_path = "/b.md";
                              answered = outcome_text(
                                  co_await sidecar::request_document_text(rig.link, second_path));
                          }(),
                          sidecar::SupervisorTimings{10ms, 10ms}));
    EXPECT_EQ(lost, "error: timed out reading the document after 1s");
    EXPECT_EQ(answered, "answered");
}

}  // namespace
