/*
 * Tests how the config module reads, writes and locates the settings record. parse_config turns
 * text into a Config: it accepts an object keyed by camelCase names or a positional array, and
 * rejects the whole record on any bad value. render_config and write_config produce the file form,
 * and load_config reads the file from the folder config_path resolves from XDG_CONFIG_HOME or
 * HOME. Saves are checked for whole replacement under concurrent writers, for keeping a refused
 * file aside, and for preserving mode and symlinks and removing dead writers' temp files; the
 * opacity float is checked to survive text bit for bit.
 */
#include "config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "build_options.hpp"
#include "test_support.hpp"

namespace {

using config::Config;
using config::Mode;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Creates any missing parent folders first, so a case can write into a folder it has just removed.
// Binary mode keeps the bytes exact.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Points HOME at a fresh temp folder and unsets XDG_CONFIG_HOME, so the config lands at file.
// Members initialise in declaration order, so home exists before env reads its path.
class ConfigFile : public ::testing::Test {
  protected:
    TempDir home;
    ScopedEnv env{"HOME", home.path().c_str()};
    ScopedEnv xdg{"XDG_CONFIG_HOME", nullptr};
    std::filesystem::path file = home.path() / ".config" / "NevloRivivud" / "config.json";
};

// Valid cases start from config_defaults and apply only the listed changes, which also proves
// every other field kept its default. Unknown or differently cased keys are skipped, but a
// duplicate key, a null or wrongly typed value, trailing text or a blank file rejects the whole
// record. The positional form fills fields in declaration order: [ ] gives all defaults, and
// thirteen values, one past the twelve fields, is rejected. An overflowing opacity loads as
// infinity, unclamped.
TEST_F(ConfigFile, ReadsTheRecordOrRejectsItWhole) {
    struct Case {
        const char* name;
        std::string text;
        std::function<void(Config&)> expect_changes;  // applied to the defaults
        bool valid = true;
    };
    const std::vector<Case> cases = {
        {"empty object", "{}", [](Config&) {}},
        {"one key", R"({"userName":"Ada"})", [](Config& c) { c.user_name = "Ada"; }},
        {"unknown key skipped", R"({"extra":{"deep":[1,null]},"language":"de"})",
         [](Config& c) { c.language = "de"; }},
        {"mode as unit object", R"({"mode":{"interview":null}})",
         [](Config& c) { c.mode = Mode::Interview; }},
        {"integer opacity", R"({"rivivudOpacity":1})", [](Config& c) { c.rivivud_opacity = 1.0f; }},
        {"overflowing opacity", R"({"rivivudOpacity":1e39})",
         [](Config& c) { c.rivivud_opacity = std::numeric_limits<float>::infinity(); }},
        {"positional form", R"(["https://x.test","a@b.c"])",
         [](Config& c) {
             c.service_url = "https://x.test";
             c.account_email = "a@b.c";
         }},
        {"trailing white space", "{\"hotkey\":\"F9\"}\n \t", [](Config& c) { c.hotkey = "F9"; }},
        {"empty file", "", {}, false},
        {"only blanks", "  \n", {}, false},
        {"null mode", R"({"accountEmail":"a@b.c","mode":null})", {}, false},
        {"aliases as a string", R"({"aliases":"Bob"})", {}, false},
        {"mode object with a value", R"({"mode":{"interview":1}})", {}, false},
        {"mode object with two keys", R"({"mode":{"interview":null,"custom":null}})", {}, false},
        {"unknown mode", R"({"mode":"party"})", {}, false},
        {"duplicate key", R"({"userName":"a","userName":"b"})", {}, false},
        {"snake_case key is an unknown key", R"({"user_name":5})", [](Config&) {}},
        {"wrong case key is skipped", R"({"UserName":"x"})", [](Config&) {}},
        {"text after the object", R"({} x)", {}, false},
        {"null text", R"({"language":null})", {}, false},
        {"empty positional form", "[ ]", [](Config&) {}},
        {"thirteen positional values",
         R"(["a","b","c",[],"e","f","meeting","h","i",true,0.5,"l","m"])",
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = config::parse_config(c.text);
        // On an unexpected refusal, the parse error text is printed.
        ASSERT_EQ(parsed.has_value(), c.valid) << (parsed ? "" : parsed.error());
        if (!c.valid) continue;
        Config expected = config::config_defaults();
        c.expect_changes(expected);
        EXPECT_EQ(*parsed, expected);
    }
}

// A missing file loads the defaults and logs nothing; the config folder is created, but no file is
// written.
TEST_F(ConfigFile, MissingFileGivesDefaultsAndWritesNothing) {
    testing_support::LogCapture logs;
    auto loaded = config::load_config();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, config::config_defaults());
    EXPECT_TRUE(std::filesystem::is_directory(file.parent_path()));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(logs.lines().empty());
}

// A file that does not parse gives a Json-kind error and is left exactly as it was.
TEST_F(ConfigFile, InvalidFileIsAJsonErrorAndStaysUntouched) {
    write_file(file, "{not json");
    auto loaded = config::load_config();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, config::ConfigError::Kind::Json);
    EXPECT_TRUE(loaded.error().display().starts_with("json error: "));
    EXPECT_EQ(read_file(file), "{not json");
}

