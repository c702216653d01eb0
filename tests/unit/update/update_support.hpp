// Test helpers for self-update: packages written with libarchive, signatures made by the
// `minisign` program with the build folder's test key, and base64.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "test_update_key.hpp"

namespace testing_support {

// Encodes with the standard base64 alphabet, three input bytes per step into four characters,
// padding with '=' when the last group is short. Example: "ab" (0x61, 0x62) gives triple 0x616200;
// its first three 6-bit groups yield "YWI", and the fourth becomes '=' because i + 2 is past the
// end, so the result is "YWI=". Empty input gives an empty string.
inline std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast through unsigned char keeps bytes above 0x7F from sign-extending into the high
        // bits of the triple.
        unsigned triple = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) triple |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) triple |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(triple >> 18) & 63];
        out += kAlphabet[(triple >> 12) & 63];
        // The third and fourth characters become '=' when their source byte is missing, so the
        // output length is always four per started group of three bytes.
        out += i + 1 < bytes.size() ? kAlphabet[(triple >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[triple & 63] : '=';
    }
    return out;
}

// Reads the whole file in binary mode; a missing or unreadable file yields an empty string and
// raises no error.
inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    // The temporary stream writes and closes at the end of the statement; a failed open is not
    // reported.
    std::ofstream(path, std::ios::binary) << bytes;
}

// VANTREL_TEST_KEY_DIR is a build-time macro naming the folder that holds the test secret key.
inline std::filesystem::path test_secret_key() {
    return std::filesystem::path(VANTREL_TEST_KEY_DIR) / "test.key";
}

// Runs `minisign` with `arguments`; its exit status.
inline int run_minisign(const std::string& arguments) {
    // All output of the program is discarded, so callers see only the status; the command runs
    // through the shell, so arguments must already be quoted by the caller.
    const std::string command =
        std::string(VANTREL_MINISIGN) + " " + arguments + " >/dev/null 2>&1";
    // std::system returns the shell's raw status, so callers should only tell zero from nonzero.
    return std::system(command.c_str());
}

// The `.minisig` text of `file`, signed with `key` ("-l": the legacy algorithm).
inline std::string sign_file(const std::filesystem::path& file, bool legacy = false,
                             const std::filesystem::path& key = test_secret_key()) {
    const auto signature = file.string() + ".minisig";
    // An earlier signature is removed first, so a stale file from a previous run can never be read
    // back as this one.
    std::filesystem::remove(signature);
    // Each path is wrapped in single quotes for the shell, so paths must not themselves contain a
    // single quote.
    const int status =
        run_minisign(std::string("-S ") + (legacy ? "-l " : "") + "-s '" + key.string() + "' -m '" +
                     file.string() + "' -x '" + signature + "' -t 'test package'");
    if (status != 0) throw std::runtime_error("minisign could not sign " + file.string());
    return read_bytes(signature);
}

// One entry of a test package.
struct Entry {
    std::string path;
    std::string content;
    // Permission bits only; the file type comes from `type`.
    unsigned mode = 0644;
    enum class Type { File, Folder, Symlink, Hardlink, Device } type = Type::File;
    // Link target for Symlink and Hardlink entries; ignored for the other types.
    std::string target;  // links
};

// A .tar.gz (pax) holding `entries` in order.
inline std::string make_package(const std::vector<Entry>& entries) {
    // The whole compressed archive accumulates in this string through the write callback below.
    std::string out;
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                   &archive_write_free);
    archive_write_add_filter_gzip(writer.get());
    archive_write_set_format_pax_restricted(writer.get());
    // A last-block size of 1 stops the final block being padded out, so the output ends right
    // after the compressed data.
    archive_write_set_bytes_in_last_block(writer.get(), 1);
    // Appends every buffer libarchive hands over to the string given as client data and reports
    // all of it written.
    auto write = [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
    };
    // `out` is passed as client data, and it is declared before `writer`, so the writer is freed
    // while the string it appends to still exists.
    archive_write_open(writer.get(), &out, nullptr, write, nullptr);
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            &archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.path.c_str());
        archive_entry_set_perm(entry.get(), e.mode);
        switch (e.type) {
            case Entry::Type::File:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                // Only regular files get a size; other entries keep size zero, so no data follows
                // their headers.
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
                break;
            case Entry::Type::Folder:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
            case Entry::Type::Symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), e.target.c_str());
                break;
            case Entry::Type::Hardlink:
                // A hard link is typed as a regular file with a link target and no size, so
                // readers resolve it to the earlier entry named by `target`.
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_hardlink(entry.get(), e.target.c_str());
                break;
            case Entry::Type::Device:
                archive_entry_set_filetype(entry.get(), AE_IFCHR);
                // Character devices get this fixed device number.
                archive_entry_set_rdev(entry.get(), 0x0103);
                break;
        }
        // The return codes of the header and data writes are not checked; a rejected entry shows
        // only in what a reader later finds in the package.
        archive_write_header(writer.get(), entry.get());
        // Empty files skip the data write, matching their size-zero header.
        if (e.type == Entry::Type::File && !e.content.empty()) {
            archive_write_data(writer.get(), e.content.data(), e.content.size());
        }
    }
    // Closing flushes the gzip stream and the archive trailer into `out`; returning without it
    // would leave the package truncated.
    archive_write_close(writer.get());
    return out;
}

// The three files a bundle must hold, with `tag` in their contents.
inline std::vector<Entry> bundle_entries(const std::string& tag) {
    using Type = Entry::Type;
    // The marker is 0644, while the program and sidecar are 0755 so they stay executable after
    // extraction; none has a link target.
    return {{".vantrel-bundle", tag + " marker", 0644, Type::File, {}},
            {"vantrel", tag + " program", 0755, Type::File, {}},
            {"nevlo-sidecar", tag + " sidecar", 0755, Type::File, {}}};
}

// Every file under `folder` with its content and mode, for byte-identical comparisons.
inline std::vector<std::tuple<std::string, std::string, unsigned>> snapshot(
    const std::filesystem::path& folder) {
    std::vector<std::tuple<std::string, std::string, unsigned>> out;
    // The iterator does not enter symlinked folders by default, so links are recorded as entries,
    // not followed.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const auto relative = std::filesystem::relative(entry.path(), folder).string();
        // symlink_status reads the link itself, so a symlink's mode is its own, not its target's.
        const auto mode = static_cast<unsigned>(entry.symlink_status().permissions());
        // Only regular files carry content; folders and links record an empty string, so
        // comparisons see just their presence and mode.
        out.emplace_back(relative, entry.is_regular_file() ? read_bytes(entry.path()) : "", mode);
    }
    // Sorting removes any dependence on directory iteration order, so two snapshots compare equal
    // exactly when their paths, contents and modes match.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace testing_support
