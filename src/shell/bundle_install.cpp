// Replacing the bundle: the package is unpacked by us, entry by entry, relative to a staging
// folder's descriptor (the process is multithreaded, so no chdir and no archive_write_disk),
// then swapped with the bundle in one renameat2(RENAME_EXCHANGE). Until the swap the bundle is
// untouched; after it, only the removal of the old copy can fail, which is logged.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "logging.hpp"
#include "shell/updater.hpp"
#include "util/fd.hpp"

namespace shell {
namespace {

constexpr std::string_view kTarget = "nevlo_rivivud_lib::shell::updater";
// Keeps only permission bits from archive entries, dropping setuid, setgid, sticky and group/other
// write. For example, 0777 becomes 0755 and 04750 becomes 0750.
constexpr mode_t kModeMask = 0755;

using util::Fd;

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

UpdaterError install_error(std::string text) {
    return {UpdaterError::Kind::Install, std::move(text)};
}

// Reads errno when called, so callers build the error before any other call can change errno (see
// the staging-open failure in install_bundle).
UpdaterError system_error(std::string_view what) {
    return install_error(std::string(what) + ": " + std::strerror(errno));
}

// The names appear only in the texts of injected failures; the final return covers values outside
// the enumerators.
const char* step_name(InstallStep step) {
    switch (step) {
        case InstallStep::ClearLeftovers:
            return "clearing leftovers";
        case InstallStep::Stage:
            return "creating the staging folder";
        case InstallStep::Unpack:
            return "reading the package";
        case InstallStep::Write:
            return "writing a file";
        case InstallStep::Check:
            return "checking the unpacked bundle";
        case InstallStep::Mode:
            return "setting the staging folder's mode";
        case InstallStep::Sync:
            return "syncing the staging folder";
        case InstallStep::Swap:
            return "swapping the bundle";
    }
    return "installing";
}

// The injected failure of `step`, when the settings ask for it.
std::optional<UpdaterError> fault(const UpdaterSettings& settings, InstallStep step) {
    if (settings.fail_at != step) return std::nullopt;
    return install_error(std::string("fault injected while ") + step_name(step));
}

// The entry's path as components below the bundle; nothing for the root entry itself; an error
// for an absolute path, "..", or an empty component.
util::Expected<std::vector<std::string>, std::string> entry_components(std::string_view path) {
    while (path.starts_with("./")) path.remove_prefix(2);
    if (path == "." || path.empty()) return std::vector<std::string>{};
    if (path.starts_with('/')) return util::unexpected("absolute path `" + std::string(path) + "`");
    // Only one trailing slash is dropped, so "a//" keeps an empty last part and is refused.
    if (path.ends_with('/')) path.remove_suffix(1);
    std::vector<std::string> components;
    while (true) {
        const auto slash = path.find('/');
        const auto part = path.substr(0, slash);
        if (part.empty() || part == "." || part == "..") {
            return util::unexpected("unsafe path in the package: `" + std::string(path) + "`");
        }
        components.emplace_back(part);
        if (slash == std::string_view::npos) return components;
        path.remove_prefix(slash + 1);
    }
}

// Opens (creating when missing) the folder `name` inside `parent`, never following a link.
util::Expected<Fd, UpdaterError> open_folder(int parent, const std::string& name, mode_t mode,
                                             std::vector<std::string>* created,
                                             const std::string& relative) {
    // A folder that already exists is reused, and only folders this call creates are recorded.
    if (::mkdirat(parent, name.c_str(), mode) == 0) {
        if (created) created->push_back(relative);
    } else if (errno != EEXIST) {
        return util::unexpected(system_error("cannot create the folder " + relative));
    }
    // O_NOFOLLOW makes the open fail when the name is a symbolic link, so the walk never leaves
    // the staging tree through a link.
    Fd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return util::unexpected(system_error("cannot open the folder " + relative));
    // mkdirat's mode is reduced by the umask, and an existing folder keeps its old mode; fchmod
    // sets the exact mode in both cases.
    if (::fchmod(folder.get(), mode) != 0) {
        return util::unexpected(system_error("cannot set the mode of " + relative));
    }
    return folder;
}

// Writes archive entries relative to the staging descriptor. It records the folders it creates so
// that stage can sync them, and counts the unpacked bytes against the settings' limit across all
// files.
class Unpacker {
  public:
    Unpacker(int staging, const UpdaterSettings& settings)
        : staging_(staging), settings_(settings) {}

