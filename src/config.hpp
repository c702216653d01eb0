// The user's settings: the record, its defaults, and the file it lives in.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "util/expected.hpp"

namespace config {

enum class Mode { Meeting, Interview, Custom };

std::string_view mode_wire_name(Mode mode);

// The mode's JSON forms: its wire name, or an object whose one key is the wire name and whose
// value is null ({"interview": null}); written as the wire name.
util::Expected<void, std::string> json_read(const json::Json& value, Mode& out,
                                            std::string_view key);
json::OrderedJson json_write(const Mode& mode);

std::string default_service_url();
std::string default_hotkey();
std::string default_system_prompt();
std::string default_language();

// The record; its initial values are the defaults. Declared once: the readers (file and JSON
// value), the file writer and the JSON writer all follow `json_fields`.
struct Config {
    std::string service_url = default_service_url();
    std::string account_email;
    std::string user_name;
    std::vector<std::string> aliases;
    std::string hotkey = default_hotkey();
    std::string system_prompt = default_system_prompt();
    Mode mode = Mode::Meeting;
    std::string role_context;
    std::string cv_context;
    bool suppress_echo = true;
    float rivivud_opacity = 0.72f;
    std::string language = default_language();

    bool operator==(const Config&) const = default;

    static constexpr auto json_fields() {
        using R = Config;
        return std::tuple{
            json::defaulted("serviceUrl", &R::service_url),
            json::defaulted("accountEmail", &R::account_email),
            json::defaulted("userName", &R::user_name),
            json::defaulted("aliases", &R::aliases),
            json::defaulted("hotkey", &R::hotkey),
            json::defaulted("systemPrompt", &R::system_prompt),
            json::defaulted("mode", &R::mode),
            json::defaulted("roleContext", &R::role_context),
            json::defaulted("cvContext", &R::cv_context),
            json::defaulted("suppressEcho", &R::suppress_echo),
            json::defaulted("rivivudOpacity", &R::rivivud_opacity),
            json::defaulted("language", &R::language),
        };
    }
};

struct ConfigError {
    enum class Kind { NoConfigDir, Io, Json };
    Kind kind;
    std::string detail;  // the input-output or JSON reader's own text

    std::string display() const;
};

// The local development origin that start-up migrates away from.
inline constexpr std::string_view kDevServiceOrigin = "http://localhost:8000";

Config config_defaults();

// The file's path, `$XDG_CONFIG_HOME/NevloRivivud/config.json` (`~/.config/...` when that is
// unset or not absolute); creates its folder (with every missing parent) as a side effect.
util::Expected<std::filesystem::path, ConfigError> config_path();

// The record from the file (the defaults when there is none), with the service URL migrated off
// the local development stack.
util::Expected<Config, ConfigError> load_config();

// Reads a record from a JSON value by the file's rules: the object form (unknown keys skipped,
// absent keys defaulted, no null) or the positional array form; the reader's error text.
util::Expected<Config, std::string> config_from_json(const json::Json& value);

// Reads a record that is to be stored (`set_config`'s argument) by `config_from_json`'s rules,
// refusing an opacity that is not a finite 32-bit float (beyond the float's range, or NaN): the
// file would hold null there, which the loader refuses, losing every other setting.
util::Expected<Config, std::string> storable_config_from_json(const json::Json& value);

// Reads a record from the file's text: one strict JSON value (no key given twice), read by
// `config_from_json`, the opacity taken straight from its number text.
util::Expected<Config, std::string> parse_config(std::string_view text);

// `Config` as a JSON object: the 12 keys in field order (the form of `get_config`).
json::OrderedJson config_to_json(const Config& config);

// Migrates a development `serviceUrl` to the hosted endpoint; true when it changed.
bool migrate_service_url(Config& config);

// The exact text `write_config` stores.
std::string render_config(const Config& config);

// Replaces the file with `render_config`'s text through a temporary file beside it, keeping the
// old file's permission bits; a symbolic link is kept and its target replaced. An old file that
// `load_config` would refuse is first renamed to "config.json.rejected" beside it (the last one
// only), with a warning; when that fails, the write fails and the file stays.
util::Expected<void, ConfigError> write_config(const Config& config);

}  // namespace config
