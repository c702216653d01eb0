// devservice: the maker's service standing in on 127.0.0.1 until SIGINT or SIGTERM.
#include <climits>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "devservice.hpp"
#include "standin.hpp"

namespace {

// The usage text handed to standin::run_with together with the option parser and the start
// function below.
constexpr std::string_view kUsage =
    "usage: devservice [--port N] [--tls] [--demo-account EMAIL:PASSWORD] [--token-pacing-ms N]\n"
    "                  [--meeting-script FILE]\n"
    "                  [--stt-token TOKEN] [--stt-expires-in N] [--stt-dev-fallback]\n"
    "                  [--heartbeat-seconds N] [--balance-micros N]\n"
    "                  [--updates DIR] [--request-log FILE]\n"
    "\n"
    "Serves the service API under /api/v1/ on 127.0.0.1 (port 0 picks a free one).\n"
    "  --tls                 HTTPS with a CA generated at start; its PEM path is printed\n"
    "                        (point SSL_CERT_FILE at it)\n"
    "  --demo-account E:P    an account present from the start (may be repeated)\n"
    "  --token-pacing-ms N   pause between the relay's answer tokens\n"
    "  --meeting-script FILE the relay answers a question of this meeting script with the\n"
    "                        words its \"answer:\" line gives, the summary prompt with its\n"
    "                        \"summary:\" lines, anything else with the prompt echoed\n"
    "  --stt-token TOKEN     the speech-to-text access token every grant carries\n"
    "                        (default: a random one per grant)\n"
    "  --stt-expires-in N    the lifetime in seconds every grant carries\n"
    "  --stt-dev-fallback    grants say they are the development fallback\n"
    "  --heartbeat-seconds N the heartbeat period new sessions ask for\n"
    "  --balance-micros N    the balance every account starts with\n"
    "  --updates DIR         serves /updates/latest.json and /updates/<file> from DIR\n"
    "  --request-log FILE    appends \"METHOD TARGET\" per request read (no bodies, no headers)\n"
    "Prints the base URL on the first line of standard output.\n";

// The meeting script in the file at `path`; the error's text otherwise.
std::variant<devservice::MeetingScript, std::string> read_meeting_script(const std::string& path) {
    std::ifstream in(path);
    if (!in) return "cannot read " + path;
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = devservice::parse_meeting_script(text.str());
    if (auto* error = std::get_if<devservice::MeetingScriptError>(&parsed)) {
        return path + ": " + error->text;
    }
    return std::get<devservice::MeetingScript>(std::move(parsed));
}

// Takes one argument into `options`; the usage error's text otherwise.
std::optional<std::string> take_option(devservice::Options& options, const std::string& arg,
                                       standin::Args& args) {
    // Takes one flag per call and pulls any value it needs from `args`. It returns nullopt once
    // the flag is taken, and the usage error's text for a bad value or an unknown flag.
    if (arg == "--tls") {
        options.tls = true;
    } else if (arg == "--port") {
        // The bound of 65535 keeps the value inside what the cast to std::uint16_t can hold. Port
        // 0 is passed on as it is.
        auto port = args.number(65535);
        if (!port) return "--port needs a number from 0 to 65535";
        options.port = static_cast<std::uint16_t>(*port);
    } else if (arg == "--token-pacing-ms") {
        // Pacing is capped at 60000 ms, one minute between tokens.
        auto ms = args.number(60'000);
        if (!ms) return "--token-pacing-ms needs a number of milliseconds";
        options.token_pacing = std::chrono::milliseconds(*ms);
    } else if (arg == "--meeting-script") {
        auto path = args.value();
        if (!path) return "--meeting-script needs a file";
        // The script is read and parsed while the arguments are taken, so an unreadable or
        // malformed file stops the program before the server starts.
        auto script = read_meeting_script(*path);
        if (auto* error = std::get_if<std::string>(&script)) return *error;
        options.meeting_script = std::get<devservice::MeetingScript>(std::move(script));
    } else if (arg == "--stt-token") {
        auto text = args.text();
        if (!text) return "--stt-token needs a value";
        options.stt_access_token = *text;
    } else if (arg == "--stt-expires-in") {
        auto seconds = args.number(ULONG_MAX);
        if (!seconds) return "--stt-expires-in needs a number of seconds";
        options.stt_expires_in = *seconds;
    } else if (arg == "--stt-dev-fallback") {
        options.stt_dev_fallback = true;
    } else if (arg == "--heartbeat-seconds") {
        auto seconds = args.number(ULONG_MAX);
        if (!seconds) return "--heartbeat-seconds needs a number of seconds";
        options.heartbeat_seconds = *seconds;
    } else if (arg == "--balance-micros") {
        // The INT64_MAX bound keeps the value inside what the cast to std::int64_t can hold.
        auto micros = args.number(INT64_MAX);
        if (!micros) return "--balance-micros needs a number of micro-units";
        options.initial_balance_micros = static_cast<std::int64_t>(*micros);
    } else if (arg == "--updates") {
        auto text = args.text();
        if (!text) return "--updates needs a folder";
        options.updates_dir = *text;
    } else if (arg == "--request-log") {
        auto text = args.text();
        if (!text) return "--request-log needs a file";
        options.request_log = *text;
    } else if (arg == "--demo-account") {
        auto text = args.value();
        auto colon = text ? text->find(':') : std::string::npos;
        if (colon == std::string::npos || colon == 0) return "--demo-account needs EMAIL:PASSWORD";
        options.accounts.push_back({"Demo User", text->substr(0, colon), text->substr(colon + 1)});
    } else {
        return "unknown argument " + arg;
    }
    return std::nullopt;
}

// The base URL is written first, then the CA path (only with --tls), then one "account:" line per
// demo account. std::endl flushes each line, so a reader on a pipe sees the URL as soon as the
// server listens.
std::unique_ptr<devservice::Server> start(const devservice::Options& options) {
    auto server = devservice::Server::start(options);
    std::cout << server->base_url() << std::endl;
    if (options.tls) std::cout << "ca: " << server->ca_file().string() << std::endl;
    for (const auto& account : options.accounts) {
        std::cout << "account: " << account.email << std::endl;
    }
    return server;
}

}  // namespace

// The argument loop, the start call and the run until a signal are all left to standin::run_with,
// which is given this file's usage text, parser and start function.
int main(int argc, char** argv) {
    return standin::run_with<devservice::Options>("devservice", kUsage, take_option, start, argc,
                                                  argv);
}
