#include "config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <system_error>

#include "build_options.hpp"
#include "json/describe.hpp"
#include "json/strict.hpp"
#include "logging.hpp"
#include "text/slashes.hpp"
#include "text/whitespace.hpp"

namespace config {
namespace {

constexpr std::string_view kTarget = "nevlo_rivivud_lib::config";

constexpr std::string_view kDefaultSystemPrompt =
    "If the transcript contains no question or request aimed at {name}, reply with exactly one "
    "character: a hyphen. Nothing else. Otherwise: you are helping {name} during a live meeting "
    "\u2014 write the exact words {name} should say out loud, in first person as {name}, the "
    "reply itself and never advice about how to reply. Never write \"you could say\", never "
    "describe the answer, never add a preamble, sign-off, markdown or headings. Natural spoken "
    "English that reads aloud smoothly, 2-4 sentences unless the question clearly needs more. "
    "Ground the answer in the speaker-tagged transcript and any on-screen text provided.";

constexpr std::array kKeys = {"serviceUrl",   "accountEmail", "userName",   "aliases",
                              "hotkey",       "systemPrompt", "mode",       "roleContext",
                              "cvContext",    "suppressEcho", "rivivudOpacity", "language"};

using Json = nlohmann::json;
using Read = util::Expected<void, std::string>;

util::Unexpected<std::string> invalid_type(std::string_view key, const Json& value,
                                           std::string_view expected) {
    return util::unexpected(json::invalid_type_text(value, expected) + " for `" + std::string(key) +
                            "`");
}

Read read_text(std::string_view key, const Json& value, std::string& out) {
    if (!value.is_string()) return invalid_type(key, value, "a string");
    out = value.get<std::string>();
    return {};
}

Read read_aliases(std::string_view key, const Json& value, std::vector<std::string>& out) {
    if (!value.is_array()) return invalid_type(key, value, "a sequence");
    std::vector<std::string> aliases;
    for (const auto& item : value) {
        if (!item.is_string()) return invalid_type(key, item, "a string");
        aliases.push_back(item.get<std::string>());
    }
    out = std::move(aliases);
    return {};
}

util::Expected<Mode, std::string> mode_from_name(const std::string& name) {
    if (name == "meeting") return Mode::Meeting;
    if (name == "interview") return Mode::Interview;
    if (name == "custom") return Mode::Custom;
    return util::unexpected("unknown variant `" + name +
                            "`, expected one of `meeting`, `interview`, `custom`");
}

Read read_mode(std::string_view key, const Json& value, Mode& out) {
    if (value.is_string()) {
        auto mode = mode_from_name(value.get<std::string>());
        if (!mode) return util::unexpected(std::move(mode).error());
        out = *mode;
        return {};
    }
    // The unit-variant object form: {"interview": null}.
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        auto mode = mode_from_name(value.begin().key());
        if (!mode) return util::unexpected(std::move(mode).error());
        out = *mode;
        return {};
    }
    return invalid_type(key, value, "a mode name");
}

// Nearest 32-bit float; a magnitude beyond the float's range becomes infinite.
float to_float(double value) {
    // The midpoint between the largest float and 2^128: from here on rounding overflows.
    constexpr double kOverflow = 340282356779733661637539395458142568448.0;
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    if (std::fabs(value) >= kOverflow) {
        return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(value > 0 ? 1 : -1));
    }
    if (std::fabs(value) > std::numeric_limits<float>::max()) {
        return std::copysign(std::numeric_limits<float>::max(), static_cast<float>(value > 0 ? 1 : -1));
    }
    return static_cast<float>(value);
}

Read read_float(std::string_view key, const Json& value, float& out) {
    if (!value.is_number()) return invalid_type(key, value, "f32");
    out = to_float(value.get<double>());
    return {};
}

Read read_bool(std::string_view key, const Json& value, bool& out) {
    if (!value.is_boolean()) return invalid_type(key, value, "a boolean");
    out = value.get<bool>();
    return {};
}

Read read_field(std::size_t index, const Json& value, Config& config) {
    const std::string_view key = kKeys[index];
    switch (index) {
        case 0: return read_text(key, value, config.service_url);
        case 1: return read_text(key, value, config.account_email);
        case 2: return read_text(key, value, config.user_name);
        case 3: return read_aliases(key, value, config.aliases);
        case 4: return read_text(key, value, config.hotkey);
        case 5: return read_text(key, value, config.system_prompt);
        case 6: return read_mode(key, value, config.mode);
        case 7: return read_text(key, value, config.role_context);
        case 8: return read_text(key, value, config.cv_context);
        case 9: return read_bool(key, value, config.suppress_echo);
        case 10: return read_float(key, value, config.rivivud_opacity);
        case 11: return read_text(key, value, config.language);
        default: return {};
    }
}

std::optional<std::size_t> key_index(std::string_view key) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (key == kKeys[i]) return i;
    }
    return std::nullopt;
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
                    out += buffer;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

