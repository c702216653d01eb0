// The stand-ins' command line and their life until a stop signal.
#include <csignal>
#include <exception>
#include <iostream>

#include "standin.hpp"

namespace standin {

// Reads the shared command line, starts the server, and then waits for SIGINT or SIGTERM. run
// hands each argument, together with Args, to the program's take_option; any complaint prints the
// usage and returns 2, and --help prints it and returns 0. The stop signals are blocked before
// start, so the server's threads inherit the mask. The started server stays alive until run
// returns.
std::optional<std::string> Args::next() {
    if (at_ + 1 >= argc_) return std::nullopt;
    return std::string(argv_[++at_]);
}

std::optional<std::string> Args::text() {
    auto text = value();
    if (!text || text->empty()) return std::nullopt;
    return text;
}

std::optional<unsigned long> Args::number(unsigned long max) {
    auto text = value();
    return text ? parse_number(*text, max) : std::nullopt;
}

std::optional<unsigned long> parse_number(const std::string& text, unsigned long max) {
    try {
        std::size_t used = 0;
        auto value = std::stoul(text, &used);
        // The whole text must be used, so "12x" is refused, as is any value above max; stoul
        // throwing on "" or "x" also gives none.
        if (used != text.size() || value > max) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

int run(const Program& program, int argc, char** argv) {
    Args args(argc, argv);
    while (auto arg = args.next()) {
        if (*arg == "--help" || *arg == "-h") {
            std::cout << program.usage;
            return 0;
        }
        if (auto error = program.take_option(*arg, args)) {
            std::cerr << program.name << ": " << *error << "\n" << program.usage;
            return 2;
        }
    }

    // Block the stop signals before the server thread starts so that only sigwait sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // A type-erased owner: the server's destructor runs when run returns.
    std::shared_ptr<void> server;
    try {
        server = program.start();
    } catch (const std::exception& e) {
        std::cerr << program.name << ": cannot start: " << e.what() << "\n";
        return 1;
    }
    int signal = 0;
    // Either signal ends the wait, and run returns 0.
    sigwait(&stop_signals, &signal);
    return 0;
}

}  // namespace standin
