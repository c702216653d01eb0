/*
 * Checks parse_page_message, which turns the text a page posts over the bridge into one variant
 * alternative per `kind`, or an error prefixed "malformed bridge message: ". The input is bounded
 * by size (kMaxPageMessageBytes) and nesting depth (kMaxPageMessageDepth). Then the shape of each
 * kind is checked field by field: invoke needs a string command and an optional object args;
 * open_file takes an optional array of filter objects. The helpers build inputs placed exactly at
 * or beyond each bound.
 */
#include "shell/page_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using shell::kMaxPageMessageBytes;
using shell::kMaxPageMessageDepth;

// An invoke message whose `args.a` holds `levels` arrays inside each other: `levels + 2` levels
// in all with the message and its arguments.
std::string nested_invoke(std::size_t levels) {
    // With levels = 3 the text is {"kind":..,"args":{"a":[[[]]]}}: the outer object, args and
    // three arrays, five levels in all.
    return R"({"kind":"invoke","command":"get_config","args":{"a":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}}";
}

// An invoke message of exactly `size` bytes: its arguments carry a padding string.
std::string invoke_of_size(std::size_t size) {
    const std::string head = R"({"kind":"invoke","command":"get_config","args":{"pad":")";
    const std::string tail = "\"}}";
    // The padding fills whatever remains after head and tail, so the whole text is exactly `size`
    // bytes.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(PageMessage, MalformedMessagesAreRefusedWithTheirReason) {
    struct Case {
        const char* name;
        std::string text;
        std::string reason;
    };
    // Depth reasons quote the limit itself, whatever value it has.
    const std::string depth = std::to_string(kMaxPageMessageDepth);
    // The reasons show the checks' order and strictness. Bounds win over parsing: unclosed
    // brackets and a million levels are refused for depth, not as bad JSON. `kind` is matched
    // case-sensitively. A number as command is refused for its type however large it is. Inside
    // filters, each part is checked for type, down to each single extension.
    const std::vector<Case> cases = {
        {"empty", "", "not JSON"},
        {"not JSON", "{kind: invoke}", "not JSON"},
        {"cut short", R"({"kind":"invoke","command":"get_config")", "not JSON"},
        {"invalid UTF-8 in a string", "{\"kind\":\"drag\",\"x\":\"\xff\"}", "not JSON"},
        {"an array", R"([{"kind":"drag"}])", "not an object"},
        {"a string", R"("drag")", "not an object"},
        {"null", "null", "not an object"},
        {"no kind", R"({"command":"get_config"})", "`kind` is missing or not a string"},
        {"kind a number", R"({"kind":1})", "`kind` is missing or not a string"},
        {"kind an object", R"({"kind":{"kind":"drag"}})", "`kind` is missing or not a string"},
        {"kind null", R"({"kind":null})", "`kind` is missing or not a string"},
        {"unknown kind", R"({"kind":"eval"})", "unknown `kind`"},
        {"kind in another case", R"({"kind":"Invoke","command":"get_config"})", "unknown `kind`"},
        {"no command", R"({"kind":"invoke","args":{}})", "`command` is missing or not a string"},
        {"command a huge number", R"({"kind":"invoke","command":1e308})",
         "`command` is missing or not a string"},
        {"command an array", R"({"kind":"invoke","command":["get_config"]})",
         "`command` is missing or not a string"},
        {"args an array", R"({"kind":"invoke","command":"set_capture","args":[true]})",
         "`args` is not an object"},
        {"args a string", R"({"kind":"invoke","command":"get_config","args":"{}"})",
         "`args` is not an object"},
        {"args null", R"({"kind":"invoke","command":"get_config","args":null})",
         "`args` is not an object"},
        {"filters an object", R"({"kind":"open_file","filters":{"name":"Documents"}})",
         "`filters` is not an array"},
        {"a filter a string", R"({"kind":"open_file","filters":["*.pdf"]})",
         "a filter is not an object"},
        {"a filter's name a number", R"({"kind":"open_file","filters":[{"name":7}]})",
         "a filter's `name` is not a string"},
        {"a filter's extensions a string",
         R"({"kind":"open_file","filters":[{"name":"D","extensions":"pdf"}]})",
         "a filter's `extensions` is not an array"},
        {"an extension an object",
         R"({"kind":"open_file","filters":[{"name":"D","extensions":["pdf",{"x":1}]}]})",
         "a filter's extension is not a string"},
        {"nested one level too deep", nested_invoke(kMaxPageMessageDepth - 1),
         "nested deeper than " + depth + " levels"},
        {"nested garbage a million levels deep", nested_invoke(1'000'000),
         "nested deeper than " + depth + " levels"},
        {"unbalanced garbage", std::string(100'000, '['),
         "nested deeper than " + depth + " levels"},
        {"one byte past the size bound", invoke_of_size(kMaxPageMessageBytes + 1),
         "larger than " + std::to_string(kMaxPageMessageBytes) + " bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = shell::parse_page_message(c.text);
        ASSERT_FALSE(message.has_value());
        // Each failure is a single string, the common prefix followed by the reason.
        EXPECT_EQ(message.error(), "malformed bridge message: " + c.reason);
    }
}

TEST(PageMessage, InvokeCarriesCommandAndArguments) {
    struct Case {
        const char* name;
        std::string text;
        std::string command;
        nlohmann::json args;
    };
    // A missing args becomes an empty object. An empty command is accepted here and left for
    // command dispatch to refuse. Brackets and an escaped quote inside a string value do not count
    // toward depth.
    const std::vector<Case> cases = {
        {"with arguments",
         R"({"kind":"invoke","command":"set_capture","args":{"running":true}})",
         "set_capture",
         {{"running", true}}},
        {"without arguments", R"({"kind":"invoke","command":"get_config"})", "get_config",
         nlohmann::json::object()},
        {"an unknown command is the dispatcher's to refuse", R"({"kind":"invoke","command":""})",
         "", nlohmann::json::object()},
        {"brackets inside strings do not count as nesting",
         R"({"kind":"invoke","command":"x","args":{"a":")" + std::string(1000, '[') + R"(\"["}})",
         "x",
         {{"a", std::string(1000, '[') + "\"["}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = shell::parse_page_message(c.text);
        ASSERT_TRUE(message.has_value()) << message.error();
        const auto* invoke = std::get_if<shell::InvokeMessage>(&*message);
        ASSERT_NE(invoke, nullptr);
        EXPECT_EQ(invoke->command, c.command);
        EXPECT_EQ(invoke->args, c.args);
    }
}

TEST(PageMessage, BoundsHoldAtTheirEdge) {
    // kMaxPageMessageDepth - 2 arrays plus the message and args objects are exactly the limit, and
    // the exact byte bound is accepted too: both bounds are inclusive.
    const auto deepest = shell::parse_page_message(nested_invoke(kMaxPageMessageDepth - 2));
    ASSERT_TRUE(deepest.has_value()) << deepest.error();
    const auto largest = shell::parse_page_message(invoke_of_size(kMaxPageMessageBytes));
    EXPECT_TRUE(largest.has_value());
}

TEST(PageMessage, DragTitleChangeAndFileDialogAreRead) {
    EXPECT_TRUE(std::holds_alternative<shell::DragMessage>(
        *shell::parse_page_message(R"({"kind":"drag"})")));
    EXPECT_TRUE(std::holds_alternative<shell::TitleChangedMessage>(
        *shell::parse_page_message(R"({"kind":"title_changed"})")));
    // An empty filter object is kept, with an empty name and no extensions, so the filter count
    // matches the input.
    const auto open = shell::parse_page_message(
        R"({"kind":"open_file","filters":[{"name":"Documents","extensions":["pdf","md"]},{}]})");
    ASSERT_TRUE(open.has_value()) << open.error();
    const auto& filters = std::get<shell::OpenFileMessage>(*open).filters;
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filters[0].name, "Documents");
    EXPECT_EQ(filters[0].extensions, (std::vector<std::string>{"pdf", "md"}));
    EXPECT_EQ(filters[1].name, "");
    EXPECT_TRUE(filters[1].extensions.empty());
    // A missing filters field gives an empty list rather than an error.
    const auto no_filters = shell::parse_page_message(R"({"kind":"open_file"})");
    ASSERT_TRUE(no_filters.has_value());
    EXPECT_TRUE(std::get<shell::OpenFileMessage>(*no_filters).filters.empty());
}

}  // namespace
