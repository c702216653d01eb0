/*
 * Serves the embedded interface files under the application's own scheme. A URI is checked for
 * scheme and host, its path is stripped of query and fragment and matched exactly against the
 * embedded table, then brotli-decompressed. The index page also gets the content security policy
 * as a meta element. The file further maps file suffixes to MIME types and tests whether an
 * address lies inside the interface origin.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace shell {
namespace {

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The meta element goes right after the first literal "<head>", which is 6 characters long. A page
// whose tag differs, such as "<HEAD>" or "<head lang=en>", gets the meta element prepended to the
// whole text instead.
std::string with_policy_meta(std::string html) {
    const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                             std::string(kContentSecurityPolicy) + "\" />";
    const auto head = html.find("<head>");
    if (head == std::string::npos) return meta + html;
    html.insert(head + 6, meta);
    return html;
}

}  // namespace

// Returns the type of the first table suffix that ends the path. Matching is case-sensitive, so
// "logo.PNG" falls through to application/octet-stream.
std::string_view mime_type_for(std::string_view path) {
    struct Entry {
        std::string_view suffix;
        std::string_view mime;
    };
    static constexpr std::array kTypes = {
        Entry{".html", "text/html; charset=utf-8"},
        Entry{".js", "text/javascript; charset=utf-8"},
        Entry{".mjs", "text/javascript; charset=utf-8"},
        Entry{".css", "text/css; charset=utf-8"},
        Entry{".json", "application/json"},
        Entry{".svg", "image/svg+xml"},
        Entry{".png", "image/png"},
        Entry{".ico", "image/x-icon"},
        Entry{".woff2", "font/woff2"},
        Entry{".woff", "font/woff"},
        Entry{".txt", "text/plain; charset=utf-8"},
    };
    for (const auto& entry : kTypes) {
        if (ends_with(path, entry.suffix)) return entry.mime;
    }
    return "application/octet-stream";
}

bool is_ui_address(std::string_view uri) {
    const std::string prefix = std::string(kUiOrigin) + "/";
    return uri == kUiOrigin || uri.substr(0, prefix.size()) == prefix;
}

// Streams the output through a 16 KiB buffer and appends whatever each call produced. It loops
// only while the decoder reports a full buffer, so a request for more input means the data ended
// early.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return std::nullopt;
    std::string out;
    std::array<std::uint8_t, 16384> buffer{};
    const std::uint8_t* next_in = compressed.data();
    std::size_t available_in = compressed.size();
    for (;;) {
        std::uint8_t* next_out = buffer.data();
        std::size_t available_out = buffer.size();
        const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                          &available_out, &next_out, nullptr);
        // The bytes produced are the buffer size minus the space the decoder left unused.
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        return std::nullopt;  // an error, or input that ends early
    }
}

util::Expected<ServedAsset, AssetError> serve_asset(std::span<const EmbeddedFile> files,
                                                    std::string_view uri) {
    const std::string scheme = std::string(kUiScheme) + "://";
    if (uri.substr(0, scheme.size()) != scheme) {
        return util::unexpected(AssetError{AssetError::Kind::NotOurs, "not an interface address"});
    }
    uri.remove_prefix(scheme.size());
    const auto slash = uri.find('/');
    const auto host = uri.substr(0, slash);
    if (host != kUiHost) {
        return util::unexpected(
            AssetError{AssetError::Kind::UnknownHost, "unknown host " + std::string(host)});
    }
    std::string_view path = slash == std::string_view::npos ? "/" : uri.substr(slash);
    // "/?v=2" becomes "/" and then "/index.html". The path is otherwise used as is, with no
    // percent-decoding or normalization.
    path = path.substr(0, path.find_first_of("?#"));
    if (path == "/") path = "/index.html";
    // Linear search by exact comparison; the first matching entry wins.
    for (const auto& file : files) {
        if (file.path != path) continue;
        auto bytes = brotli_decompress(file.brotli);
        if (!bytes) {
            return util::unexpected(
                AssetError{AssetError::Kind::Corrupt, "cannot decompress " + std::string(path)});
        }
        if (path == "/index.html") *bytes = with_policy_meta(std::move(*bytes));
        // The MIME type comes from the embedded table, not from mime_type_for.
        return ServedAsset{std::string(file.mime), std::move(*bytes)};
    }
    return util::unexpected(
        AssetError{AssetError::Kind::NotFound, "no such file " + std::string(path)});
}

}  // namespace shell