    // Only the gzip filter and the tar format are enabled, so any other package fails at open or
    // at the first header. It stops at the first failing entry and leaves the partly written
    // staging folder for the caller to remove.
    util::Expected<void, UpdaterError> unpack(std::string_view package) {
        ArchivePtr reader(archive_read_new(), &archive_read_free);
        if (!reader) return util::unexpected(install_error("cannot start reading the package"));
        archive_read_support_filter_gzip(reader.get());
        archive_read_support_format_tar(reader.get());
        if (auto failed = fault(settings_, InstallStep::Unpack)) return util::unexpected(*failed);
        if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
            return util::unexpected(archive_error(reader.get()));
        }
        while (true) {
            archive_entry* entry = nullptr;
            const int status = archive_read_next_header(reader.get(), &entry);
            if (status == ARCHIVE_EOF) return {};
            if (status != ARCHIVE_OK) return util::unexpected(archive_error(reader.get()));
            if (auto written = write_entry(reader.get(), entry); !written) return written;
        }
    }

    // Every folder created, relative to the staging folder, parents first.
    const std::vector<std::string>& folders() const { return folders_; }

  private:
    static UpdaterError archive_error(archive* reader) {
        const char* text = archive_error_string(reader);
        return install_error(std::string("cannot read the package: ") +
                             (text ? text : "unknown error"));
    }

    // Links and any type other than a regular file or folder are refused. The root entry must be a
    // folder and is otherwise ignored; the staging folder's mode is set later from the bundle.
    util::Expected<void, UpdaterError> write_entry(archive* reader, archive_entry* entry) {
        const char* raw = archive_entry_pathname(entry);
        auto components = entry_components(raw ? raw : "");
        if (!components) return util::unexpected(install_error(components.error()));
        const auto type = archive_entry_filetype(entry);
        const bool link =
            archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr;
        if (link || (type != AE_IFREG && type != AE_IFDIR)) {
            return util::unexpected(install_error("the package entry `" + std::string(raw) +
                                                  "` is neither a file nor a folder"));
        }
        const mode_t mode = archive_entry_perm(entry) & kModeMask;
        if (components->empty()) {
            if (type != AE_IFDIR)
                return util::unexpected(install_error("the package's root is a file"));
            return {};
        }
        // Walk down the folders, creating the missing ones.
        Fd current(::fcntl(staging_, F_DUPFD_CLOEXEC, 0));
        if (!current) return util::unexpected(system_error("cannot open the staging folder"));
        std::string relative;
        // For a file, the last component is the file itself. So "bin/tools/run" opens the folders
        // "bin" and "bin/tools", then writes "run".
        const std::size_t folders = components->size() - (type == AE_IFDIR ? 0 : 1);
        for (std::size_t i = 0; i < folders; ++i) {
            relative += (relative.empty() ? "" : "/") + (*components)[i];
            const bool last = i + 1 == components->size();
            // Intermediate folders get 0755 and only the entry's own folder gets its archived
            // mode. So a later file under "bin" resets a "bin" entry archived as 0700 back to
            // 0755.
            auto next = open_folder(current.get(), (*components)[i], last ? mode : kModeMask,
                                    &folders_, relative);
            if (!next) return util::unexpected(std::move(next).error());
            current = std::move(*next);
        }
        if (type == AE_IFDIR) return {};
        return write_file(reader, current.get(), components->back(), mode, raw);
    }

