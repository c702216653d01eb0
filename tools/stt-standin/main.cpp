// stt-standin: the live-transcription service standing in on 127.0.0.1 until SIGINT or SIGTERM.
#include <fstream>
#include <iostream>
#include <sstream>

#include "standin.hpp"
#include "stt_standin.hpp"
#include "wav.hpp"

namespace {

// Takes one argument into `options`; the usage error's text otherwise.
std::optional<std::string> take_option(sttstandin::Options& options, const std::string& arg,
                                       standin::Args& args) {
    // Flags take no value and only set a boolean. Every other option pulls its value with the next
    // call on `args`.
    if (arg == "--tls") {
        options.tls = true;
    } else if (arg == "--speech-gate") {
        options.speech_gate = true;
    } else if (arg == "--idle-audio-only") {
        options.idle_audio_only = true;
    } else if (arg == "--port") {
        // Port 0 is accepted, and the usage text says it picks a free port.
        auto port = args.number(65535);
        if (!port) return "--port needs a number from 0 to 65535";
        options.port = static_cast<std::uint16_t>(*port);
    } else if (arg == "--token") {
        auto text = args.text();
        if (!text) return "--token needs a value";
        options.token = *text;
    } else if (arg == "--idle-close-s") {
        auto seconds = args.number(86'400);
        if (!seconds) return "--idle-close-s needs a number of seconds";
        // 0 switches the idle close off. Any other value, up to 86400 (one day), sets it in
        // seconds.
        if (*seconds == 0) {
            options.idle_close.reset();
        } else {
            options.idle_close = std::chrono::seconds(*seconds);
        }
    } else if (arg == "--script") {
        auto path = args.value();
        if (!path) return "--script needs a file";
        std::ifstream in(*path);
        if (!in) return "cannot read " + *path;
        std::stringstream text;
        text << in.rdbuf();
        auto parsed = sttstandin::parse_script(text.str());
        if (auto* error = std::get_if<sttstandin::ScriptError>(&parsed)) {
            return *path + ": " + error->text;
        }
        options.script = std::get<std::vector<sttstandin::ScriptLine>>(std::move(parsed));
    } else if (arg == "--recording") {
        auto path = args.value();
        if (!path) return "--recording needs a file";
        auto pcm = standin::read_wav_pcm(*path);
        if (auto* error = std::get_if<standin::WavError>(&pcm)) {
            return "--recording: " + error->text;
        }
        // Each --recording appends one PCM buffer, so the option can be given more than once.
        options.recordings.push_back(std::get<std::string>(std::move(pcm)));
    } else if (arg == "--fault") {
        auto text = args.value();
        // A missing value and a spec that does not parse give the same error text.
        auto fault = text ? sttstandin::parse_fault(*text) : std::nullopt;
        if (!fault) return "--fault needs a valid SPEC";
        options.faults.push_back(*fault);
    } else {
        // Any other word, including a bare value, is rejected.
        return "unknown argument " + arg;
    }
    return std::nullopt;
}

// The URL is printed first and the CA path only with --tls. The unique_ptr becomes the
// shared_ptr<void> that `run` holds until a stop signal arrives.
std::unique_ptr<sttstandin::Server> start(const sttstandin::Options& options) {
    auto server = sttstandin::Server::start(options);
    std::cout << server->url() << std::endl;
    if (options.tls) std::cout << "ca: " << server->ca_file().string() << std::endl;
    return server;
}

}  // namespace

int main(int argc, char** argv) {
    return standin::run_with<sttstandin::Options>("stt-standin", sttstandin::usage(), take_option,
                                                  start, argc, argv);
}