// A file the start refused is kept, byte for byte, when the first save replaces it; a file
// that loads is simply replaced.
TEST_F(ConfigFile, RefusedFileIsKeptAsideByTheFirstSave) {
    const auto rejected = file.parent_path() / "config.json.rejected";
    // A record whose opacity is null is refused at load; render_config writes null for a
    // non-finite opacity.
    const std::string null_opacity = R"({"userName":"Ada","rivivudOpacity":null})";
    struct Case {
        const char* name;
        std::optional<std::string> stored;        // the file at start; nothing: none
        std::optional<std::string> old_rejected;  // a kept file of an earlier start
        int writers = 1;                          // saves at once
        std::optional<std::string> kept;          // the rejected file after the saves
    };
    const std::vector<Case> cases = {
        {"not JSON", "{\"userName\": \"Ada\",", std::nullopt, 1, "{\"userName\": \"Ada\","},
        {"null opacity of an earlier save", null_opacity, std::nullopt, 1, null_opacity},
        {"empty file", "", std::nullopt, 1, ""},
        {"the last one only", "[1]", "older", 1, "[1]"},
        {"eight saves at once keep the first file", null_opacity, std::nullopt, 8, null_opacity},
        {"a file that loads is replaced", R"({"userName":"Ada"})", std::nullopt, 1, std::nullopt},
        {"an earlier kept file stays", R"({"userName":"Ada"})", "older", 1, "older"},
        {"no file", std::nullopt, std::nullopt, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty config folder.
        std::filesystem::remove_all(file.parent_path());
        if (c.stored) write_file(file, *c.stored);
        if (c.old_rejected) write_file(rejected, *c.old_rejected);
        // The start's load decides whether the first save moves the file aside. The log capture
        // starts after it, so the warning counted comes from the saves.
        const auto started = config::load_config();
        testing_support::LogCapture logs;
        Config saved = config::config_defaults();
        saved.user_name = "Grace";
        std::vector<std::thread> writers;
        for (int i = 0; i < c.writers; ++i) {
            // With eight concurrent saves, only one warning is logged and the kept file is the one
            // refused at start, not a file another save wrote.
            writers.emplace_back([&] { EXPECT_TRUE(config::write_config(saved).has_value()); });
        }
        for (auto& w : writers) w.join();

        // Whatever was stored, the file ends as the rendered form of the saved record.
        EXPECT_EQ(read_file(file), config::render_config(saved));
        EXPECT_EQ(std::filesystem::exists(rejected), c.kept.has_value());
        if (c.kept) {
            EXPECT_EQ(read_file(rejected), *c.kept);
        }
        const auto warned = logs.with_message("config: moved aside the file that failed to load");
        // A move is expected exactly when the start's load failed, which includes the empty file.
        const bool moved = !started.has_value();
        ASSERT_EQ(warned.size(), moved ? 1u : 0u);
        if (moved) {
            EXPECT_EQ(warned[0].level, logging::Level::Warn);
            EXPECT_EQ(warned[0].target, "nevlo_rivivud_lib::config");
            EXPECT_EQ(warned[0].field("path"), rejected.string());
        }
    }
}

// When the refused file cannot be kept, it is not replaced either.
TEST_F(ConfigFile, RefusedFileThatCannotBeKeptIsNotReplaced) {
    // A non-empty folder at the .rejected path makes the move aside fail; the save then answers an
    // io error.
    write_file(file, "{broken");
    std::filesystem::create_directories(file.parent_path() / "config.json.rejected" / "inside");
    const auto written = config::write_config(config::config_defaults());
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().display().starts_with("io error: ")) << written.error().display();
    EXPECT_EQ(read_file(file), "{broken");
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp"));  // no temp file left
    }
}

