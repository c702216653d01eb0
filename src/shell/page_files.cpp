/*
 * Pure helpers for page files: they build dialog patterns from extensions, recognise the
 * interface's own Blob URLs, and turn a suggested download name into a free path in a folder.
 * free_path takes an existence test from the caller, so it never touches the file system itself.
 */
#include "shell/page_files.hpp"

#include <cctype>

#include "shell/assets.hpp"

namespace shell {

std::string any_case_pattern(std::string_view extension) {
    std::string pattern = "*.";
    for (const char c : extension) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalpha(byte) != 0) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(byte));
            pattern += static_cast<char>(std::toupper(byte));
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            pattern += '\\';
            pattern += c;
        } else {
            pattern += c;
        }
    }
    return pattern;
}

bool is_own_blob(std::string_view uri) {
    const std::string prefix = "blob:" + std::string(kUiOrigin) + "/";
    // The URL must hold something after the origin's slash; the bare prefix alone is refused.
    return uri.size() > prefix.size() && uri.substr(0, prefix.size()) == prefix;
}

std::string download_file_name(std::string_view suggested) {
    const auto slash = suggested.find_last_of("/\\");
    std::string_view name =
        slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    std::string out;
    for (const char c : name) {
        // Control bytes are dropped, while bytes from 0x80 up are kept, so UTF-8 names survive.
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
    }
    return out.empty() ? "download" : out;
}

std::filesystem::path free_path(const std::filesystem::path& folder, const std::string& name,
                                const std::function<bool(const std::filesystem::path&)>& taken) {
    std::filesystem::path candidate = folder / name;
    const std::filesystem::path plain(name);
    // "notes.txt" → "notes (1).txt"; a name without an extension gets the number at its end.
    const std::string stem = plain.has_stem() ? plain.stem().string() : name;
    const std::string extension = plain.extension().string();
    // taken is asked about the plain name first. ".bashrc" has no extension here and becomes
    // ".bashrc (1)"; "a.tar.gz" becomes "a.tar (1).gz".
    for (int n = 1; taken(candidate); ++n) {
        candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
    }
    return candidate;
}

}  // namespace shell
