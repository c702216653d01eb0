/*
 * Checks a published update manifest against the running version. When a newer release names a
 * .tar.gz package for this Linux architecture, it downloads the package under a size bound and
 * verifies its minisign signature before installing. Updater::build picks the endpoint and decodes
 * the public key once. check fetches and validates the manifest and yields the offer; download
 * streams the package into memory and verifies it; install hands the verified bytes to
 * install_bundle on a blocking thread under the shared install lock. Versions are parsed and
 * ordered as semantic versions, and dates are read in RFC 3339 form.
 */
#include "shell/updater.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdlib>
#include <set>

#include "json/record.hpp"
#include "net/http.hpp"
#include "shell/minisign.hpp"
#include "text/utf8.hpp"

namespace shell {
namespace {

constexpr std::string_view kPackageSuffix = ".tar.gz";
// These are the machine names from uname that check accepts; the platform key then becomes
// "linux-" followed by one of them.
const std::set<std::string, std::less<>> kSupportedArchitectures = {"x86_64", "aarch64", "i686",
                                                                    "armv7l"};

UpdaterError fail(UpdaterError::Kind kind, std::string text) {
    return {kind, std::move(text)};
}

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

std::optional<std::uint64_t> numeric_part(std::string_view text) {
    // Rejects leading zeros such as "01" (a lone "0" passes) and, through from_chars, values
    // beyond 64 bits.
    if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = text.find(separator);
        // Empty parts are kept: "1..2" gives "1", "" and "2". Each caller's own checks then reject
        // the empty one.
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

template <class T>
std::optional<T> fixed_number(std::string_view text, std::size_t digits) {
    // The exact-length and digit checks leave from_chars no way to fail for these short fields, so
    // its result is not inspected.
    if (text.size() != digits || !all_digits(text)) return std::nullopt;
    T value{};
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

bool leap_year(int year) {
    // Every fourth year is a leap year except centuries not divisible by 400: 1900 is not a leap
    // year, 2000 is.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(int year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1 to 12; parse_rfc3339 checks that before calling here.
    return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

std::string two_digits(unsigned value) {
    // Keeps only the last two decimal digits: 5 → "05", 123 → "23".
    return std::string(1, static_cast<char>('0' + value / 10 % 10)) +
           static_cast<char>('0' + value % 10);
}

std::string machine_architecture() {
    utsname name{};
    if (uname(&name) != 0) return {};
    return name.machine;
}

bool is_http_url(std::string_view text, bool https_only) {
    const auto url = boost::urls::parse_absolute_uri(text);
    // Requires an absolute URI with a non-empty host. https_only drops plain http, so endpoints
    // must be https while package addresses may be http.
    if (!url || !url->has_authority() || url->host().empty()) return false;
    const auto scheme = url->scheme();
    return scheme == "https" || (!https_only && scheme == "http");
}

// The manifest as published.
struct PlatformEntry {
    std::string url;
    std::string signature;
    std::optional<std::uint64_t> size;
    static constexpr auto json_fields() {
        return std::tuple{json::required("url", &PlatformEntry::url),
                          json::required("signature", &PlatformEntry::signature),
                          json::optional("size", &PlatformEntry::size)};
    }
};

struct Manifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    json::Json platforms;
    static constexpr auto json_fields() {
        return std::tuple{json::required("version", &Manifest::version),
                          json::optional("notes", &Manifest::notes),
                          json::optional("pub_date", &Manifest::pub_date),
                          json::required("platforms", &Manifest::platforms)};
    }
};

struct ReadManifest {
    Version version;
    Update offer;  // url and signature empty when no entry for the platform
    bool has_entry = false;
};

UpdaterResult<ReadManifest> read_manifest(std::string_view text, const std::string& platform) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return util::unexpected(fail(UpdaterError::Kind::Manifest, parsed.error()));
    Manifest manifest;
    // When the read fails, its own error text is used; otherwise a manifest that is not a JSON
    // object gets its own message.
    if (auto read = json::read_value(*parsed, manifest, ""); !read || !parsed->is_object()) {
        return util::unexpected(fail(UpdaterError::Kind::Manifest,
                                     read ? "the manifest is not an object" : read.error()));
    }
    if (!manifest.platforms.is_object()) {
        return util::unexpected(
            fail(UpdaterError::Kind::Manifest, "invalid type for `platforms`, expected a map"));
    }
    ReadManifest out;
    auto version = parse_version(manifest.version);
    if (!version) {
        return util::unexpected(fail(UpdaterError::Kind::Manifest,
                                     "invalid version `" + manifest.version + "` in the manifest"));
    }
    out.version = std::move(*version);
    out.offer.version = manifest.version;
    out.offer.notes = manifest.notes;
    if (manifest.pub_date) {
        // An unreadable pub_date fails the whole manifest rather than being dropped.
        out.offer.date = parse_rfc3339(*manifest.pub_date);
        if (!out.offer.date) {
            return util::unexpected(fail(UpdaterError::Kind::Manifest,
                                         "invalid pub_date `" + *manifest.pub_date + "`"));
        }
    }
    // Every platform entry is validated, not only this platform's, so one malformed entry for
    // another architecture fails the check.
    for (const auto& [name, value] : manifest.platforms.items()) {
        PlatformEntry entry;
        if (!value.is_object()) {
            return util::unexpected(
                fail(UpdaterError::Kind::Manifest, "the platform `" + name + "` is not an object"));
        }
        if (auto read = json::read_value(value, entry, name); !read) {
            return util::unexpected(fail(UpdaterError::Kind::Manifest, read.error()));
        }
        if (!is_http_url(entry.url, false)) {
            return util::unexpected(
                fail(UpdaterError::Kind::Manifest, "invalid package address `" + entry.url + "`"));
        }
        if (name == platform) {
            out.offer.url = entry.url;
            out.offer.signature = entry.signature;
            out.offer.size = entry.size;
            out.has_entry = true;
        }
    }
    return out;
}

bool path_has_suffix(std::string_view url, std::string_view suffix) {
    const auto parsed = boost::urls::parse_absolute_uri(url);
    return parsed && std::string_view(parsed->encoded_path()).ends_with(suffix);
}

std::optional<std::uint64_t> content_length(const net::BodyStream& body) {
    for (const auto& [name, value] : body.headers()) {
        // Header names are compared case-insensitively. The length test skips names that cannot be
        // "content-length" before lowering them. A value with anything besides digits is ignored,
        // and the search goes on.
        if (name.size() != 14) continue;
        std::string lower(name);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower != "content-length") continue;
        std::uint64_t length = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec == std::errc{} && end == value.data() + value.size()) return length;
    }
    return std::nullopt;
}

UpdaterResult<std::shared_ptr<net::HttpClient>> http_client(std::chrono::milliseconds limit) {
    // The duration is passed to the client as its limit; a client that cannot be built counts as a
    // network error.
    auto built = net::HttpClient::build({limit});
    if (!built) return util::unexpected(fail(UpdaterError::Kind::Network, built.error().text));
    return std::move(*built);
}

bool success(std::uint16_t status) {
    return status >= 200 && status < 300;
}

// A manifest past the bound of a collected body is one that cannot be used, not a network
// failure.
UpdaterError manifest_fetch_failure(const net::HttpError& error) {
    if (error.kind == net::HttpError::Kind::TooLarge) {
        // Integer division rounds the limit down to whole MiB in the message.
        return fail(UpdaterError::Kind::Manifest,
                    "the manifest is larger than " +
                        std::to_string(net::kCollectedBodyLimit / (1024 * 1024)) + " MiB");
    }
    return fail(UpdaterError::Kind::Network, error.text);
}

UpdaterError package_too_large(std::uint64_t bound) {
    return fail(UpdaterError::Kind::PackageTooLarge,
                "the package is larger than " + std::to_string(bound) + " bytes");
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    // Build metadata after '+' must be dot-separated identifiers of letters, digits and '-', but
    // it is then dropped and plays no part in ordering, so "1.2.3+b.7" ranks equal to "1.2.3".
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        for (const auto part : split(text.substr(plus + 1), '.')) {
            if (!identifier_chars(part)) return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    std::string_view pre;
    // The first '-' starts the pre-release, and later dashes belong to it. So "1.0.0-rc-1" has the
    // one identifier "rc-1", and "1.0.0-" is rejected.
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        if (pre.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    Version version;
    const auto major = numeric_part(core[0]);
    const auto minor = numeric_part(core[1]);
    const auto patch = numeric_part(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    if (!pre.empty()) {
        for (const auto part : split(pre, '.')) {
            if (!identifier_chars(part)) return std::nullopt;
            // A numeric identifier fails numeric_part both with a leading zero and when it exceeds
            // 64 bits.
            if (all_digits(part) && !numeric_part(part)) return std::nullopt;  // leading zero
            version.pre.emplace_back(part);
        }
    }
    return version;
}

int compare_versions(const Version& a, const Version& b) {
    auto three_way = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = three_way(a.major, b.major)) return c;
    if (int c = three_way(a.minor, b.minor)) return c;
    if (int c = three_way(a.patch, b.patch)) return c;
    // A release ranks above its pre-releases. For 1.0.0 against 1.0.0-rc the flags are 1 and 0, so
    // the result is 1; two plain versions give 0.
    if (a.pre.empty() || b.pre.empty()) return three_way(a.pre.empty(), b.pre.empty());
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const auto& x = a.pre[i];
        const auto& y = b.pre[i];
        const bool x_num = all_digits(x);
        const bool y_num = all_digits(y);
        if (x_num && y_num) {
            // Parsing excludes leading zeros, so a longer digit string is the larger number: "9" <
            // "10" by length. Equal lengths compare as text.
            if (int c = three_way(x.size(), y.size())) return c;  // no leading zeros
            if (int c = three_way(x.compare(y), 0)) return c;
        } else if (x_num != y_num) {
            // "1.0.0-1" therefore ranks below "1.0.0-alpha".
            return x_num ? -1 : 1;  // numeric identifiers sort first
        } else if (int c = three_way(x.compare(y), 0)) {
            return c;
        }
    }
    // When all shared identifiers are equal, the longer list ranks higher: "alpha" < "alpha.1".
    return three_way(a.pre.size(), b.pre.size());
}

std::optional<PublishedDate> parse_rfc3339(std::string_view text) {
    // YYYY-MM-DD('T'|'t'|' ')hh:mm:ss[.frac](Z|z|±hh:mm)
    if (text.size() < 20) return std::nullopt;
    PublishedDate date;
    const auto year = fixed_number<int>(text.substr(0, 4), 4);
    const auto month = fixed_number<unsigned>(text.substr(5, 2), 2);
    const auto day = fixed_number<unsigned>(text.substr(8, 2), 2);
    const auto hour = fixed_number<unsigned>(text.substr(11, 2), 2);
    const auto minute = fixed_number<unsigned>(text.substr(14, 2), 2);
    const auto second = fixed_number<unsigned>(text.substr(17, 2), 2);
    const char t = text[10];
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' ||
        text[7] != '-' || (t != 'T' && t != 't' && t != ' ') || text[13] != ':' ||
        text[16] != ':') {
        return std::nullopt;
    }
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) ||
        *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    date.year = *year;
    date.month = *month;
    date.day = *day;
    date.hour = *hour;
    date.minute = *minute;
    date.second = *second;
    auto rest = text.substr(19);
    if (rest.starts_with('.')) {
        std::size_t digits = 1;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        // digits also counts the dot, so values 2 to 10 mean one to nine fraction digits. The
        // digits are kept as text.
        if (digits == 1 || digits > 10) return std::nullopt;  // 1 to 9 digits
        date.fraction = std::string(rest.substr(1, digits - 1));
        rest.remove_prefix(digits);
    }
    // After the fraction, only "Z"/"z" or an offset of exactly six characters such as "+05:30" may
    // remain. Anything else, including trailing text, fails.
    if (rest == "Z" || rest == "z") return date;
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') {
        return std::nullopt;
    }
    const auto offset_hours = fixed_number<int>(rest.substr(1, 2), 2);
    const auto offset_minutes = fixed_number<int>(rest.substr(4, 2), 2);
    if (!offset_hours || !offset_minutes || *offset_hours > 23 || *offset_minutes > 59) {
        return std::nullopt;
    }
    // "-05:30" → -(5·3600 + 30·60) = -19800 seconds.
    date.offset_seconds = (rest[0] == '-' ? -1 : 1) * (*offset_hours * 3600 + *offset_minutes * 60);
    return date;
}

