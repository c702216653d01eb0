#include "config.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>

#include "build_options.hpp"
#include "json/describe.hpp"
#include "json/strict.hpp"
#include "logging.hpp"
#include "text/slashes.hpp"
#include "text/whitespace.hpp"
#include "util/fd.hpp"
#include "util/os_error.hpp"

namespace config {
namespace {

constexpr std::string_view kTarget = "nevlo_rivivud_lib::config";
constexpr std::string_view kFolderName = "NevloRivivud";
constexpr std::string_view kFileName = "config.json";
constexpr std::string_view kOpacityKey = "rivivudOpacity";
constexpr std::string_view kRejectedSuffix = ".rejected";
constexpr std::string_view kOpacityBeyondFloat =
    "invalid value: expected a number within the 32-bit float range for `rivivudOpacity`";

constexpr std::string_view kDefaultSystemPrompt =
    "If the transcript contains no question or request aimed at {name}, reply with exactly one "
    "character: a hyphen. Nothing else. Otherwise: you are helping {name} during a live meeting "
    "\u2014 write the exact words {name} should say out loud, in first person as {name}, the "
    "reply itself and never advice about how to reply. Never write \"you could say\", never "
    "describe the answer, never add a preamble, sign-off, markdown or headings. Natural spoken "
    "English that reads aloud smoothly, 2-4 sentences unless the question clearly needs more. "
    "Ground the answer in the speaker-tagged transcript and any on-screen text provided.";

using Json = json::Json;

// The position of `key` in the declaration.
constexpr std::size_t field_index(std::string_view key) {
    constexpr auto fields = Config::json_fields();
    std::size_t index = 0;
    std::size_t found = std::tuple_size_v<decltype(fields)>;
    std::apply(
        [&](const auto&... field) { ((field.key == key ? found = index : 0, ++index), ...); },
        fields);
    return found;
}
constexpr std::size_t kOpacityIndex = field_index(kOpacityKey);
static_assert(kOpacityIndex < std::tuple_size_v<decltype(Config::json_fields())>);

util::Expected<Mode, std::string> mode_from_name(std::string_view name) {
    if (name == "meeting") return Mode::Meeting;
    if (name == "interview") return Mode::Interview;
    if (name == "custom") return Mode::Custom;
    return util::unexpected("unknown variant `" + std::string(name) +
                            "`, expected one of `meeting`, `interview`, `custom`");
}

// The number text of the top-level opacity member (object form) or element (array form) of a
// text that has already been read whole; nothing when absent or written as an integer.
class OpacityText final : public nlohmann::json_sax<Json> {
  public:
    std::optional<std::string> text;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t& number) override {
        if (depth_ == 1 && wanted()) text = number;
        return scalar();
    }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override { return open(false); }
    bool key(string_t& name) override {
        if (depth_ == 1) opacity_key_ = name == kOpacityKey;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    bool wanted() const { return top_is_array_ ? index_ == kOpacityIndex : opacity_key_; }
    // A value at depth 1 is done: the next array element comes.
    bool scalar() {
        if (depth_ == 1) ++index_;
        return true;
    }
    bool open(bool array) {
        if (depth_ == 0) top_is_array_ = array;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return scalar();
    }

    int depth_ = 0;
    bool top_is_array_ = false;
    std::size_t index_ = 0;
    bool opacity_key_ = false;
};

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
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

// One value of the file, in its layout (the value's line starts two spaces in).
void render_value(std::string& out, const std::string& text) {
    append_json_string(out, text);
}
void render_value(std::string& out, bool flag) {
    out += flag ? "true" : "false";
}
void render_value(std::string& out, Mode mode) {
    append_json_string(out, mode_wire_name(mode));
}
void render_value(std::string& out, const std::vector<std::string>& list) {
    if (list.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < list.size(); ++i) {
        out += "    ";
        append_json_string(out, list[i]);
        out += i + 1 < list.size() ? ",\n" : "\n";
    }
    out += "  ]";
}
// The shortest text that reads back as the same float; one is "1.0"; not finite is null.
void render_value(std::string& out, float value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    out += text;
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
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

// The user's configuration folder: `$XDG_CONFIG_HOME` when absolute, else `~/.config`.
std::optional<std::filesystem::path> config_home() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
        std::filesystem::path folder(xdg);
        if (folder.is_absolute()) return folder;
    }
    auto home = home_folder();
    if (!home) return std::nullopt;
    return *home / ".config";
}

ConfigError io_error(const std::error_code& code) {
    return ConfigError{ConfigError::Kind::Io, util::os_error_text(code)};
}

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// The whole file; nothing when it does not exist.
util::Expected<std::optional<std::string>, std::error_code> read_bytes(
    const std::filesystem::path& path) {
    const util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return util::unexpected(last_error());
    }
    std::string bytes;
    std::array<char, 16384> buffer;
    for (;;) {
        const auto n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::unexpected(last_error());
        if (n == 0) return std::optional<std::string>(std::move(bytes));
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

// What `load_config` makes of the file at `path`: no file, a record, or its error.
util::Expected<std::optional<Config>, ConfigError> read_config_file(
    const std::filesystem::path& path) {
    auto bytes = read_bytes(path);
    if (!bytes) return util::unexpected(io_error(bytes.error()));
    if (!*bytes) return std::optional<Config>();
    auto config = parse_config(**bytes);
    if (!config) {
        return util::unexpected(ConfigError{ConfigError::Kind::Json, std::move(config).error()});
    }
    return std::optional<Config>(std::move(*config));
}

// Writes all of `bytes` to `fd`, repeating writes interrupted by a signal.
std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        if (n == 0) return std::make_error_code(std::errc::io_error);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The file that `path` finally names: symbolic links followed (a relative target is taken from
// the link's folder), so the rename replaces the target and keeps the link.
std::filesystem::path final_target(std::filesystem::path path) {
    constexpr int kMaxLinks = 40;  // the kernel's own limit on a chain of links
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        std::error_code code;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, code))) break;
        const auto target = std::filesystem::read_symlink(path, code);
        if (code) break;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

// Our temporary files for `file`: ".config.json.<pid>.<random>.tmp".
std::string temp_prefix(const std::filesystem::path& file) {
    return "." + file.filename().string() + ".";
}

// Removes the temporary files for `file` that a process no longer running left behind (a
// crash between create and rename); a live writer's, this process's included, stay.
void remove_stale_temps(const std::filesystem::path& file) {
    const std::string prefix = temp_prefix(file);
    std::error_code code;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), code)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        pid_t pid = 0;
        const auto parsed = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        if (parsed.ec != std::errc() || parsed.ptr == rest.data() || *parsed.ptr != '.') continue;
        if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        std::filesystem::remove(entry.path(), code);
    }
}

