// What the shell decides about the files a page picks or saves: the file dialog's patterns and
// where a page's download lands.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace shell {

// "pdf" → "*.[pP][dD][fF]": the dialog's patterns are case-sensitive, file names are not.
std::string any_case_pattern(std::string_view extension);

// A Blob URL made by a page of the interface's own origin.
bool is_own_blob(std::string_view uri);

// The page's suggested name as a plain file name: no folders, no leading dots; "download" when
// nothing is left.
std::string download_file_name(std::string_view suggested);

// `name` in `folder`, or "stem (1).ext", "stem (2).ext"… when taken: never an existing file.
std::filesystem::path free_path(const std::filesystem::path& folder, const std::string& name,
                                const std::function<bool(const std::filesystem::path&)>& taken);

}  // namespace shell
