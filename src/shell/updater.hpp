// The shell's updater: reads the release manifest, compares versions, downloads the package
// with progress, verifies its minisign signature and swaps the application bundle for the
// package's content. Each entry point builds an `Updater` for itself; the facility behind the
// application handle keeps what they share (settings, the install lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/runtime.hpp"
#include "shell/config.hpp"
#include "util/expected.hpp"

namespace shell {

struct UpdaterError {
    enum class Kind {
        // no offer for this machine
        EmptyEndpoints,
        ReleaseNotFound,  // the manifest was answered with a status other than success
        UnsupportedArch,
        TargetNotFound,  // no entry for this platform
        UnsupportedPackage,
        // signature
        Signature,
        Base64,
        Utf8,
        // network
        Network,
        DownloadStatus,
        // anything else
        InvalidEndpoint,  // not a URL, or not https
        Manifest,         // JSON, shape, version, date or address
        Version,          // the running version does not parse
        PackageTooLarge,
        Install,
        Shell,
    };
    Kind kind;
    std::string text;
};

template <class T>
using UpdaterResult = util::Expected<T, UpdaterError>;

// A SemVer 2.0.0 version; build metadata is read and ignored.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers; empty: a release
};
std::optional<Version> parse_version(std::string_view text);
// Precedence: <0, 0, >0.
int compare_versions(const Version& a, const Version& b);

// An RFC 3339 date as published, with its own UTC offset.
struct PublishedDate {
    int year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::string fraction;  // the digits after the point, as written (may be empty)
    int offset_seconds = 0;
};
std::optional<PublishedDate> parse_rfc3339(std::string_view text);
// "2025-03-04 9:05:07.5 +00:00:00": hour without a leading zero, fraction without trailing zeros
// but at least one digit, the offset as hours, minutes and seconds.
std::string format_date(const PublishedDate& date);

struct Update {
    std::string version;
    std::optional<std::string> notes;
    std::optional<PublishedDate> date;
    std::string url;        // the package
    std::string signature;  // base64 of the `.minisig` text
    // The package's length in bytes when the manifest gives it: the download's own bound.
    std::optional<std::uint64_t> size;
};

// The steps of an install that a test may make fail, in the order they run.
enum class InstallStep { ClearLeftovers, Stage, Unpack, Write, Check, Mode, Sync, Swap };

inline constexpr std::chrono::milliseconds kManifestLimit{20'000};
inline constexpr std::chrono::milliseconds kPackageLimit{10 * 60'000};
// The package is held in memory, and so is each unpacked file on its way to disk. A package
// is also bounded by the size the manifest gives, and refused at once when its announced
// length passes the bound. The manifest is read whole, within `net::kCollectedBodyLimit`.
inline constexpr std::uint64_t kPackageSizeLimit = 512ull * 1024 * 1024;
inline constexpr std::uint64_t kUnpackedSizeLimit = 2ull * 1024 * 1024 * 1024;
// A file in the bundle that marks it as ours to replace.
inline constexpr std::string_view kBundleMarker = ".vantrel-bundle";
inline constexpr std::string_view kBundleExecutable = "vantrel";
inline constexpr std::string_view kBundleSidecar = "nevlo-sidecar";

struct UpdaterSettings {
    // The folder of the running executable; never replaced unless it holds the marker.
    std::filesystem::path bundle;
    // Replaces the configured endpoints when not empty.
    std::string endpoint_override;
    std::chrono::milliseconds manifest_limit = kManifestLimit;
    std::chrono::milliseconds package_limit = kPackageLimit;
    std::uint64_t package_size_limit = kPackageSizeLimit;
    std::uint64_t unpacked_size_limit = kUnpackedSizeLimit;
    // The machine's architecture as `uname -m` names it; empty: the running machine's.
    std::string architecture;
    std::optional<InstallStep> fail_at;  // a fault point for tests
};

// The settings for the executable at `executable` (resolved at start): its folder as the bundle,
// and `VANTREL_UPDATE_ENDPOINT` when it is set and not empty.
UpdaterSettings updater_settings_for(const std::filesystem::path& executable);

// Called for each piece of the package: its length and the announced total length.
using OnChunk = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
using OnFinished = std::function<void()>;

class Updater {
  public:
    // Fails when no endpoint is configured or the endpoint is not an https URL.
    static UpdaterResult<Updater> build(const UpdaterConfig& config,
                                        const UpdaterSettings& settings,
                                        std::string current_version,
                                        std::shared_ptr<std::mutex> install_lock);

    // The offered update when the manifest offers a newer version for this platform.
    rt::Task<UpdaterResult<std::optional<Update>>> check() const;
    // The package's verified bytes.
    rt::Task<UpdaterResult<std::string>> download(Update update, OnChunk on_chunk,
                                                  OnFinished on_finished) const;
    // Replaces the bundle with the package's content, on the blocking pool, one install at a
    // time.
    rt::Task<UpdaterResult<void>> install(std::string package) const;

  private:
    Updater() = default;

    std::string endpoint_;
    std::string public_key_;  // the key file's text
    std::string current_version_;
    UpdaterSettings settings_;
    std::shared_ptr<std::mutex> install_lock_;
};

// Unpacks `package` into a staging folder beside `settings.bundle` and swaps it with the bundle
// in one exchange. Blocking; the caller holds the install lock.
UpdaterResult<void> install_bundle(std::string_view package, const UpdaterSettings& settings);

// What the application handle hands out: the settings registered at start and the install
// lock that every updater built from it shares.
class UpdaterFacility {
  public:
    explicit UpdaterFacility(UpdaterSettings settings)
        : settings_(std::move(settings)), install_lock_(std::make_shared<std::mutex>()) {}

    UpdaterResult<Updater> build(const UpdaterConfig& config, std::string current_version) const {
        return Updater::build(config, settings_, std::move(current_version), install_lock_);
    }
    const UpdaterSettings& settings() const { return settings_; }

  private:
    UpdaterSettings settings_;
    std::shared_ptr<std::mutex> install_lock_;
};

}  // namespace shell