std::string render_float(float value) {
    if (!std::isfinite(value)) return "null";
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string strip_trailing(std::string_view text) {
    return std::string(text::without_trailing_slashes(text::trim_whitespace(text)));
}

std::optional<std::filesystem::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

ConfigError io_error(const std::error_code& code) {
    return ConfigError{ConfigError::Kind::Io, code.message() + " (os error " +
                                                  std::to_string(code.value()) + ")"};
}

// Writes all of `bytes` to `fd`, repeating writes interrupted by a signal.
std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {errno, std::generic_category()};
        if (n == 0) return std::make_error_code(std::errc::io_error);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Replaces `path` with `bytes` through a uniquely named file beside it, so a crash or a full
// disk never leaves a half-written file, and concurrent writers never interleave.
std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes) {
    std::random_device entropy;
    const auto temp = path.parent_path() /
                      ("." + path.filename().string() + "." + std::to_string(getpid()) + "." +
                       std::to_string(entropy()) + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return {errno, std::generic_category()};
    auto failed = write_all(fd, bytes);
    if (!failed && ::fsync(fd) != 0) failed = {errno, std::generic_category()};
    if (::close(fd) != 0 && !failed) failed = {errno, std::generic_category()};
    if (!failed && std::rename(temp.c_str(), path.c_str()) != 0) {
        failed = {errno, std::generic_category()};
    }
    if (failed) ::unlink(temp.c_str());
    return failed;
}

}  // namespace

std::string_view mode_wire_name(Mode mode) {
    switch (mode) {
        case Mode::Meeting: return "meeting";
        case Mode::Interview: return "interview";
        case Mode::Custom: return "custom";
    }
    return "meeting";
}

std::string ConfigError::display() const {
    switch (kind) {
        case Kind::NoConfigDir: return "could not resolve config directory";
        case Kind::Io: return "io error: " + detail;
        case Kind::Json: return "json error: " + detail;
    }
    return detail;
}

std::string default_service_url() { return std::string(build::kServiceEndpoint); }
std::string default_hotkey() { return "CmdOrCtrl+Shift+Space"; }
std::string default_system_prompt() { return std::string(kDefaultSystemPrompt); }
std::string default_language() { return "en"; }

Config config_defaults() {
    Config config;
    config.service_url = default_service_url();
    config.hotkey = default_hotkey();
    config.system_prompt = default_system_prompt();
    config.language = default_language();
    return config;
}

util::Expected<std::filesystem::path, ConfigError> config_path() {
    const auto home = home_folder();
    if (!home) return util::unexpected(ConfigError{ConfigError::Kind::NoConfigDir, {}});
    const auto folder = *home / "Library" / "Application Support" / "NevloRivivud";
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    if (code) return util::unexpected(io_error(code));
    return folder / "config.json";
}

util::Expected<Config, std::string> parse_config(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return util::unexpected(std::move(parsed).error());
    const Json& value = *parsed;
    Config config = config_defaults();
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            const auto index = key_index(key);
            if (!index) continue;  // unknown keys are skipped with their values
            if (auto read = read_field(*index, item, config); !read) {
                return util::unexpected(std::move(read).error());
            }
        }
        return config;
    }
    if (value.is_array()) {
        if (value.size() > kKeys.size()) {
            return util::unexpected("invalid length " + std::to_string(value.size()) +
                                    ", expected struct Config with 12 elements");
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto read = read_field(i, value[i], config); !read) {
                return util::unexpected(std::move(read).error());
            }
        }
        return config;
    }
    return util::unexpected(json::invalid_type_text(value, "struct Config"));
}

bool migrate_service_url(Config& config) {
    if (strip_trailing(config.service_url) != kDevServiceOrigin) return false;
    logging::info(kTarget, "config: migrating the service URL off the local dev stack",
                  logging::field("from", kDevServiceOrigin),
                  logging::field("to", build::kServiceEndpoint));
    config.service_url = default_service_url();
    return true;
}

util::Expected<Config, ConfigError> load_config() {
    auto path = config_path();
    if (!path) return util::unexpected(std::move(path).error());
    std::ifstream file(*path, std::ios::binary);
    if (!file) {
        if (errno == ENOENT) return config_defaults();
        return util::unexpected(io_error({errno, std::generic_category()}));
    }
    std::ostringstream bytes;
    bytes << file.rdbuf();
    if (file.bad()) return util::unexpected(io_error(std::make_error_code(std::errc::io_error)));
    auto config = parse_config(bytes.str());
    if (!config) {
        return util::unexpected(ConfigError{ConfigError::Kind::Json, std::move(config).error()});
    }
    if (migrate_service_url(*config)) {
        (void)write_config(*config);  // a failed save repeats the migration at the next start
    }
    return std::move(*config);
}

std::string render_config(const Config& config) {
    std::string out = "{\n";
    auto key = [&out](std::string_view name) {
        out += "  \"";
        out += name;
        out += "\": ";
    };
    auto text = [&](std::string_view name, std::string_view value, bool last = false) {
        key(name);
        append_json_string(out, value);
        out += last ? "\n" : ",\n";
    };
    text("serviceUrl", config.service_url);
    text("accountEmail", config.account_email);
    text("userName", config.user_name);
    key("aliases");
    if (config.aliases.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (std::size_t i = 0; i < config.aliases.size(); ++i) {
            out += "    ";
            append_json_string(out, config.aliases[i]);
            out += i + 1 < config.aliases.size() ? ",\n" : "\n";
        }
        out += "  ]";
    }
    out += ",\n";
    text("hotkey", config.hotkey);
    text("systemPrompt", config.system_prompt);
    text("mode", mode_wire_name(config.mode));
    text("roleContext", config.role_context);
    text("cvContext", config.cv_context);
    key("suppressEcho");
    out += config.suppress_echo ? "true,\n" : "false,\n";
    key("rivivudOpacity");
    out += render_float(config.rivivud_opacity);
    out += ",\n";
    text("language", config.language, true);
    out += "}";
    return out;
}

util::Expected<void, ConfigError> write_config(const Config& config) {
    auto path = config_path();
    if (!path) return util::unexpected(std::move(path).error());
    if (auto failed = replace_file(*path, render_config(config))) {
        return util::unexpected(io_error(failed));
    }
    return {};
}

}  // namespace config