// A file the loader refuses holds the user's settings all the same (a hand edit gone wrong, a
// newer version's form): before anything replaces it, it is renamed to "<name>.rejected" beside
// it, which keeps only the last one. Nothing to do when there is no file or it loads.
std::error_code keep_refused_file(const std::filesystem::path& target) {
    if (const auto current = read_config_file(target); current) return {};
    auto aside = target;
    aside += kRejectedSuffix;
    if (std::rename(target.c_str(), aside.c_str()) != 0) return last_error();
    logging::warn(kTarget, "config: moved aside the file that failed to load",
                  logging::field("path", aside.string()));
    return {};
}

// Replaces `path` with `bytes` through a uniquely named file beside it, so a crash or a full
// disk never leaves a half-written file, and concurrent writers never interleave. The new file
// takes the old one's permission bits (a user's chmod 600 stays), or 0666 less the umask. An
// old file that does not load is kept aside first; when that fails, nothing is replaced.
std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes) {
    const auto target = final_target(path);
    remove_stale_temps(target);
    struct stat old {};
    const bool existed = ::stat(target.c_str(), &old) == 0;
    std::random_device entropy;
    const auto temp = target.parent_path() / (temp_prefix(target) + std::to_string(getpid()) + "." +
                                              std::to_string(entropy()) + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return last_error();
    std::error_code failed;
    if (existed && ::fchmod(fd, old.st_mode & 07777) != 0) failed = last_error();
    if (!failed) failed = write_all(fd, bytes);
    if (!failed && ::fsync(fd) != 0) failed = last_error();
    if (::close(fd) != 0 && !failed) failed = last_error();
    if (!failed) failed = keep_refused_file(target);
    if (!failed && std::rename(temp.c_str(), target.c_str()) != 0) failed = last_error();
    if (failed) ::unlink(temp.c_str());
    return failed;
}

}  // namespace