// Only the bare local origin migrates. Surrounding blanks and any number of trailing slashes are
// ignored when matching, but a path or another port leaves the stored text as it is. The log
// always names the bare origin, whatever form was stored.
TEST_F(ConfigFile, MigratesTheDevelopmentOrigin) {
    struct Case {
        const char* stored;
        bool migrated;
    };
    const std::vector<Case> cases = {
        {"http://localhost:8000", true},      {"http://localhost:8000/", true},
        {"http://localhost:8000///", true},   {"  http://localhost:8000/ ", true},
        {"http://localhost:8000/api", false}, {"http://localhost:8001", false},
        {"https://example.test/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        Config stored = config::config_defaults();
        stored.service_url = c.stored;
        write_file(file, config::render_config(stored));
        testing_support::LogCapture logs;
        auto loaded = config::load_config();
        ASSERT_TRUE(loaded.has_value());
        const auto lines =
            logs.with_message("config: migrating the service URL off the local dev stack");
        if (c.migrated) {
            EXPECT_EQ(loaded->service_url, build::kServiceEndpoint);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].field("from"), "http://localhost:8000");
            EXPECT_EQ(lines[0].field("to"), build::kServiceEndpoint);
            // Saved back: the next start does not migrate again.
            testing_support::LogCapture again;
            ASSERT_TRUE(config::load_config().has_value());
            EXPECT_TRUE(again.lines().empty());
        } else {
            EXPECT_EQ(loaded->service_url, c.stored);  // kept as stored, '/' included
            EXPECT_TRUE(lines.empty());
        }
    }
}

// Strings holding quotes, backslashes, a newline, a tab and a control character exercise escaping.
// The written file must equal the golden fixture byte for byte and must load back equal to the
// record.
TEST_F(ConfigFile, WritesTheGoldenForm) {
    Config c = config::config_defaults();
    c.service_url = "https://service.test";
    c.account_email = "ada@example.test";
    c.user_name = "Ada \"A\" L\\";
    c.aliases = {"Ada", "Lovelace\n"};
    c.mode = Mode::Interview;
    c.cv_context = "tab\there \x01";
    c.suppress_echo = false;
    c.rivivud_opacity = 0.72f;
    ASSERT_TRUE(config::write_config(c).has_value());
    const auto golden =
        read_file(std::filesystem::path(VANTREL_TEST_FIXTURES) / "config" / "golden.json");
    EXPECT_EQ(read_file(file), golden);
    auto back = config::load_config();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c);
}

// Opacity renders in shortest form with .0 on whole numbers, and infinity and NaN render as null.
// An empty alias list renders as [], and the text ends with the closing brace and no newline. The
// comma expected after the opacity shows rivivudOpacity is not the last key.
TEST_F(ConfigFile, RendersNumbersAndEmptyLists) {
    struct Case {
        float opacity;
        const char* text;
    };
    for (const auto c : {Case{1.0f, "1.0"}, Case{0.72f, "0.72"}, Case{0.15f, "0.15"},
                         Case{std::numeric_limits<float>::infinity(), "null"},
                         Case{std::numeric_limits<float>::quiet_NaN(), "null"}}) {
        Config config = config::config_defaults();
        config.rivivud_opacity = c.opacity;
        const auto text = config::render_config(config);
        SCOPED_TRACE(c.text);
        EXPECT_NE(text.find(std::string("\"rivivudOpacity\": ") + c.text + ",\n"),
                  std::string::npos);
        EXPECT_NE(text.find("\"aliases\": [],\n"), std::string::npos);
        EXPECT_EQ(text.back(), '}');
    }
}