std::string format_date(const PublishedDate& date) {
    std::string year = std::to_string(date.year);
    // A year below 1000 is padded to four digits: 987 → "0987".
    if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
    std::string fraction = date.fraction;
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    if (fraction.empty()) fraction = "0";
    // The offset is printed with seconds: -19800 → "-05:30:00".
    const unsigned offset = static_cast<unsigned>(std::abs(date.offset_seconds));
    return year + "-" + two_digits(date.month) + "-" + two_digits(date.day) + " " +
           std::to_string(date.hour) + ":" + two_digits(date.minute) + ":" +
           two_digits(date.second) + "." + fraction + " " + (date.offset_seconds < 0 ? "-" : "+") +
           two_digits(offset / 3600) + ":" + two_digits(offset / 60 % 60) + ":" +
           two_digits(offset % 60);
}

UpdaterSettings updater_settings_for(const std::filesystem::path& executable) {
    UpdaterSettings settings;
    settings.bundle = executable.parent_path();
    // An environment variable, when set and non-empty, takes the place of the configured
    // endpoints.
    if (const char* endpoint = std::getenv("VANTREL_UPDATE_ENDPOINT"); endpoint && *endpoint) {
        settings.endpoint_override = endpoint;
    }
    return settings;
}

UpdaterResult<Updater> Updater::build(const UpdaterConfig& config, const UpdaterSettings& settings,
                                      std::string current_version,
                                      std::shared_ptr<std::mutex> install_lock) {
    std::string endpoint = settings.endpoint_override;
    // Only the first configured endpoint is ever used, and the override wins over all of them.
    if (endpoint.empty() && !config.endpoints.empty()) endpoint = config.endpoints.front();
    if (endpoint.empty()) {
        return util::unexpected(
            fail(UpdaterError::Kind::EmptyEndpoints, "the updater has no endpoint configured"));
    }
    if (!is_http_url(endpoint, true)) {
        return util::unexpected(fail(UpdaterError::Kind::InvalidEndpoint,
                                     "the update endpoint `" + endpoint + "` is not an https URL"));
    }
    Updater updater;
    updater.endpoint_ = std::move(endpoint);
    const auto key = minisign::decode_base64(config.public_key);
    updater.public_key_ = key ? *key : std::string();  // an unreadable key fails verification
    updater.current_version_ = std::move(current_version);
    updater.settings_ = settings;
    updater.install_lock_ = std::move(install_lock);
    return updater;
}