    util::Expected<void, UpdaterError> write_file(archive* reader, int folder,
                                                  const std::string& name, mode_t mode,
                                                  const char* path) {
        if (auto failed = fault(settings_, InstallStep::Write)) return util::unexpected(*failed);
        // O_EXCL makes a duplicate file entry fail instead of overwriting, and O_NOFOLLOW refuses
        // a link at the name.
        Fd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         mode));
        if (!file) return util::unexpected(system_error(std::string("cannot create ") + path));
        std::array<char, 64 * 1024> buffer{};
        while (true) {
            const la_ssize_t read = archive_read_data(reader, buffer.data(), buffer.size());
            if (read < 0) return util::unexpected(archive_error(reader));
            if (read == 0) break;
            // The running total is checked before writing, so the chunk that crosses the limit is
            // never written.
            unpacked_ += static_cast<std::uint64_t>(read);
            if (unpacked_ > settings_.unpacked_size_limit) {
                return util::unexpected(install_error("the package unpacks to too many bytes"));
            }
            // Retries on EINTR and continues after short writes until the whole chunk is written.
            for (la_ssize_t done = 0; done < read;) {
                const auto wrote = ::write(file.get(), buffer.data() + done,
                                           static_cast<std::size_t>(read - done));
                if (wrote < 0 && errno == EINTR) continue;
                if (wrote < 0)
                    return util::unexpected(system_error(std::string("cannot write ") + path));
                done += wrote;
            }
        }
        // The mode given to openat was reduced by the umask, so it is set exactly here. fsync
        // makes the data durable before the swap.
        if (::fchmod(file.get(), mode) != 0 || ::fsync(file.get()) != 0) {
            return util::unexpected(system_error(std::string("cannot finish ") + path));
        }
        return {};
    }

    int staging_;
    // Held by reference, so an Unpacker must not outlive the settings it was given.
    const UpdaterSettings& settings_;
    std::vector<std::string> folders_;
    std::uint64_t unpacked_ = 0;
};

