/*
 * Checks how the embedded interface files are served, refused and typed. A table of three
 * Brotli-packed files stands in for the built interface. serve_asset takes that table and an
 * address and returns either a MIME type with the unpacked bytes, or an AssetError whose Kind says
 * why it refused. is_ui_address and mime_type_for are checked on their own, with no table.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

using shell::AssetError;

// Brotli streams of "<html><head><title>t</title></head><body></body></html>" and
// "console.log(1);".
constexpr std::array<std::uint8_t, 37> kPage = {
    27,  54, 0,  48, 140, 84,  181, 191, 230, 161, 67,  123, 153, 62, 108, 109, 48,  145, 3,
    151, 4,  19, 13, 252, 123, 51,  144, 204, 252, 136, 119, 62,  16, 102, 44,  123, 20};
// The script stream checks plain JavaScript, and it is also the source of the damaged stream
// below.
constexpr std::array<std::uint8_t, 19> kScript = {11, 7,   128, 99,  111, 110, 115, 111, 108, 101,
                                                  46, 108, 111, 103, 40,  49,  41,  59,  3};
// Holds the same first ten bytes as kScript with the rest cut off, so unpacking it cannot finish
// and serve_asset must report Corrupt rather than serve a partial file.
constexpr std::array<std::uint8_t, 10> kTruncated = {11, 7, 128, 99, 111, 110, 115, 111, 108, 101};

// Paths are rooted at "/" and carry their full MIME type, so each case can compare the served type
// verbatim.
const shell::EmbeddedFile kFiles[] = {
    {"/index.html", "text/html; charset=utf-8", kPage},
    {"/assets/index-1a2b.js", "text/javascript; charset=utf-8", kScript},
    {"/assets/broken.js", "text/javascript; charset=utf-8", kTruncated},
};

TEST(Assets, ServesFilesOfTheInterfaceOrigin) {
    // Served HTML is not the stored page: a Content-Security-Policy meta tag built from
    // kContentSecurityPolicy is inserted as the first child of head, before the title.
    const std::string page_with_policy =
        "<html><head><meta http-equiv=\"Content-Security-Policy\" content=\"" +
        std::string(shell::kContentSecurityPolicy) +
        "\" /><title>t</title></head><body></body></html>";
    struct Case {
        const char* uri;
        std::string mime;
        std::string bytes;
    };
    // The root with or without a trailing slash resolves to /index.html, and a query and fragment
    // are dropped before the path is looked up.
    const Case cases[] = {
        {"vantrel://app/index.html", "text/html; charset=utf-8", page_with_policy},
        {"vantrel://app/", "text/html; charset=utf-8", page_with_policy},
        {"vantrel://app", "text/html; charset=utf-8", page_with_policy},
        {"vantrel://app/assets/index-1a2b.js", "text/javascript; charset=utf-8", "console.log(1);"},
        {"vantrel://app/assets/index-1a2b.js?v=2#top", "text/javascript; charset=utf-8",
         "console.log(1);"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const auto served = shell::serve_asset(kFiles, c.uri);
        ASSERT_TRUE(served) << served.error().text;
        EXPECT_EQ(served->mime, c.mime);
        EXPECT_EQ(served->bytes, c.bytes);
    }
}

TEST(Assets, RefusesEverythingElse) {
    struct Case {
        const char* uri;
        AssetError::Kind kind;
    };
    // The checks run in an order: the scheme first (NotOurs), then an exact host match, so
    // "app.evil" is UnknownHost, then the path. The ".." segment is not resolved against the
    // table, so it is NotFound rather than reaching /index.html.
    const Case cases[] = {
        {"https://example.com/index.html", AssetError::Kind::NotOurs},
        {"file:///etc/passwd", AssetError::Kind::NotOurs},
        {"vantrel://evil/index.html", AssetError::Kind::UnknownHost},
        {"vantrel://app.evil/index.html", AssetError::Kind::UnknownHost},
        {"vantrel://app/missing.js", AssetError::Kind::NotFound},
        {"vantrel://app/assets/../index.html", AssetError::Kind::NotFound},
        {"vantrel://app/assets/broken.js", AssetError::Kind::Corrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const auto served = shell::serve_asset(kFiles, c.uri);
        ASSERT_FALSE(served);
        EXPECT_EQ(served.error().kind, c.kind);
    }
}

TEST(Assets, KnowsTheInterfaceOriginAndItsTypes) {
    struct Address {
        const char* uri;
        bool ours;
    };
    const Address addresses[] = {
        {"vantrel://app/index.html", true},
        {"vantrel://app", true},
        {"vantrel://application/", false},
        {"https://app/", false},
        {"about:blank", false},
    };
    for (const auto& a : addresses) {
        SCOPED_TRACE(a.uri);
        EXPECT_EQ(shell::is_ui_address(a.uri), a.ours);
    }
    struct Type {
        const char* path;
        const char* mime;
    };
    // The type follows only the extension; an extension not in the list falls back to
    // application/octet-stream.
    const Type types[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/a.js", "text/javascript; charset=utf-8"},
        {"/assets/a.css", "text/css; charset=utf-8"},
        {"/assets/a.svg", "image/svg+xml"},
        {"/assets/a.woff2", "font/woff2"},
        {"/assets/a.bin", "application/octet-stream"},
    };
    for (const auto& t : types) {
        SCOPED_TRACE(t.path);
        EXPECT_EQ(shell::mime_type_for(t.path), t.mime);
    }
}

}  // namespace