// GCC 12 reports a false -Wmismatched-new-delete on this coroutine's frame at -O2.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
rt::Task<UpdaterResult<std::optional<Update>>> Updater::check() const {
    using Result = UpdaterResult<std::optional<Update>>;
    const auto current = parse_version(current_version_);
    if (!current) {
        co_return util::unexpected(fail(UpdaterError::Kind::Version,
                                        "invalid running version `" + current_version_ + "`"));
    }
    const std::string arch =
        settings_.architecture.empty() ? machine_architecture() : settings_.architecture;
    if (!kSupportedArchitectures.contains(arch)) {
        co_return util::unexpected(fail(UpdaterError::Kind::UnsupportedArch,
                                        "the architecture `" + arch + "` is not supported"));
    }
    const std::string platform = "linux-" + arch;

    auto client = http_client(settings_.manifest_limit);
    if (!client) co_return util::unexpected(std::move(client).error());
    net::HttpRequest request{"GET", endpoint_, {{"Accept", "application/json"}}, std::nullopt};
    auto sending = (*client)->send(std::move(request));
    auto response = co_await std::move(sending);
    if (!response) co_return util::unexpected(manifest_fetch_failure(response.error()));
    if (!success(response->status)) {
        co_return util::unexpected(
            fail(UpdaterError::Kind::ReleaseNotFound,
                 "the manifest was answered with status " + std::to_string(response->status)));
    }
    auto manifest = read_manifest(response->body, platform);
    if (!manifest) co_return util::unexpected(std::move(manifest).error());
    // A manifest at or below the running version yields no update, and nothing further is checked.
    // So a missing platform entry or a wrong package type only matters once a newer version is
    // offered.
    if (compare_versions(manifest->version, *current) <= 0) co_return Result(std::nullopt);
    if (!manifest->has_entry) {
        co_return util::unexpected(fail(UpdaterError::Kind::TargetNotFound,
                                        "the manifest has no entry for `" + platform + "`"));
    }
    // Only the URL's path is tested, so a query string after ".tar.gz" still passes.
    if (!path_has_suffix(manifest->offer.url, kPackageSuffix)) {
        co_return util::unexpected(
            fail(UpdaterError::Kind::UnsupportedPackage,
                 "the package `" + manifest->offer.url + "` is not a .tar.gz archive"));
    }
    co_return Result(std::move(manifest->offer));
}
#pragma GCC diagnostic pop

