// Tooltips under a resting pointer: the real GTK shell shows one window whose page is a single
// element with a short title filling the window; the page counts the pointer motions it receives.
// The test script drives it through lines on standard input and reads its answers on standard
// output:
//     count    -> "tooltip test: N motions"   (motions the page has received so far)
//     retitle  -> "tooltip test: retitled"    (the element's title is now much longer)
// It prints "tooltip test: ready" once the page is set up and runs until SIGTERM.
#include <webkit2/webkit2.h>

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "page_program.hpp"

namespace {

constexpr std::string_view kLabel = "tooltip";

// The page's own view is replaced by the element; what the view renders later stays detached.
// (The page's policy refuses inline style attributes; styles set from a script apply.)
constexpr std::string_view kSetUp = R"js(
  const target = document.createElement("div");
  target.id = "target";
  target.title = "Go";
  target.textContent = "rest here";
  Object.assign(target.style, { position: "fixed", left: "0", top: "0", right: "0", bottom: "0" });
  document.body.replaceChildren(target);
  window.motions = 0;
  document.addEventListener("mousemove", () => { window.motions += 1; }, true);
  return true;
)js";
constexpr std::string_view kCount = "return window.motions;";
constexpr std::string_view kRetitle = R"js(
  document.getElementById("target").title =
    "A much longer title than the first one, so that its tooltip is far wider";
  return true;
)js";

struct Run {
    WebKitWebView* view = nullptr;
    bool set_up = false;
};

void say(const std::string& line) {
    std::cout << "tooltip test: " << line << std::endl;
}

using Then = std::function<void(const std::string&)>;

// Runs `body` in the page; `then` gets its result as text ("" when it failed).
void run_script(WebKitWebView* view, std::string_view body, Then then) {
    webkit_web_view_call_async_javascript_function(
        view, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<Then> then(static_cast<Then*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            std::string text;
            if (value != nullptr) {
                gchar* chars = jsc_value_to_string(value);
                text = chars != nullptr ? chars : "";
                g_free(chars);
                g_object_unref(value);
            } else {
                say(std::string("script failed: ") + (error ? error->message : "?"));
                if (error) g_error_free(error);
            }
            (*then)(text);
        },
        std::make_unique<Then>(std::move(then)).release());
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& run = *static_cast<Run*>(data);
    if (event != WEBKIT_LOAD_FINISHED || run.set_up) return;
    run.set_up = true;
    run_script(view, kSetUp, [](const std::string&) { say("ready"); });
}

gboolean on_line(GIOChannel* input, GIOCondition, gpointer data) {
    auto& run = *static_cast<Run*>(data);
    gchar* line = nullptr;
    if (g_io_channel_read_line(input, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        return G_SOURCE_REMOVE;
    }
    const std::string command = g_strstrip(line);
    g_free(line);
    if (command == "count") {
        run_script(run.view, kCount, [](const std::string& n) { say(n + " motions"); });
    } else if (command == "retitle") {
        run_script(run.view, kRetitle, [](const std::string&) { say("retitled"); });
    } else {
        say("unknown command " + command);
    }
    return G_SOURCE_CONTINUE;
}

shell::AppConfig app_config() {
    return gui_test::one_window("Vantrel tooltip test", "vantrel-tooltip-test",
                                shell::WindowConfig{.label = std::string(kLabel),
                                                    .title = "tooltip test",
                                                    .page = "index.html",
                                                    .width = 400,
                                                    .height = 200});
}

}  // namespace

int main() {
    Run run;
    GIOChannel* input = g_io_channel_unix_new(0);
    shell::ShellSetup setup;
    setup.on_command = [](shell::InvokeRequest) { return false; };
    setup.on_setup = [&run, input](const shell::AppHandle& app) {
        run.view = gui_test::web_view_of(app, kLabel, "tooltip test");
        if (run.view == nullptr) return;
        g_signal_connect(run.view, "load-changed", G_CALLBACK(&on_load_changed), &run);
        g_io_add_watch(input, G_IO_IN, &on_line, &run);
    };
    const bool ran = gui_test::run_shell(app_config(), std::move(setup), "tooltip test");
    g_io_channel_unref(input);
    return ran ? 0 : 1;
}
