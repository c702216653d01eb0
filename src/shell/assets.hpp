// The built web interface as the executable carries it: each file brotli-compressed, found by
// its path and decompressed when a webview asks for it under the application's own scheme.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace shell {

struct EmbeddedFile {
    std::string_view path;  // "/index.html", "/assets/index-1a2b.js"
    std::string_view mime;
    std::span<const std::uint8_t> brotli;
};

inline constexpr std::string_view kUiScheme = "vantrel";
inline constexpr std::string_view kUiHost = "app";
// Where every window's page lives.
inline constexpr std::string_view kUiOrigin = "vantrel://app";

// Nothing leaves the page's own origin: no remote script, style, image, font or connection.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'none'; media-src 'none'; object-src 'none'; "
    "frame-src 'none'; base-uri 'none'; form-action 'none'";

// The files of the built interface, compiled into the executable.
std::span<const EmbeddedFile> embedded_ui();

std::string_view mime_type_for(std::string_view path);

// True for addresses inside the interface's origin: the only place a webview may navigate.
bool is_ui_address(std::string_view uri);

struct AssetError {
    enum class Kind { NotOurs, UnknownHost, NotFound, Corrupt };
    Kind kind;
    std::string text;
};

struct ServedAsset {
    std::string mime;
    std::string bytes;
};

// The file that `uri` names, decompressed. The page gets the policy as a meta element too, so
// it holds whatever the response headers carry.
util::Expected<ServedAsset, AssetError> serve_asset(std::span<const EmbeddedFile> files,
                                                    std::string_view uri);

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace shell