rt::Task<UpdaterResult<std::string>> Updater::download(Update update, OnChunk on_chunk,
                                                       OnFinished on_finished) const {
    auto client = http_client(settings_.package_limit);
    if (!client) co_return util::unexpected(std::move(client).error());
    net::HttpRequest request{
        "GET", update.url, {{"Accept", "application/octet-stream"}}, std::nullopt};
    auto sending = (*client)->send_streamed(std::move(request));
    auto opened = co_await std::move(sending);
    if (!opened) co_return util::unexpected(fail(UpdaterError::Kind::Network, opened.error().text));
    auto& body = **opened;
    if (!success(body.status())) {
        co_return util::unexpected(
            fail(UpdaterError::Kind::DownloadStatus,
                 "the package was answered with status " + std::to_string(body.status())));
    }
    const auto total = content_length(body);
    // The bound is the smaller of the configured limit and the size the manifest gives. With a
    // limit of 200 MiB and a declared size of 5000000, the bound is 5000000 bytes.
    const std::uint64_t bound =
        std::min(settings_.package_size_limit, update.size.value_or(settings_.package_size_limit));
    // A declared Content-Length over the bound fails before any of the body is read. Without one,
    // the running check below still enforces the bound.
    if (total && *total > bound) co_return util::unexpected(package_too_large(bound));
    std::string package;
    while (true) {
        auto piece = co_await body.next();
        if (!piece)
            co_return util::unexpected(fail(UpdaterError::Kind::Network, piece.error().text));
        // An empty optional marks the end of the body.
        if (!*piece) break;
        // package.size() never exceeds bound here, so the subtraction cannot wrap around. A
        // 10-byte piece with 4 bytes left fails.
        if ((*piece)->size() > bound - package.size()) {
            co_return util::unexpected(package_too_large(bound));
        }
        package += **piece;
        // total is passed unchanged and is empty when the server sent no usable length.
        on_chunk((*piece)->size(), total);
    }
    // This runs once the whole body has arrived and before verification, so it is called even when
    // the signature later fails.
    on_finished();

    // The manifest's signature is the base64 of the signature file's text, which must be UTF-8
    // before minisign reads it.
    const auto signature = minisign::decode_base64(update.signature);
    if (!signature) {
        co_return util::unexpected(
            fail(UpdaterError::Kind::Base64, "the signature is not valid base64"));
    }
    if (!text::is_valid_utf8(*signature)) {
        co_return util::unexpected(
            fail(UpdaterError::Kind::Utf8, "the signature is not valid UTF-8 text"));
    }
    if (auto verified = minisign::verify(public_key_, *signature, package); !verified) {
        co_return util::unexpected(fail(UpdaterError::Kind::Signature, verified.error()));
    }
    co_return package;
}

rt::Task<UpdaterResult<void>> Updater::install(std::string package) const {
    // The job is named outside the co_await (GCC 12 may destroy a temporary there twice).
    auto job = [lock = install_lock_, settings = settings_,
                package = std::move(package)]() -> UpdaterResult<void> {
        // The shared mutex stops installs from overlapping across every updater that holds the
        // same lock. The job owns its copies of the settings and the package.
        std::lock_guard held(*lock);
        return install_bundle(package, settings);
    };
    // install_bundle runs on a blocking thread away from the runtime, and its result is passed
    // straight through.
    auto installing = rt::spawn_blocking(std::move(job));
    co_return co_await std::move(installing);
}

}  // namespace shell
