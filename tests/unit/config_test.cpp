#include "config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "build_options.hpp"
#include "test_support.hpp"

namespace {

using config::Config;
using config::Mode;
using testing_support::ScopedEnv;
using testing_support::TempDir;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream out;
    out << file.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

class ConfigFile : public ::testing::Test {
  protected:
    TempDir home;
    ScopedEnv env{"HOME", home.path().c_str()};
    ScopedEnv xdg{"XDG_CONFIG_HOME", nullptr};
    std::filesystem::path file = home.path() / ".config" / "NevloRivivud" / "config.json";
};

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
        ASSERT_EQ(parsed.has_value(), c.valid) << (parsed ? "" : parsed.error());
        if (!c.valid) continue;
        Config expected = config::config_defaults();
        c.expect_changes(expected);
        EXPECT_EQ(*parsed, expected);
    }
}

TEST_F(ConfigFile, MissingFileGivesDefaultsAndWritesNothing) {
    testing_support::LogCapture logs;
    auto loaded = config::load_config();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, config::config_defaults());
    EXPECT_TRUE(std::filesystem::is_directory(file.parent_path()));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ConfigFile, InvalidFileIsAJsonErrorAndStaysUntouched) {
    write_file(file, "{not json");
    auto loaded = config::load_config();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, config::ConfigError::Kind::Json);
    EXPECT_TRUE(loaded.error().display().starts_with("json error: "));
    EXPECT_EQ(read_file(file), "{not json");
}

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

TEST_F(ConfigFile, ExtraKeyGoneAfterWriteAndConcurrentWritesStayWhole) {
    write_file(file, R"({"userName":"x","legacy":true})");
    auto loaded = config::load_config();
    ASSERT_TRUE(loaded.has_value());
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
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

TEST(ConfigHome, EmptyHomeFallsBackToUserDatabase) {
    ScopedEnv env("HOME", "");
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    auto path = config::config_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(path->filename(), "config.json");
}

TEST(ConfigErrorText, DisplayTexts) {
    EXPECT_EQ((config::ConfigError{config::ConfigError::Kind::NoConfigDir, ""}).display(),
              "could not resolve config directory");
    EXPECT_EQ((config::ConfigError{config::ConfigError::Kind::Io, "denied"}).display(),
              "io error: denied");
    EXPECT_EQ((config::ConfigError{config::ConfigError::Kind::Json, "bad"}).display(),
              "json error: bad");
}

TEST(ConfigDefaults, DefaultPromptIsExact) {
    const auto prompt = config::default_system_prompt();
    EXPECT_EQ(prompt.size(), 613u);
    EXPECT_EQ(config::config_defaults().hotkey, "CmdOrCtrl+Shift+Space");
    EXPECT_EQ(config::config_defaults().language, "en");
}

}  // namespace