std::string_view mode_wire_name(Mode mode) {
    switch (mode) {
        case Mode::Meeting:
            return "meeting";
        case Mode::Interview:
            return "interview";
        case Mode::Custom:
            return "custom";
    }
    return "meeting";
}

util::Expected<void, std::string> json_read(const json::Json& value, Mode& out,
                                            std::string_view key) {
    const bool unit_object =
        value.is_object() && value.size() == 1 && value.begin().value().is_null();
    if (!value.is_string() && !unit_object) {
        return util::unexpected(json::detail::type_error("a mode name", key));
    }
    auto mode = mode_from_name(value.is_string() ? value.get_ref<const std::string&>()
                                                 : value.begin().key());
    if (!mode) return util::unexpected(std::move(mode).error());
    out = *mode;
    return {};
}

json::OrderedJson json_write(const Mode& mode) {
    return mode_wire_name(mode);
}

std::string ConfigError::display() const {
    switch (kind) {
        case Kind::NoConfigDir:
            return "could not resolve config directory";
        case Kind::Io:
            return "io error: " + detail;
        case Kind::Json:
            return "json error: " + detail;
    }
    return detail;
}

std::string default_service_url() {
    return std::string(build::kServiceEndpoint);
}
std::string default_hotkey() {
    return "CmdOrCtrl+Shift+Space";
}
std::string default_system_prompt() {
    return std::string(kDefaultSystemPrompt);
}
std::string default_language() {
    return "en";
}

Config config_defaults() {
    return Config{};
}

util::Expected<std::filesystem::path, ConfigError> config_path() {
    const auto base = config_home();
    if (!base) return util::unexpected(ConfigError{ConfigError::Kind::NoConfigDir, {}});
    const auto folder = *base / kFolderName;
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    if (code) return util::unexpected(io_error(code));
    return folder / kFileName;
}

util::Expected<Config, std::string> config_from_json(const json::Json& value) {
    return json::read_record<Config>(value);
}

util::Expected<Config, std::string> storable_config_from_json(const json::Json& value) {
    auto config = config_from_json(value);
    if (config && !std::isfinite(config->rivivud_opacity)) {
        return util::unexpected(std::string(kOpacityBeyondFloat));
    }
    return config;
}

util::Expected<Config, std::string> parse_config(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return util::unexpected(std::move(parsed).error());
    auto config = config_from_json(*parsed);
    if (!config) return config;
    // The value holds the opacity as a double; rounding that to a float can miss the float
    // nearest to the text, so the text itself is read.
    OpacityText opacity;
    Json::sax_parse(text, &opacity);
    if (opacity.text) config->rivivud_opacity = json::nearest_float(*opacity.text);
    return config;
}

json::OrderedJson config_to_json(const Config& config) {
    return json::write_value(config);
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
    auto read = read_config_file(*path);
    if (!read) return util::unexpected(std::move(read).error());
    if (!*read) return config_defaults();
    Config config = std::move(**read);
    if (migrate_service_url(config)) {
        (void)write_config(config);  // a failed save repeats the migration at the next start
    }
    return config;
}

std::string render_config(const Config& config) {
    std::string out = "{\n";
    bool first = true;
    std::apply(
        [&](const auto&... field) {
            auto line = [&](const auto& f) {
                out += first ? "  \"" : ",\n  \"";
                first = false;
                out += f.key;
                out += "\": ";
                render_value(out, config.*f.member);
            };
            (line(field), ...);
        },
        Config::json_fields());
    out += "\n}";
    return out;
}

util::Expected<void, ConfigError> write_config(const Config& config) {
    auto path = config_path();
    if (!path) return util::unexpected(std::move(path).error());
    // Writers of this process take turns: two that both found a refused file would otherwise
    // both move "it" aside, the second moving the first one's new file over the kept one.
    static std::mutex writing;
    const std::lock_guard turn(writing);
    if (auto failed = replace_file(*path, render_config(config))) {
        return util::unexpected(io_error(failed));
    }
    return {};
}

}  // namespace config