// Uses AT_SYMLINK_NOFOLLOW, so a link to a file does not count as a file.
bool is_regular_file(int folder, std::string_view name) {
    struct stat info {};
    return ::fstatat(folder, std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(info.st_mode);
}

// A bundle at "/opt/App" gives ".App.update-". Staging folders are therefore hidden names beside
// the bundle, ".App.update-" followed by six characters.
std::string leftover_prefix(const std::filesystem::path& bundle) {
    return "." + bundle.filename().string() + ".update-";
}

// Removes the staging folders that an interrupted install left beside the bundle.
util::Expected<void, UpdaterError> clear_leftovers(const std::filesystem::path& bundle) {
    const auto prefix = leftover_prefix(bundle);
    std::error_code ec;
    // If the folder cannot be listed, the iterator is empty and the error in ec is reported after
    // the loop. A failed removal returns at once.
    for (const auto& entry : std::filesystem::directory_iterator(bundle.parent_path(), ec)) {
        if (!entry.path().filename().string().starts_with(prefix)) continue;
        std::filesystem::remove_all(entry.path(), ec);
        if (ec)
            return util::unexpected(
                install_error("cannot remove " + entry.path().string() + ": " + ec.message()));
    }
    if (ec)
        return util::unexpected(
            install_error("cannot list " + bundle.parent_path().string() + ": " + ec.message()));
    return {};
}

// Unpacks, checks and syncs the staging folder; the bundle is not touched.
util::Expected<void, UpdaterError> stage(std::string_view package, const UpdaterSettings& settings,
                                         int staging, mode_t bundle_mode) {
    // The unpacker writes into the same staging descriptor that the later checks and syncs use.
    Unpacker unpacker(staging, settings);
    if (auto unpacked = unpacker.unpack(package); !unpacked) return unpacked;
    if (auto failed = fault(settings, InstallStep::Check)) return util::unexpected(*failed);
    // The three required names are checked only at the staging folder's top level.
    for (const auto required : {kBundleMarker, kBundleExecutable, kBundleSidecar}) {
        if (!is_regular_file(staging, required)) {
            return util::unexpected(
                install_error("the package holds no file `" + std::string(required) + "`"));
        }
    }
    if (auto failed = fault(settings, InstallStep::Mode)) return util::unexpected(*failed);
    // The staging folder takes the bundle's mode, with the file-type bits dropped, so the bundle
    // keeps its mode after the swap.
    if (::fchmod(staging, bundle_mode & 07777) != 0) {
        return util::unexpected(system_error("cannot set the staging folder's mode"));
    }
    if (auto failed = fault(settings, InstallStep::Sync)) return util::unexpected(*failed);
    // Folders are listed parents first. Each is synced so that its new entries are durable, then
    // the staging folder itself.
    for (const auto& folder : unpacker.folders()) {
        Fd fd(::openat(staging, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || ::fsync(fd.get()) != 0)
            return util::unexpected(system_error("cannot sync " + folder));
    }
    if (::fsync(staging) != 0)
        return util::unexpected(system_error("cannot sync the staging folder"));
    return {};
}

}  // namespace

// Steps, in order: confirm the bundle is a real folder with the marker file; clear leftovers;
// create a staging folder in the same parent; stage into it; exchange it with the bundle; sync the
// parent; remove the old copy. Any failure before the exchange removes the staging folder and
// leaves the bundle as it was.
UpdaterResult<void> install_bundle(std::string_view package, const UpdaterSettings& settings) {
    const auto& bundle = settings.bundle;
    const auto parent_path = bundle.parent_path();
    struct stat bundle_info {};
    // lstat refuses a bundle path that is a symbolic link, even one pointing to a folder.
    if (bundle.empty() || ::lstat(bundle.c_str(), &bundle_info) != 0 ||
        !S_ISDIR(bundle_info.st_mode) ||
        !std::filesystem::is_regular_file(bundle / kBundleMarker)) {
        return util::unexpected(install_error("the running application at " + bundle.string() +
                                              " is not an installed bundle"));
    }
    if (auto failed = fault(settings, InstallStep::ClearLeftovers))
        return util::unexpected(*failed);
    if (auto cleared = clear_leftovers(bundle); !cleared) return cleared;

    Fd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return util::unexpected(system_error("cannot open " + parent_path.string()));
    if (auto failed = fault(settings, InstallStep::Stage)) return util::unexpected(*failed);
    // Creating the staging folder in the bundle's own parent keeps both names on one filesystem,
    // as renameat2 needs. mkdtemp replaces the six X characters in place in the string's buffer.
    std::string staging_path = (parent_path / (leftover_prefix(bundle) + "XXXXXX")).string();
    if (::mkdtemp(staging_path.data()) == nullptr) {
        return util::unexpected(system_error("cannot create the staging folder"));
    }
    const std::string staging_name = std::filesystem::path(staging_path).filename().string();
    // Captures staging_path by reference, so after the exchange the same path names the old
    // bundle.
    auto remove_staging = [&] {
        std::error_code ignored;
        std::filesystem::remove_all(staging_path, ignored);
    };
    {
        // The staging descriptor lives only in this block, so it is closed before the exchange.
        Fd staging(::openat(parent.get(), staging_name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!staging) {
            // The error is built before the removal, which could change errno.
            auto error = system_error("cannot open the staging folder");
            remove_staging();
            return util::unexpected(std::move(error));
        }
        if (auto staged = stage(package, settings, staging.get(), bundle_info.st_mode); !staged) {
            remove_staging();
            return staged;
        }
    }

    const std::string bundle_name = bundle.filename().string();
    // An injected Swap failure skips renameat2 entirely, so nothing is exchanged.
    const bool swapped = !fault(settings, InstallStep::Swap) &&
                         ::renameat2(parent.get(), staging_name.c_str(), parent.get(),
                                     bundle_name.c_str(), RENAME_EXCHANGE) == 0;
    if (!swapped) {
        // errno is saved at once; with an injected failure it is ignored because value_or returns
        // the injected error.
        const int code = errno;
        auto error = fault(settings, InstallStep::Swap)
                         .value_or(install_error(
                             code == EXDEV || code == EINVAL
                                 ? "the bundle's filesystem cannot swap folders atomically: " +
                                       std::string(std::strerror(code))
                                 : "cannot swap the bundle: " + std::string(std::strerror(code))));
        remove_staging();
        return util::unexpected(std::move(error));
    }
    // Makes the exchange durable. A failure is only logged, because both names have already been
    // swapped.
    if (::fsync(parent.get()) != 0) {
        logging::warn(kTarget, "update: syncing the bundle's folder failed",
                      logging::field("error", std::strerror(errno)));
    }
    // The staging name now holds the old bundle.
    std::error_code removed;
    // A failed removal leaves a name with the leftover prefix, which clear_leftovers removes at
    // the start of the next install.
    std::filesystem::remove_all(staging_path, removed);
    if (removed) {
        logging::warn(kTarget, "update: the old bundle was not removed",
                      logging::field("path", staging_path),
                      logging::field("error", removed.message()));
    }
    return {};
}

}  // namespace shell
