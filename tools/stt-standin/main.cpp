// stt-standin: the live-transcription service standing in on 127.0.0.1 until SIGINT or SIGTERM.
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

#include "stt_standin.hpp"

namespace {

int usage_error(std::string_view message) {
    std::cerr << "stt-standin: " << message << "\n" << sttstandin::usage();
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
    sttstandin::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << sttstandin::usage();
            return 0;
        } else if (arg == "--tls") {
            options.tls = true;
        } else if (arg == "--speech-gate") {
            options.speech_gate = true;
        } else if (arg == "--idle-audio-only") {
            options.idle_audio_only = true;
        } else if (arg == "--port") {
            auto text = value();
            auto port = text ? parse_number(*text, 65535) : std::nullopt;
            if (!port) return usage_error("--port needs a number from 0 to 65535");
            options.port = static_cast<std::uint16_t>(*port);
        } else if (arg == "--token") {
            auto text = value();
            if (!text || text->empty()) return usage_error("--token needs a value");
            options.token = *text;
        } else if (arg == "--idle-close-s") {
            auto text = value();
            auto seconds = text ? parse_number(*text, 86'400) : std::nullopt;
            if (!seconds) return usage_error("--idle-close-s needs a number of seconds");
            if (*seconds == 0) {
                options.idle_close.reset();
            } else {
                options.idle_close = std::chrono::seconds(*seconds);
            }
        } else if (arg == "--script") {
            auto path = value();
            if (!path) return usage_error("--script needs a file");
            std::ifstream in(*path);
            if (!in) return usage_error("cannot read " + *path);
            std::stringstream text;
            text << in.rdbuf();
            auto parsed = sttstandin::parse_script(text.str());
            if (auto* error = std::get_if<sttstandin::ScriptError>(&parsed)) {
                return usage_error(*path + ": " + error->text);
            }
            options.script = std::get<std::vector<sttstandin::ScriptLine>>(std::move(parsed));
        } else if (arg == "--fault") {
            auto text = value();
            auto fault = text ? sttstandin::parse_fault(*text) : std::nullopt;
            if (!fault) return usage_error("--fault needs a valid SPEC");
            options.faults.push_back(*fault);
        } else {
            return usage_error("unknown argument " + arg);
        }
    }

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::unique_ptr<sttstandin::Server> server;
    try {
        server = sttstandin::Server::start(options);
    } catch (const std::exception& e) {
        std::cerr << "stt-standin: cannot start: " << e.what() << "\n";
        return 1;
    }
    std::cout << server->url() << std::endl;
    if (options.tls) std::cout << "ca: " << server->ca_file().string() << std::endl;
    int signal = 0;
    sigwait(&stop_signals, &signal);
    return 0;
}