// Eight threads each save twenty times with user names of different lengths, from 1000 to 8000
// characters, so an interleaved write would leave a file that does not parse. The legacy key,
// which no field holds, is gone after the first save.
TEST_F(ConfigFile, ExtraKeyGoneAfterWriteAndConcurrentWritesStayWhole) {
    write_file(file, R"({"userName":"x","legacy":true})");
    auto loaded = config::load_config();
    ASSERT_TRUE(loaded.has_value());
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
        // Each thread works on its own copy of the loaded record; mutable lets it change the name.
        writers.emplace_back([config = *loaded, i]() mutable {
            config.user_name = std::string(1000 * (i + 1), static_cast<char>('a' + i));
            for (int k = 0; k < 20; ++k) EXPECT_TRUE(config::write_config(config).has_value());
        });
    }
    for (auto& w : writers) w.join();
    const auto text = read_file(file);
    EXPECT_EQ(text.find("legacy"), std::string::npos);
    EXPECT_TRUE(config::parse_config(text).has_value());  // one writer's whole file
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        EXPECT_EQ(entry.path().filename(), "config.json");  // no temporary file left behind
    }
}

// With HOME empty, config_path still resolves an absolute path ending in config.json.
TEST(ConfigHome, EmptyHomeFallsBackToUserDatabase) {
    ScopedEnv env("HOME", "");
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    auto path = config::config_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(path->filename(), "config.json");
}

// Io and Json errors prefix their detail with a kind label, while NoConfigDir shows a fixed text.
TEST(ConfigErrorText, DisplayTexts) {
    EXPECT_EQ((config::ConfigError{config::ConfigError::Kind::NoConfigDir, ""}).display(),
              "could not resolve config directory");
    EXPECT_EQ((config::ConfigError{config::ConfigError::Kind::Io, "denied"}).display(),
              "io error: denied");
    EXPECT_EQ((config::ConfigError{config::ConfigError::Kind::Json, "bad"}).display(),
              "json error: bad");
}

// Pins the default prompt's length at 613 characters, together with the default hotkey and
// language.
TEST(ConfigDefaults, DefaultPromptIsExact) {
    const auto prompt = config::default_system_prompt();
    EXPECT_EQ(prompt.size(), 613u);
    EXPECT_EQ(config::config_defaults().hotkey, "CmdOrCtrl+Shift+Space");
    EXPECT_EQ(config::config_defaults().language, "en");
}

}  // namespace

