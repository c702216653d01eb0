// The user's settings: the record, its defaults, and the file it lives in.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"

namespace config {

enum class Mode { Meeting, Interview, Custom };

std::string_view mode_wire_name(Mode mode);

struct Config {
    std::string service_url;
    std::string account_email;
    std::string user_name;
    std::vector<std::string> aliases;
    std::string hotkey;
    std::string system_prompt;
    Mode mode = Mode::Meeting;
    std::string role_context;
    std::string cv_context;
    bool suppress_echo = true;
    float rivivud_opacity = 0.72f;
    std::string language;

    bool operator==(const Config&) const = default;
};

struct ConfigError {
    enum class Kind { NoConfigDir, Io, Json };
    Kind kind;
    std::string detail;  // the input-output or JSON reader's own text

    std::string display() const;
};

// The local development origin that start-up migrates away from.
inline constexpr std::string_view kDevServiceOrigin = "http://localhost:8000";

std::string default_service_url();
std::string default_hotkey();
std::string default_system_prompt();
std::string default_language();
Config config_defaults();

// The file's path; creates its folder (with every missing parent) as a side effect.
util::Expected<std::filesystem::path, ConfigError> config_path();

// The record from the file (the defaults when there is none), with the service URL migrated off
// the local development stack.
util::Expected<Config, ConfigError> load_config();

// Reads a record from JSON text: the object form or the positional array form.
util::Expected<Config, std::string> parse_config(std::string_view text);

// Migrates a development `serviceUrl` to the hosted endpoint; true when it changed.
bool migrate_service_url(Config& config);

// The exact text `write_config` stores.
std::string render_config(const Config& config);

util::Expected<void, ConfigError> write_config(const Config& config);

}  // namespace config
