/*
 * Checks the pure helpers that handle files passing between the page and disk. any_case_pattern
 * turns an extension into a glob matching any letter case. is_own_blob accepts only blob addresses
 * of the interface origin. download_file_name reduces a suggested name to a bare file name.
 * free_path picks a path in a directory that the given predicate does not report as taken.
 */
#include "shell/page_files.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(PageFiles, PatternsMatchAnyLetterCase) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"pdf", "*.[pP][dD][fF]"},
        {"md", "*.[mM][dD]"},
        {"mp3", "*.[mM][pP]3"},
        {"a*b", "*.[aA]\\*[bB]"},
    };
    // Letters become a two-letter bracket class, digits stay as they are, and a glob metacharacter
    // is escaped with a backslash.
    for (const auto& [extension, pattern] : cases) {
        EXPECT_EQ(shell::any_case_pattern(extension), pattern) << extension;
    }
}

TEST(PageFiles, AcceptsOnlyBlobsOfTheInterfaceOrigin) {
    const std::pair<std::string_view, bool> cases[] = {
        {"blob:vantrel://app/0b5c7e1a-2f7b-4a53-9d1e-3f1c2b7a9e10", true},
        {"blob:vantrel://app/", false},
        {"blob:https://example.com/0b5c7e1a", false},
        {"blob:vantrel://apple/0b5c", false},
        {"vantrel://app/index.html", false},
        {"https://example.com/file.txt", false},
        {"data:text/plain,hi", false},
    };
    for (const auto& [uri, own] : cases) EXPECT_EQ(shell::is_own_blob(uri), own) << uri;
}

// Both slash kinds separate directories. Leading dots and control characters are dropped, so
// "../../.bashrc" leaves "bashrc". A name that ends up empty becomes "download".
TEST(PageFiles, ReducesSuggestedNamesToPlainFileNames) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"meeting-2026-12-13-18-42.txt", "meeting-2026-12-13-18-42.txt"},
        {"../../.bashrc", "bashrc"},
        {"/etc/passwd", "passwd"},
        {"..\\..\\evil.txt", "evil.txt"},
        {"...", "download"},
        {"", "download"},
        {"a\nb.txt", "ab.txt"},
    };
    for (const auto& [suggested, name] : cases) {
        EXPECT_EQ(shell::download_file_name(suggested), name) << suggested;
    }
}

TEST(PageFiles, NeverPicksAnExistingFile) {
    const std::set<std::string> existing = {"/d/notes.txt", "/d/notes (1).txt", "/d/README"};
    // free_path asks this predicate instead of the file system, so the cases need no real
    // directory.
    const auto taken = [&](const std::filesystem::path& p) {
        return existing.contains(p.string());
    };
    // A counter " (n)" goes before the extension, starting at 1 and rising until a free name is
    // found: notes (1).txt is taken, so notes (2).txt is chosen. A name without an extension gets
    // the counter at its end.
    const std::pair<std::string, std::string> cases[] = {
        {"fresh.txt", "/d/fresh.txt"},
        {"notes.txt", "/d/notes (2).txt"},
        {"README", "/d/README (1)"},
    };
    for (const auto& [name, path] : cases) {
        EXPECT_EQ(shell::free_path("/d", name, taken).string(), path) << name;
    }
}

}  // namespace