namespace {

// Copies the float's bytes into an integer, the defined way to read its bit pattern. Comparing
// bits tells -0.0 from 0.0, which == would not.
std::uint32_t bits_of(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The reverse of bits_of: builds the float that has exactly these bits.
float float_of(std::uint32_t bits) {
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// An absolute XDG_CONFIG_HOME is used directly; unset, empty or relative values fall back to
// HOME/.config. Removing the folder after each case means the next case must create it again.
TEST(ConfigFolder, FollowsXdgConfigHomeElseDotConfig) {
    TempDir home;
    TempDir xdg_home;
    ScopedEnv home_env("HOME", home.path().c_str());
    struct Case {
        const char* name;
        const char* xdg;  // nullptr: unset
        std::filesystem::path expected;
    };
    const auto dot_config = home.path() / ".config" / "NevloRivivud" / "config.json";
    const std::vector<Case> cases = {
        {"absolute XDG_CONFIG_HOME", xdg_home.path().c_str(),
         xdg_home.path() / "NevloRivivud" / "config.json"},
        {"unset", nullptr, dot_config},
        {"empty", "", dot_config},
        {"relative", "relative/config", dot_config},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        auto path = config::config_path();
        ASSERT_TRUE(path.has_value()) << path.error().display();
        EXPECT_EQ(*path, c.expected);
        EXPECT_TRUE(std::filesystem::is_directory(path->parent_path()));  // created anew
        std::filesystem::remove_all(path->parent_path());
    }
}

// A save keeps the existing file's permission bits. For a symlink it writes the link's target and
// leaves the link in place. Temp files named .config.json.<pid>.<n>.tmp are removed when their pid
// is not running and kept when it is.
TEST_F(ConfigFile, SaveKeepsTheFileModeAndLinkAndRemovesStaleTemps) {
    const auto folder = file.parent_path();
    std::filesystem::create_directories(folder);
    const auto elsewhere = home.path() / "dotfiles";
    std::filesystem::create_directories(elsewhere);
    Config config = config::config_defaults();
    config.account_email = "ada@example.test";
    // A process id above any pid_max: never a running process.
    const std::string dead_temp = ".config.json.2147483000.77.tmp";
    // Uses this process's own pid, so the file counts as a save in flight and must survive.
    const std::string live_temp = ".config.json." + std::to_string(getpid()) + ".78.tmp";

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::filesystem::path written;  // where the bytes must land
        std::filesystem::perms mode;
    };
    using std::filesystem::perms;
    const auto owner_only = perms::owner_read | perms::owner_write;
    const std::vector<Case> cases = {
        {"chmod 600 stays",
         [&] {
             write_file(file, "{}");
             std::filesystem::permissions(file, owner_only);
         },
         file, owner_only},
        {"chmod 640 stays",
         [&] {
             write_file(file, "{}");
             std::filesystem::permissions(file, owner_only | perms::group_read);
         },
         file, owner_only | perms::group_read},
        {"a symlink stays and its target is written",
         [&] {
             write_file(elsewhere / "config.json", "{}");
             std::filesystem::permissions(elsewhere / "config.json", owner_only);
             // The relative link resolves from .config/NevloRivivud to home/dotfiles/config.json.
             std::filesystem::create_symlink("../../dotfiles/config.json", file);
         },
         elsewhere / "config.json", owner_only},
        {"a stale temp file of ours goes, a live writer's stays",
         [&] {
             write_file(file, "{}");
             std::filesystem::permissions(file, owner_only);
             write_file(folder / dead_temp, "half");
             write_file(folder / live_temp, "in flight");
         },
         file, owner_only},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(elsewhere);
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(elsewhere);
        c.arrange();
        ASSERT_TRUE(config::write_config(config).has_value());
        EXPECT_EQ(read_file(c.written), config::render_config(config));
        EXPECT_EQ(std::filesystem::status(c.written).permissions() & perms::all, c.mode);
        // file is still a link exactly in the symlink case, where the bytes land elsewhere.
        EXPECT_EQ(std::filesystem::is_symlink(file), c.written != file);
        EXPECT_FALSE(std::filesystem::exists(folder / dead_temp));
        std::vector<std::string> left;
        for (const auto& dir : {folder, elsewhere}) {
            for (const auto& entry : std::filesystem::directory_iterator(dir)) {
                if (entry.path().filename().string().ends_with(".tmp"))
                    left.push_back(entry.path().filename().string());
            }
        }
        // Only the stale-temp case arranged the live temp file, so only that case should still
        // list one.
        const bool live_arranged = std::string_view(c.name).starts_with("a stale");
        EXPECT_EQ(left,
                  live_arranged ? std::vector<std::string>{live_temp} : std::vector<std::string>{});
    }
}

// With umask 027 a new file gets 0666 & ~027 = 0640: owner read-write and group read. The mask is
// process-wide, so it is restored right after the save.
TEST_F(ConfigFile, NewFileTakesTheUmask) {
    const auto old_mask = ::umask(027);
    const auto written = config::write_config(config::config_defaults());
    ::umask(old_mask);
    ASSERT_TRUE(written.has_value());
    using std::filesystem::perms;
    EXPECT_EQ(std::filesystem::status(file).permissions() & perms::all,
              perms::owner_read | perms::owner_write | perms::group_read);
}

// Every float the file can hold reads back bit for bit: the text written is read straight into
// a float, never through a double (7.038531e-26 comes back one bit off that way).
TEST(ConfigOpacity, EveryWrittenFloatReadsBackBitForBit) {
    // Edge patterns: both signed zeros, the smallest and largest subnormals, the largest finite
    // magnitudes of both signs, and the pair around 7.038531e-26.
    std::vector<std::uint32_t> patterns = {0x15ae43fd, 0x95ae43fd, 0x3f3851ec /* 0.72 */,
                                           0x00000001, 0x80000000, 0x007fffff,
                                           0x7f7fffff, 0xff7fffff, 0x00000000};
    // Sweeps bit patterns below positive infinity's 0x7f800000 with an odd step, about 8,160
    // samples, and also adds each one with the sign bit set.
    for (std::uint64_t bits = 0; bits < 0x7f800000; bits += 262139) {
        patterns.push_back(static_cast<std::uint32_t>(bits));
        patterns.push_back(static_cast<std::uint32_t>(bits) | 0x80000000u);
    }
    Config config = config::config_defaults();
    config.system_prompt.clear();  // a short file: many floats, little else to read
    std::size_t wrong = 0;
    for (const auto bits : patterns) {
        config.rivivud_opacity = float_of(bits);
        auto back = config::parse_config(config::render_config(config));
        ASSERT_TRUE(back.has_value()) << back.error();
        if (bits_of(back->rivivud_opacity) != bits) {
            ADD_FAILURE() << std::hex << "0x" << bits << " read back as 0x"
                          << bits_of(back->rivivud_opacity);
            // Stops after five mismatches so a broken reader does not flood the output.
            if (++wrong == 5) break;
        }
    }
}

// Each text is read in both forms. In the object form, a nested rivivudOpacity under an unknown
// key must not be read; in the positional form the opacity is the eleventh value. Texts round
// straight to the nearest float: 7e-46 lies below half the smallest subnormal and becomes zero,
// 8e-46 lies above it and rounds up, and -1e-50 keeps its sign as -0.0.
TEST(ConfigOpacity, NumberTextToTheNearestFloat) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* text;  // the member's value in the file, object and array form
        float expected;
    };
    const std::vector<Case> cases = {
        {"1", 1.0f},
        {"0.72", 0.72f},
        {"7.038531e-26", float_of(0x15ae43fd)},
        {"-7.038531e-26", float_of(0x95ae43fd)},
        {"3.4028235e38", std::numeric_limits<float>::max()},
        {"3.4028236e38", inf},  // past the midpoint to 2^128: overflows
        {"1e39", inf},
        {"-1e39", -inf},
        {"1e308", inf},
        {"1e-99999", 0.0f},
        {"-1e-50", -0.0f},
        {"1e-45", float_of(0x00000001)},
        {"0.0000000000000000000000000000000000000000000007", float_of(0x00000000)},
        {"0.0000000000000000000000000000000000000000000008", float_of(0x00000001)},
        {"18446744073709551616", 18446744073709551616.0f},  // past 64 bits: a float token
        {"-9223372036854775808", -9223372036854775808.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        for (const auto& text :
             {std::string(R"({"userName":"x","rivivudOpacity":)") + c.text +
                  R"(,"extra":[0.5,{"rivivudOpacity":0.25}]})",
              std::string(R"(["","","",[],"","","meeting","","",true,)") + c.text + "]"}) {
            auto parsed = config::parse_config(text);
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            EXPECT_EQ(bits_of(parsed->rivivud_opacity), bits_of(c.expected));
        }
    }
}

// The JSON keys follow Config's declaration order, and mode is written as its lower-case name.
// 0.3f is written as 0.3, its shortest float form rather than the widened double. Each rejected
// value yields an error naming the expected type and the key.
TEST(ConfigJson, ValueReaderAndWriterFollowTheDeclaration) {
    Config config = config::config_defaults();
    config.user_name = "Ada";
    config.aliases = {"A", "L"};
    config.mode = Mode::Custom;
    config.rivivud_opacity = 0.3f;
    const auto written = config::config_to_json(config);
    std::vector<std::string> keys;
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"serviceUrl", "accountEmail", "userName", "aliases",
                                              "hotkey", "systemPrompt", "mode", "roleContext",
                                              "cvContext", "suppressEcho", "rivivudOpacity",
                                              "language"}));
    EXPECT_EQ(written["mode"], "custom");
    EXPECT_EQ(written["rivivudOpacity"].dump(), "0.3");
    auto back = config::config_from_json(json::Json::parse(written.dump()));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, config);

    struct Case {
        const char* name;
        json::Json value;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"null text", {{"language", nullptr}}, "invalid type: expected a string for `language`"},
        {"unknown mode",
         {{"mode", "party"}},
         "unknown variant `party`, expected one of `meeting`, `interview`, `custom`"},
        {"mode object with a value",
         {{"mode", {{"custom", 1}}}},
         "invalid type: expected a mode name for `mode`"},
        {"text opacity",
         {{"rivivudOpacity", "0.5"}},
         "invalid type: expected a number for `rivivudOpacity`"},
        {"not a record", json::Json("config"), "invalid type: expected an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = config::config_from_json(c.value);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), c.error);
    }
}

}  // namespace
