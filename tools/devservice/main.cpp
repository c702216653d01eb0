// devservice: the maker's service standing in on 127.0.0.1 until SIGINT or SIGTERM.
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "devservice.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: devservice [--port N] [--tls] [--demo-account EMAIL:PASSWORD] [--token-pacing-ms N]\n"
    "                  [--stt-token TOKEN] [--stt-expires-in N] [--stt-dev-fallback]\n"
    "                  [--heartbeat-seconds N] [--balance-micros N]\n"
    "                  [--stt-token TOKEN] [--updates DIR] [--request-log FILE]\n"
    "\n"
    "Serves the service API under /api/v1/ on 127.0.0.1 (port 0 picks a free one).\n"
    "  --tls                 HTTPS with a CA generated at start; its PEM path is printed\n"
    "                        (point SSL_CERT_FILE at it)\n"
    "  --demo-account E:P    an account present from the start (may be repeated)\n"
    "  --token-pacing-ms N   pause between the relay's answer tokens\n"
    "  --stt-token TOKEN     the speech-to-text access token every grant carries\n"
    "                        (default: a random one per grant)\n"
    "  --stt-expires-in N    the lifetime in seconds every grant carries\n"
    "  --stt-dev-fallback    grants say they are the development fallback\n"
    "  --heartbeat-seconds N the heartbeat period new sessions ask for\n"
    "  --balance-micros N    the balance every account starts with\n"
    "  --updates DIR         serves /updates/latest.json and /updates/<file> from DIR\n"
    "  --request-log FILE    appends \"METHOD TARGET\" per request read (no bodies, no headers)\n"
    "Prints the base URL on the first line of standard output.\n";

int usage_error(std::string_view message) {
    std::cerr << "devservice: " << message << "\n" << kUsage;
    return 2;
}

std::optional<unsigned long> parse_number(const std::string& text, unsigned long max) {
    try {
        std::size_t used = 0;
        auto value = std::stoul(text, &used);
        if (used != text.size() || value > max) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

int main(int argc, char** argv) {
    devservice::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--tls") {
            options.tls = true;
        } else if (arg == "--port") {
            auto text = value();
            auto port = text ? parse_number(*text, 65535) : std::nullopt;
            if (!port) return usage_error("--port needs a number from 0 to 65535");
            options.port = static_cast<std::uint16_t>(*port);
        } else if (arg == "--token-pacing-ms") {
            auto text = value();
            auto ms = text ? parse_number(*text, 60'000) : std::nullopt;
            if (!ms) return usage_error("--token-pacing-ms needs a number of milliseconds");
            options.token_pacing = std::chrono::milliseconds(*ms);
        } else if (arg == "--stt-token") {
            auto text = value();
            if (!text || text->empty()) return usage_error("--stt-token needs a value");
            options.stt_access_token = *text;
        } else if (arg == "--stt-expires-in") {
            auto text = value();
            auto seconds = text ? parse_number(*text, ULONG_MAX) : std::nullopt;
            if (!seconds) return usage_error("--stt-expires-in needs a number of seconds");
            options.stt_expires_in = *seconds;
        } else if (arg == "--stt-dev-fallback") {
            options.stt_dev_fallback = true;
        } else if (arg == "--heartbeat-seconds") {
            auto text = value();
            auto seconds = text ? parse_number(*text, ULONG_MAX) : std::nullopt;
            if (!seconds) return usage_error("--heartbeat-seconds needs a number of seconds");
            options.heartbeat_seconds = *seconds;
        } else if (arg == "--balance-micros") {
            auto text = value();
            auto micros = text ? parse_number(*text, INT64_MAX) : std::nullopt;
            if (!micros) return usage_error("--balance-micros needs a number of micro-units");
            options.initial_balance_micros = static_cast<std::int64_t>(*micros);
        } else if (arg == "--updates") {
            auto text = value();
            if (!text || text->empty()) return usage_error("--updates needs a folder");
            options.updates_dir = *text;
        } else if (arg == "--request-log") {
            auto text = value();
            if (!text || text->empty()) return usage_error("--request-log needs a file");
            options.request_log = *text;
        } else if (arg == "--demo-account") {
            auto text = value();
            auto colon = text ? text->find(':') : std::string::npos;
            if (colon == std::string::npos || colon == 0) {
                return usage_error("--demo-account needs EMAIL:PASSWORD");
            }
            options.accounts.push_back(
                {"Demo User", text->substr(0, colon), text->substr(colon + 1)});
        } else {
            return usage_error("unknown argument " + arg);
        }
    }

    // Block the stop signals before the server thread starts so that only sigwait sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::unique_ptr<devservice::Server> server;
    try {
        server = devservice::Server::start(options);
    } catch (const std::exception& e) {
        std::cerr << "devservice: cannot start: " << e.what() << "\n";
        return 1;
    }
    std::cout << server->base_url() << std::endl;
    if (options.tls) std::cout << "ca: " << server->ca_file().string() << std::endl;
    for (const auto& account : options.accounts) {
        std::cout << "account: " << account.email << std::endl;
    }
    int signal = 0;
    sigwait(&stop_signals, &signal);
    return 0;
}
