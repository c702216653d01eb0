// What the loopback stand-ins share outside the network: their command line and run loop, and
// the throw-away TLS material and random names. Cheap to include.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace standin {

// The words after the program's name, one at a time.
class Args {
  public:
    Args(int argc, char** argv) : argc_(argc), argv_(argv) {}

    // The next argument; nothing after the last.
    std::optional<std::string> next();
    // The word after the current argument (its value); nothing when there is none.
    std::optional<std::string> value() { return next(); }
    // The value when it is there and not empty.
    std::optional<std::string> text();
    // The value as a whole decimal number up to `max`; nothing when missing or not one.
    std::optional<unsigned long> number(unsigned long max);

  private:
    int argc_;
    char** argv_;
    int at_ = 0;
};

// A whole decimal number up to `max`; nothing for anything else.
std::optional<unsigned long> parse_number(const std::string& text, unsigned long max);

// A stand-in's executable. `take_option` takes one argument (and its value from `args`) into
// the options; it answers a usage error's text. `start` starts the server from them and prints
// its lines; what it returns is kept until SIGINT or SIGTERM. "--help" and "-h" print `usage`.
// Exit status 0 after a stop signal or the help, 2 on a usage error, 1 when the start throws.
struct Program {
    std::string_view name;
    std::string_view usage;
    std::function<std::optional<std::string>(const std::string& arg, Args& args)> take_option;
    std::function<std::shared_ptr<void>()> start;
};
int run(const Program& program, int argc, char** argv);

// `run` over default `Options`: `take_option(options, arg, args)` and `start(options)`, which
// answers the server it started.
template <class Options, class TakeOption, class Start>
int run_with(std::string_view name, std::string_view usage, TakeOption take_option, Start start,
             int argc, char** argv) {
    Options options;
    return run({name, usage,
                [&](const std::string& arg, Args& args) { return take_option(options, arg, args); },
                [&]() -> std::shared_ptr<void> { return start(options); }},
               argc, argv);
}

// The generated TLS material, PEM encoded.
struct TlsMaterial {
    std::string ca_pem;
    std::string cert_pem;  // for IP:127.0.0.1 and DNS:localhost, signed by the CA
    std::string key_pem;
};
TlsMaterial generate_tls_material();

// `n` random bytes.
std::string random_bytes(std::size_t n);
// Random bytes as lower-case hex (2 * n characters).
std::string random_hex(std::size_t n);

}  // namespace standin
