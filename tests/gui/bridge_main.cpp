// The script bridge under malformed page messages: the real GTK shell shows the interface in one
// window; once the page has loaded, a script in it posts a table of messages straight to the
// bridge's message handler and collects every answer. Each malformed message must be answered
// with its error, and a command sent after them all must still be answered. Exits 0 when every
// case holds; prints one line per case that does not.
#include <webkit2/webkit2.h>

#include <csignal>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "page_program.hpp"
#include "shell/page_message.hpp"

namespace {

struct Case {
    const char* message;  // a script expression: what the page posts
    std::string answer;   // the answer expected, as JSON text
};

std::string refused(const std::string& reason) {
    return nlohmann::json{{"err", shell::malformed_page_message(reason)}}.dump();
}

std::vector<Case> cases() {
    const auto depth = std::to_string(shell::kMaxPageMessageDepth);
    const auto size = std::to_string(shell::kMaxPageMessageBytes);
    return {
        {"42", refused("not a text")},
        {"({kind: 'invoke', command: 'ping'})", refused("not a text")},
        {"'not json'", refused("not JSON")},
        {"'[1, 2]'", refused("not an object")},
        {"JSON.stringify({kind: 5})", refused("`kind` is missing or not a string")},
        {"JSON.stringify({kind: ['invoke']})", refused("`kind` is missing or not a string")},
        {"JSON.stringify({kind: 'unheard'})", refused("unknown `kind`")},
        {"JSON.stringify({kind: 'invoke', command: 1e300})",
         refused("`command` is missing or not a string")},
        {"JSON.stringify({kind: 'invoke', command: 'ping', args: [1]})",
         refused("`args` is not an object")},
        {"JSON.stringify({kind: 'open_file', filters: 'pdf'})",
         refused("`filters` is not an array")},
        {"JSON.stringify({kind: 'open_file', filters: [{name: 3, extensions: ['pdf']}]})",
         refused("a filter's `name` is not a string")},
        {"JSON.stringify({kind: 'open_file', filters: [{name: 'D', extensions: [{}]}]})",
         refused("a filter's extension is not a string")},
        {"'{\"kind\":\"invoke\",\"command\":\"ping\",\"args\":' + '['.repeat(500000) + "
         "']'.repeat(500000) + '}'",
         refused("nested deeper than " + depth + " levels")},
        {"JSON.stringify({kind: 'invoke', command: 'ping', args: {pad: 'x'.repeat(5 << 20)}})",
         refused("larger than " + size + " bytes")},
        {"JSON.stringify({kind: 'invoke', command: 'ping', args: {}})", R"({"ok":"pong"})"},
    };
}

// Posts each message in turn and yields the answers as a JSON array of texts (or of the errors
// the handler threw).
std::string script(const std::vector<Case>& table) {
    std::string messages;
    for (const auto& c : table) messages += "() => (" + std::string(c.message) + "),\n";
    return "const handler = window.webkit.messageHandlers.vantrel;\n"
           "const answers = [];\n"
           "for (const message of [\n" +
           messages +
           "]) {\n"
           "  try { answers.push(await handler.postMessage(message())); }\n"
           "  catch (error) { answers.push('thrown: ' + String(error)); }\n"
           "}\n"
           "return JSON.stringify(answers);\n";
}

struct Run {
    std::vector<Case> table = cases();
    int status = 1;
    bool started = false;
};

void finish(Run& run, int status) {
    run.status = status;
    std::raise(SIGTERM);  // the shell leaves its loop on SIGTERM
}

void on_answers(GObject* view, GAsyncResult* result, gpointer data) {
    auto& run = *static_cast<Run*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &error);
    if (value == nullptr) {
        std::cout << "the script failed: " << (error ? error->message : "?") << "\n";
        if (error) g_error_free(error);
        finish(run, 1);
        return;
    }
    gchar* text = jsc_value_to_string(value);
    const auto answers = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    g_object_unref(value);
    int failures = 0;
    for (std::size_t i = 0; i < run.table.size(); ++i) {
        const auto got = answers.is_array() && i < answers.size() ? answers[i].dump() : "nothing";
        const auto expected = nlohmann::json(run.table[i].answer).dump();
        if (got == expected) continue;
        ++failures;
        std::cout << "case " << i << " (" << run.table[i].message << "): expected " << expected
                  << ", got " << got.substr(0, 300) << "\n";
    }
    std::cout << "bridge: " << run.table.size() - failures << " of " << run.table.size()
              << " cases answered as expected\n";
    finish(run, failures == 0 ? 0 : 1);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& run = *static_cast<Run*>(data);
    if (event != WEBKIT_LOAD_FINISHED || run.started) return;
    run.started = true;
    const auto body = script(run.table);
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, &on_answers, &run);
}

gboolean time_out(gpointer data) {
    std::cout << "bridge: no answers within 60 s\n";
    finish(*static_cast<Run*>(data), 1);
    return G_SOURCE_REMOVE;
}

shell::AppConfig app_config() {
    return gui_test::one_window(
        "Vantrel bridge test", "vantrel-bridge-test",
        shell::WindowConfig{.label = "settings", .title = "bridge test", .page = "index.html"});
}

bool answer_ping(shell::InvokeRequest request) {
    if (request.command != "ping") return false;
    request.reply.resolve("\"pong\"");
    return true;
}

}  // namespace

int main() {
    Run run;
    shell::ShellSetup setup;
    setup.on_command = &answer_ping;
    setup.on_setup = [&run](const shell::AppHandle& app) {
        WebKitWebView* view = gui_test::web_view_of(app, "settings", "bridge");
        if (view == nullptr) {
            finish(run, 1);
            return;
        }
        g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), &run);
        g_timeout_add_seconds(60, &time_out, &run);
    };
    if (!gui_test::run_shell(app_config(), std::move(setup), "bridge")) return 1;
    return run.status;
}
