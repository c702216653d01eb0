// The update commands, the start-up check and the installer on the headless shell, against the
// service stand-in over TLS.
#if __has_include("devservice.hpp")

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../test_support.hpp"
#include "app_config.hpp"
#include "config.hpp"
#include "devservice.hpp"
#include "shell/headless/headless.hpp"
#include "shell/updater.hpp"
#include "state.hpp"
#include "update.hpp"
#include "update_support.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::string_view kNoOffer = "No update is published for this computer yet.";
constexpr std::string_view kSignature =
    "The update failed its signature check and was not installed.";
constexpr std::string_view kNetwork = "Could not reach the update server. Check your connection.";
constexpr std::string_view kNoUpdate = "No update is available.";
// Every update log line these tests inspect must carry this target; the failure test checks it on
// each group's line.
constexpr std::string_view kUpdateTarget = "nevlo_rivivud_lib::update";

// A headless application at version 0.2.4 whose bundle is a folder of the test, an updater
// registered against the stand-in, and the stand-in's release.
class UpdateFixture {
  public:
    // Members are built in declaration order: dir_ comes first so bundle_ can sit inside it, and
    // server_ comes before trust_ because trust_ points SSL_CERT_FILE at the server's CA file,
    // which lets the updater's https requests to it verify.
    explicit UpdateFixture(shell::UpdaterSettings settings = {})
        : server_(devservice::Server::start(tls_options())),
          trust_("SSL_CERT_FILE", server_->ca_file().c_str()),
          bundle_(dir_.path() / "Vantrel") {
        // The bundle starts as the "old" entries with each entry's own mode, so that later
        // snapshot comparisons catch any change to contents or permissions.
        std::filesystem::create_directory(bundle_);
        for (const auto& entry : bundle_entries("old")) {
            write_bytes(bundle_ / entry.path, entry.content);
            std::filesystem::permissions(bundle_ / entry.path,
                                         static_cast<std::filesystem::perms>(entry.mode));
        }
        // Version 0.2.4 is the running version that every offered version is compared against. The
        // single endpoint is the server's manifest URL, and the public key matches the key that
        // sign_file signs with.
        auto config = app::application_config();
        config.version = "0.2.4";
        config.updater.endpoints = {endpoint()};
        config.updater.public_key = base64(kTestUpdatePublicKey);
        shell_ = shell::headless::HeadlessApp::create(std::move(config), runtime_.handle());
        shell_->create_configured_windows();
        // Every invoke is routed into dispatch_command with one app state, which the lambda
        // captures and all commands of this fixture share.
        shell_->set_command_handler(
            [state = state::make_app_state(
                 {config::config_defaults(), {}, nullptr, "https://service.test"})](
                shell::InvokeRequest request) {
                return commands::dispatch_command(state, std::move(request));
            });
        // The bundle is always the fixture's folder. The architecture defaults to x86_64 so that
        // the manifest key linux-x86_64 written by release() matches on any machine running the
        // tests, while a test can still pass its own value.
        settings.bundle = bundle_;
        if (settings.architecture.empty()) settings.architecture = "x86_64";  // any machine
        shell_->set_updater(std::make_shared<const shell::UpdaterFacility>(settings));
    }
    // The destructor body runs before any member is destroyed, so the runtime is shut down while
    // the shell and server still exist.
    ~UpdateFixture() { runtime_.shutdown(); }

    std::string endpoint() const { return server_->base_url() + "/updates/latest.json"; }
    // The default name matches the file key that release() publishes, so the manifest's URL
    // resolves to the served package.
    std::string package_url(const std::string& name = "vantrel-0.2.5.tar.gz") const {
        return server_->base_url() + "/updates/" + name;
    }

    // Publishes `version` with `package`, signed by the test key unless `signature` is given.
    devservice::UpdateRelease release(const std::string& version, const std::string& package,
                                      std::optional<std::string> signature = std::nullopt) {
        // The package is written into the temp root so that sign_file can sign it. It stays there,
        // which is why beside_bundle skips it and its .minisig.
        const auto file = dir_.path() / "package.tar.gz";
        write_bytes(file, package);
        // When no signature is given, the test key signs the bytes just written. A given signature
        // is used as is and is only base64-encoded into the manifest.
        if (!signature) signature = sign_file(file);
        devservice::UpdateRelease release;
        // Only the version varies. The URL, file key and platform key are fixed, so a release of
        // 0.2.3 still offers the same package file.
        release.manifest =
            Json{{"version", version},
                 {"notes", "Fixes."},
                 {"pub_date", "2025-03-04T09:05:07.5Z"},
                 {"platforms",
                  {{"linux-x86_64", {{"url", package_url()}, {"signature", base64(*signature)}}}}}}
                .dump();
        release.files["vantrel-0.2.5.tar.gz"] = package;
        return release;
    }

    // Runs `command` and waits for its answer.
    shell::InvokeOutcome invoke(const std::string& command) {
        // answers_ counts the answers already consumed, so waiting for answers_ + 1 blocks until
        // one more answer exists. The loop then takes the answer whose request id is this call's
        // id.
        const auto id = shell_->invoke("settings", command);
        for (const auto& answer : shell_->wait_for_answers(answers_ + 1)) {
            if (answer.request == id) {
                ++answers_;
                return answer.outcome;
            }
        }
        // Reaching here records a non-fatal failure, and the error outcome lets the caller's own
        // ASSERT on the outcome stop the test.
        ADD_FAILURE() << command << " did not answer";
        return util::unexpected(std::string("no answer"));
    }

    devservice::Server& server() { return *server_; }
    shell::headless::HeadlessApp& shell() { return *shell_; }
    shell::AppHandle app() { return shell_->handle(); }
    const std::filesystem::path& bundle() const { return bundle_; }
    const std::filesystem::path& root() const { return dir_.path(); }
    rt::Runtime& runtime() { return runtime_; }

    // Nothing but the bundle beside it: no staging folder left.
    std::vector<std::string> beside_bundle() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            const auto name = entry.path().filename().string();
            if (name != "package.tar.gz" && name != "package.tar.gz.minisig") names.push_back(name);
        }
        return names;
    }

  private:
    // With TLS on, every server URL is https, which the updater needs for both the manifest and
    // the package.
    static devservice::Options tls_options() {
        devservice::Options options;
        options.tls = true;
        return options;
    }

    // Declared first so that it outlives the server and shell that use files inside it.
    TempDir dir_;
    std::unique_ptr<devservice::Server> server_;
    ScopedEnv trust_;
    std::filesystem::path bundle_;
    rt::Runtime runtime_{2};
    std::shared_ptr<shell::headless::HeadlessApp> shell_;
    // The number of answers invoke() has already matched, so that each call waits for a new one.
    std::size_t answers_ = 0;
};

// A tarball of the "new" bundle entries. Its program file holds "new program", which the install
// tests read back.
std::string new_package() {
    return make_package(bundle_entries("new"));
}

TEST(UpdateCheck, AnswersTheOfferOrNull) {
    struct Case {
        const char* version;
        const char* answer;
    };
    // A newer version answers the offer as JSON with the running version and the manifest's
    // pub_date reformatted. An equal or older version answers the text null.
    const Case cases[] = {
        {"0.2.5",
         R"({"version":"0.2.5","currentVersion":"0.2.4","notes":"Fixes.","date":"2025-03-04 9:05:07.5 +00:00:00"})"},
        {"0.2.4", "null"},
        {"0.2.3", "null"},
    };
    // One fixture serves all cases: each case replaces the published release, and invoke() keeps
    // counting answers across them.
    UpdateFixture fixture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        fixture.server().set_update_release(fixture.release(c.version, new_package()));
        const auto outcome = fixture.invoke("update_check");
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(*outcome, c.answer);
    }
}

// With notes and pub_date left out, both come back as null. An unknown key such as later_key is
// ignored, and update_check accepts the placeholder signature because checking does not verify it.
TEST(UpdateCheck, WithoutNotesAndDateBothAreNull) {
    UpdateFixture fixture;
    devservice::UpdateRelease release;
    release.manifest = Json{
        {"version", "0.3.0"},
        {"platforms", {{"linux-x86_64", {{"url", fixture.package_url()}, {"signature", "c2ln"}}}}},
        {"later_key",
         {1, 2}}}.dump();
    fixture.server().set_update_release(release);
    const auto outcome = fixture.invoke("update_check");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, R"({"version":"0.3.0","currentVersion":"0.2.4","notes":null,"date":null})");
}

// There are two groups. Offers that don't fit this machine (another platform key, a .zip package,
// or no manifest at all) answer kNoOffer. Malformed or invalid manifests answer a sentence
// starting "Update failed: ".
TEST(UpdateCheck, FailuresAnswerTheirGroupsSentence) {
    struct Case {
        const char* label;
        std::string manifest;  // empty: not published (404)
        std::string sentence;  // a prefix for group 4
        const char* log;       // the group's line, or none
    };
    // Used under a platform key that does not match the fixture's x86_64 setting.
    const std::string entry =
        R"({"url":"https://127.0.0.1:1/updates/p.tar.gz","signature":"c2ln"})";
    const Case cases[] = {
        {"no platform entry", R"({"version":"0.3.0","platforms":{"linux-riscv64":)" + entry + "}}",
         std::string(kNoOffer), "update: manifest does not offer this platform"},
        {".zip package",
         R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://127.0.0.1:1/p.zip","signature":"c2ln"}}})",
         std::string(kNoOffer), "update: manifest does not offer this platform"},
        {"not published", "", std::string(kNoOffer),
         "update: manifest does not offer this platform"},
        {"broken JSON", R"({"version":"0.3.0",)", "Update failed: ", "update: plugin error"},
        {"no version", R"({"platforms":{}})", "Update failed: ", "update: plugin error"},
        {"duplicate key", R"({"version":"0.3.0","version":"0.3.1","platforms":{}})",
         "Update failed: ", "update: plugin error"},
        {"wrong type", R"({"version":"0.3.0","notes":7,"platforms":{}})",
         "Update failed: ", "update: plugin error"},
        {"invalid version", R"({"version":"v0.3.0","platforms":{}})",
         "Update failed: ", "update: plugin error"},
        {"invalid date", R"({"version":"0.3.0","pub_date":"yesterday","platforms":{}})",
         "Update failed: ", "update: plugin error"},
        {"invalid address",
         R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"not a url","signature":"c2ln"}}})",
         "Update failed: ", "update: plugin error"},
    };
    UpdateFixture fixture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        devservice::UpdateRelease release;
        release.manifest = c.manifest;
        // A release with an empty manifest makes the server answer 404 for the manifest, as the
        // case comment says.
        fixture.server().set_update_release(release);
        LogCapture logs;
        const auto outcome = fixture.invoke("update_check");
        // Each case must fail and log exactly one line of its group, on the update target, with an
        // error field.
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().starts_with(c.sentence)) << outcome.error();
        const auto lines = logs.with_message(c.log);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].target, kUpdateTarget);
        // field() yields "<absent>" when the line has no such field, so this requires the error to
        // be logged.
        EXPECT_NE(lines[0].field("error"), "<absent>");
        // Ties the sentence to the level: only manifest faults log at Warn, so no-offer lines log
        // at some other level.
        EXPECT_EQ(outcome.error().starts_with("Update failed: "),
                  lines[0].level == logging::Level::Warn);
    }
}

// endpoint_override replaces the configured endpoint, and each case builds its own fixture because
// settings are fixed at construction. A refused https connection to port 1 is a network failure,
// while a plain http endpoint or a relative address fails with the generic sentence instead.
TEST(UpdateCheck, EndpointFailures) {
    struct Case {
        const char* label;
        std::string endpoint;
        std::string sentence;
    };
    const Case cases[] = {
        {"refused connection", "https://127.0.0.1:1/updates/latest.json", std::string(kNetwork)},
        {"http endpoint", "http://127.0.0.1:1/updates/latest.json", "Update failed: "},
        {"not a URL", "updates/latest.json", "Update failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        shell::UpdaterSettings settings;
        settings.endpoint_override = c.endpoint;
        UpdateFixture fixture(settings);
        const auto outcome = fixture.invoke("update_check");
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().starts_with(c.sentence)) << outcome.error();
    }
}

// The package is served in 3 pieces. Gated means the server holds each later piece until
// release_update_piece, so each progress event can be matched to the piece that caused it. Both
// runs are checked: with a Content-Length and chunked.
TEST(UpdateInstall, ProgressPerPieceReleasedAfterEachEvent) {
    for (const bool with_length : {true, false}) {
        SCOPED_TRACE(with_length ? "with Content-Length" : "chunked");
        UpdateFixture fixture;
        const auto package = new_package();
        // Keeping the package under 48 KiB means each of the three pieces is under 16 KiB.
        ASSERT_LT(package.size(), 3u * 16 * 1024);
        auto release = fixture.release("0.2.5", package);
        release.pieces = 3;
        release.gated = true;
        release.content_length = with_length;
        fixture.server().set_update_release(release);

        fixture.shell().invoke("settings", "update_install");
        // Waiting for event k before releasing piece k+1 shows that one event arrives per piece,
        // before the next piece is sent. The first piece is sent ungated, and no release is needed
        // after the third event.
        for (std::size_t k = 1; k <= 3; ++k) {
            const auto events = fixture.shell().wait_for_events("update:progress", k);
            ASSERT_EQ(events.size(), k);
            if (k < 3) fixture.server().release_update_piece();
        }
        // A successful install ends in a relaunch rather than an answer.
        ASSERT_EQ(fixture.shell().wait_for_relaunches(1), 1);
        const auto events = fixture.shell().events();
        std::vector<Json> progress;
        for (const auto& e : events) {
            if (e.event == "update:progress") progress.push_back(Json::parse(e.payload));
        }
        ASSERT_EQ(progress.size(), 3u);
        // downloaded is cumulative, so the last event equals the whole size. total is the size
        // when Content-Length is announced and null when the body is chunked.
        EXPECT_EQ(progress.back()["downloaded"], package.size());
        for (const auto& p : progress) {
            if (with_length) {
                EXPECT_EQ(p["total"], package.size());
            } else {
                EXPECT_TRUE(p["total"].is_null());
            }
        }
        EXPECT_LT(progress[0]["downloaded"].get<std::uint64_t>(),
                  progress[1]["downloaded"].get<std::uint64_t>());
    }
}

// Checks the exact order of the three update-target log lines, the new program bytes, a kept owner
// execute bit, that no staging folder is left, and that no answer is sent because the app
// relaunches.
TEST(UpdateInstall, SuccessReplacesTheBundleAndRelaunchesOnce) {
    UpdateFixture fixture;
    fixture.server().set_update_release(fixture.release("0.2.5", new_package()));
    LogCapture logs;
    fixture.shell().invoke("settings", "update_install");
    ASSERT_EQ(fixture.shell().wait_for_relaunches(1), 1);

    std::vector<std::string> messages;
    for (const auto& line : logs.lines()) {
        if (line.target == kUpdateTarget) messages.push_back(line.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"update: downloading",
                                                  "update: download finished, swapping the bundle",
                                                  "update: installed; restarting"}));
    EXPECT_EQ(logs.with_message("update: installed; restarting").at(0).field("version"), "0.2.5");
    EXPECT_EQ(read_bytes(fixture.bundle() / "vantrel"), "new program");
    EXPECT_EQ(std::filesystem::status(fixture.bundle() / "vantrel").permissions() &
                  std::filesystem::perms::owner_exec,
              std::filesystem::perms::owner_exec);
    EXPECT_EQ(fixture.beside_bundle(), std::vector<std::string>{"Vantrel"});
    EXPECT_TRUE(fixture.shell().answers().empty());  // never answers
}

// pieces = 2 means a complete download yields exactly two progress events. Each change edits the
// release before it is published, and in every case the bundle must stay byte- and mode-identical
// with no relaunch.
TEST(UpdateInstall, DownloadAndSignatureFailures) {
    struct Case {
        const char* label;
        std::function<void(devservice::UpdateRelease&, const std::string& package)> change;
        std::string sentence;
        bool events_and_finished;  // all progress events and the "download finished" line
    };
    const Case cases[] = {
        {"cut body", [](auto& r, const auto& p) { r.cut_after = p.size() / 2; },
         std::string(kNetwork), false},
        {"cut chunked body",
         [](auto& r, const auto& p) {
             // Cutting at half the package ends the body early. With content_length off, the
             // chunked body is cut instead.
             r.cut_after = p.size() / 2;
             r.content_length = false;
         },
         std::string(kNetwork), false},
        {"package not found", [](auto& r, const auto&) { r.files.clear(); }, std::string(kNetwork),
         false},
        {"altered package",
         [](auto& r, const auto& p) {
             // Flipping one bit keeps the length, so the download completes and logs "download
             // finished" before the signature check refuses it.
             auto altered = p;
             altered[altered.size() / 2] ^= 0x01;
             r.files.begin()->second = altered;
         },
         std::string(kSignature), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        UpdateFixture fixture;
        const auto before = snapshot(fixture.bundle());
        const auto package = new_package();
        auto release = fixture.release("0.2.5", package);
        release.pieces = 2;
        c.change(release, package);
        fixture.server().set_update_release(release);
        LogCapture logs;
        const auto outcome = fixture.invoke("update_install");
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.sentence);
        // Asking for zero events collects whatever progress has been emitted so far.
        const auto progress = fixture.shell().wait_for_events("update:progress", 0);
        EXPECT_EQ(logs.with_message("update: download finished, swapping the bundle").size(),
                  c.events_and_finished ? 1u : 0u);
        if (c.events_and_finished) {
            ASSERT_EQ(progress.size(), 2u);
            EXPECT_EQ(Json::parse(progress.back().payload)["downloaded"], package.size());
        }
        EXPECT_EQ(snapshot(fixture.bundle()), before);
        EXPECT_EQ(fixture.shell().relaunch_requests(), 0);
    }
}

// Signature texts that cannot be decoded, or that fail to verify, all map to kSignature rather
// than a generic failure: text that is not base64, base64 of bytes that are not UTF-8, and a
// genuine signature with its trusted comment altered.
TEST(UpdateInstall, BadSignatureTextsAreSignatureFailures) {
    struct Case {
        const char* label;
        std::string signature_base64;
    };
    const Case cases[] = {
        {"not base64", "!!!"},
        {"not UTF-8", base64("untrusted comment: \xff\xfe\n")},
        {"trusted comment edited", ""},  // filled below
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        UpdateFixture fixture;
        auto release = fixture.release("0.2.5", new_package());
        std::string signature = c.signature_base64;
        // An empty text marks the third case. It re-signs the package file that release() just
        // wrote, then replaces the 29 characters of "trusted comment: test package" with a text
        // that differs only in its last letter.
        if (signature.empty()) {
            const auto file = fixture.root() / "package.tar.gz";
            auto text = sign_file(file);
            const auto at = text.find("trusted comment: test package");
            text.replace(at, 29, "trusted comment: test packagf");
            signature = base64(text);
        }
        auto manifest = Json::parse(release.manifest);
        // Only the signature field is replaced. The package and URL stay valid, so the signature
        // is the only reason to refuse.
        manifest["platforms"]["linux-x86_64"]["signature"] = signature;
        release.manifest = manifest.dump();
        fixture.server().set_update_release(release);
        const auto before = snapshot(fixture.bundle());
        const auto outcome = fixture.invoke("update_install");
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), kSignature);
        EXPECT_EQ(snapshot(fixture.bundle()), before);
    }
}

// fail_at makes the updater fail at one named install step. Every step must answer the injected
// message, log one plugin error, and leave the bundle unchanged with no staging folder and no
// relaunch.
TEST(UpdateInstall, EachFailedStepLeavesTheBundleAsItWas) {
    using Step = shell::InstallStep;
    for (const auto step : {Step::ClearLeftovers, Step::Stage, Step::Unpack, Step::Write,
                            Step::Check, Step::Mode, Step::Sync, Step::Swap}) {
        SCOPED_TRACE(static_cast<int>(step));
        shell::UpdaterSettings settings;
        settings.fail_at = step;
        UpdateFixture fixture(settings);
        const auto before = snapshot(fixture.bundle());
        fixture.server().set_update_release(fixture.release("0.2.5", new_package()));
        LogCapture logs;
        const auto outcome = fixture.invoke("update_install");
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().starts_with("Update failed: fault injected"))
            << outcome.error();
        EXPECT_EQ(logs.with_message("update: plugin error").size(), 1u);
        EXPECT_EQ(snapshot(fixture.bundle()), before);
        EXPECT_EQ(fixture.beside_bundle(), std::vector<std::string>{"Vantrel"});
        EXPECT_EQ(fixture.shell().relaunch_requests(), 0);
    }
}

TEST(UpdateInstall, HostileOrIncompletePackagesAreRefused) {
    using Type = Entry::Type;
    // Appends extra entries to an otherwise valid "new" package, so each case fails only because
    // of its extra entry.
    auto with = [](std::vector<Entry> extra) {
        auto entries = bundle_entries("new");
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    struct Case {
        const char* label;
        std::vector<Entry> entries;
    };
    const Case cases[] = {
        {"parent folder", with({{"../escaped", "x", 0644, Type::File, {}}})},
        {"parent inside", with({{"lib/../../escaped", "x", 0644, Type::File, {}}})},
        {"absolute path", with({{"/tmp/escaped", "x", 0644, Type::File, {}}})},
        {"symbolic link", with({{"link", "", 0777, Type::Symlink, "/etc/passwd"}})},
        {"hard link", with({{"hard", "", 0644, Type::Hardlink, "vantrel"}})},
        {"device", with({{"tty", "", 0644, Type::Device, {}}})},
        {"no sidecar", {bundle_entries("new")[0], bundle_entries("new")[1]}},
        {"no marker", {bundle_entries("new")[1], bundle_entries("new")[2]}},
        {"duplicate file", with({{"vantrel", "again", 0755, Type::File, {}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        UpdateFixture fixture;
        const auto before = snapshot(fixture.bundle());
        fixture.server().set_update_release(fixture.release("0.2.5", make_package(c.entries)));
        const auto outcome = fixture.invoke("update_install");
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().starts_with("Update failed: ")) << outcome.error();
        EXPECT_EQ(snapshot(fixture.bundle()), before);
        EXPECT_EQ(fixture.beside_bundle(), std::vector<std::string>{"Vantrel"});
        // root/escaped is where a "../escaped" entry would land relative to the bundle, so nothing
        // may be written there.
        EXPECT_FALSE(std::filesystem::exists(fixture.root() / "escaped"));
    }
}

// Entries prefixed with "./", a "." folder entry and nested folders are all accepted. Mode 04777
// ends as exactly 0755: the setuid bit and the group and other write bits are dropped.
TEST(UpdateInstall, AcceptsDotPrefixesFoldersAndKeepsOnlyPermittedModes) {
    using Type = Entry::Type;
    UpdateFixture fixture;
    std::vector<Entry> entries = {{".", "", 0755, Type::Folder, {}},
                                  {"./.vantrel-bundle", "m", 0644, Type::File, {}},
                                  {"./vantrel", "p", 04777, Type::File, {}},
                                  {"./nevlo-sidecar", "s", 0755, Type::File, {}},
                                  {"./share/icons/a.png", "png", 0644, Type::File, {}}};
    fixture.server().set_update_release(fixture.release("0.2.5", make_package(entries)));
    fixture.shell().invoke("settings", "update_install");
    ASSERT_EQ(fixture.shell().wait_for_relaunches(1), 1);
    EXPECT_EQ(read_bytes(fixture.bundle() / "share/icons/a.png"), "png");
    EXPECT_EQ(std::filesystem::status(fixture.bundle() / "vantrel").permissions(),
              static_cast<std::filesystem::perms>(0755));
}

TEST(UpdateInstall, WithoutMarkerTheFolderIsNeverReplaced) {
    UpdateFixture fixture;
    // With the marker file removed from the installed bundle, install must refuse and leave the
    // rest of the folder as it was.
    std::filesystem::remove(fixture.bundle() / ".vantrel-bundle");
    const auto before = snapshot(fixture.bundle());
    fixture.server().set_update_release(fixture.release("0.2.5", new_package()));
    const auto outcome = fixture.invoke("update_install");
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("Update failed: ")) << outcome.error();
    EXPECT_EQ(snapshot(fixture.bundle()), before);
}

// A folder beside the bundle, named with a leading dot, the bundle's name and an ".update-"
// suffix, counts as leftover staging and is removed, while "unrelated" is kept. The names are
// sorted because directory order is unspecified.
TEST(UpdateInstall, LeftoverStagingIsClearedAndOthersKept) {
    UpdateFixture fixture;
    std::filesystem::create_directory(fixture.root() / ".Vantrel.update-abc123");
    std::filesystem::create_directory(fixture.root() / "unrelated");
    fixture.server().set_update_release(fixture.release("0.2.5", new_package()));
    fixture.shell().invoke("settings", "update_install");
    ASSERT_EQ(fixture.shell().wait_for_relaunches(1), 1);
    auto names = fixture.beside_bundle();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Vantrel", "unrelated"}));
}

// Two installs start without waiting for each other. Both must relaunch, and the final bundle must
// equal a clean copy of the "new" entries with their modes, never a mix of the two.
TEST(UpdateInstall, TwoInstallsAtOnceBothSwapWhole) {
    UpdateFixture fixture;
    fixture.server().set_update_release(fixture.release("0.2.5", new_package()));
    fixture.shell().invoke("settings", "update_install");
    fixture.shell().invoke("settings", "update_install");
    ASSERT_EQ(fixture.shell().wait_for_relaunches(2), 2);
    EXPECT_EQ(snapshot(fixture.bundle()), snapshot([&] {
                  // Builds the expected tree in the temp root. It is removed again before
                  // beside_bundle, which would otherwise list it.
                  const auto expected = fixture.root() / "expected";
                  std::filesystem::create_directory(expected);
                  for (const auto& e : bundle_entries("new")) {
                      write_bytes(expected / e.path, e.content);
                      std::filesystem::permissions(expected / e.path,
                                                   static_cast<std::filesystem::perms>(e.mode));
                  }
                  return expected;
              }()));
    std::filesystem::remove_all(fixture.root() / "expected");
    EXPECT_EQ(fixture.beside_bundle(), std::vector<std::string>{"Vantrel"});
}

// The check sees 0.2.5, then the offer is replaced by 0.2.4. Install reads the manifest again,
// answers kNoUpdate, and emits no event.
TEST(UpdateInstall, WithdrawnOfferAnswersNoUpdate) {
    UpdateFixture fixture;
    fixture.server().set_update_release(fixture.release("0.2.5", new_package()));
    ASSERT_TRUE(fixture.invoke("update_check"));
    fixture.server().set_update_release(fixture.release("0.2.4", new_package()));
    const auto outcome = fixture.invoke("update_install");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), kNoUpdate);
    EXPECT_TRUE(fixture.shell().events().empty());
}

// The release with `size` given for the package in its manifest.
devservice::UpdateRelease with_size(devservice::UpdateRelease release, std::uint64_t size) {
    // Adds a size field to the linux-x86_64 entry, which install uses as an upper bound for the
    // package.
    auto manifest = Json::parse(release.manifest);
    manifest["platforms"]["linux-x86_64"]["size"] = size;
    release.manifest = manifest.dump();
    return release;
}

// A manifest of exactly kCollectedBodyLimit bytes is accepted, and one byte more is refused with
// the too-large sentence. So is a body that never ends.
TEST(UpdateCheck, ManifestIsBoundedAtTheCollectedBodyLimit) {
    constexpr std::size_t kLimit = net::kCollectedBodyLimit;
    const std::string too_large = "Update failed: the manifest is larger than 4 MiB";
    struct Case {
        const char* label;
        std::optional<std::size_t> padded_to;  // nothing: a manifest that never ends
        std::string error;                     // empty: the offer is answered
    };
    const Case cases[] = {
        {"at the bound", kLimit, ""},
        {"one byte past", kLimit + 1, too_large},
        {"never ends", std::nullopt, too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        UpdateFixture fixture;
        auto release = fixture.release("0.2.5", new_package());
        if (c.padded_to) {
            // Padding with trailing spaces keeps the JSON valid, so only the length decides the
            // case.
            release.manifest.resize(*c.padded_to, ' ');
        } else {
            // The override replaces the manifest route. Its body opens a notes string that is
            // never closed and then repeats "a" without end, so only the size bound can stop the
            // read.
            fixture.server().set_override("GET", "/updates/latest.json",
                                          {200,
                                           R"({"notes":")",
                                           "application/json",
                                           {},
                                           {},
                                           devservice::Server::Endless{"a"}});
        }
        fixture.server().set_update_release(release);
        LogCapture logs;
        const auto outcome = fixture.invoke("update_check");
        if (c.error.empty()) {
            ASSERT_TRUE(outcome) << outcome.error();
            EXPECT_EQ(Json::parse(*outcome)["version"], "0.2.5");
            continue;
        }
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
        EXPECT_EQ(logs.with_message("update: plugin error").size(), 1u);
    }
}

TEST(UpdateInstall, PackageIsBoundedByTheManifestSizeAndTheLimit) {
    using Endless = devservice::Server::Endless;
    // The refusal sentence names the bound that applied: the manifest's size when given, otherwise
    // package_size_limit.
    constexpr std::uint64_t kLimit = 256 * 1024;  // the settings' bound, scaled down
    const auto package = new_package();
    const std::uint64_t exact = package.size();
    struct Case {
        const char* label;
        std::optional<std::uint64_t> size;   // in the manifest
        bool content_length;                 // the package's length announced
        std::optional<Endless> endless;      // the package never ends
        std::optional<std::uint64_t> bound;  // nothing: installed
        bool progress;                       // progress events before the refusal
    };
    // A size one byte under the package makes the real package one byte too large, and it is
    // refused before any progress event. An endless body is cut at the manifest size or at the
    // limit. An announced length of kLimit + 1 is refused before reading.
    const Case cases[] = {
        {"the manifest's size, exactly", exact, true, {}, {}, true},
        {"the manifest's size, chunked", exact, false, {}, {}, true},
        {"one byte past the manifest's size, announced", exact - 1, true, {}, exact - 1, false},
        {"one byte past the manifest's size, chunked", exact - 1, false, {}, exact - 1, false},
        {"never ends, bound by the manifest", exact, false, Endless{"x"}, exact, false},
        {"never ends, bound by the limit", {}, false, Endless{"x"}, kLimit, true},
        {"announced past the limit", {}, true, Endless{"x", kLimit + 1}, kLimit, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        shell::UpdaterSettings settings;
        settings.package_size_limit = kLimit;
        UpdateFixture fixture(settings);
        const auto before = snapshot(fixture.bundle());
        auto release = fixture.release("0.2.5", package);
        if (c.size) release = with_size(std::move(release), *c.size);
        release.content_length = c.content_length;
        fixture.server().set_update_release(release);
        if (c.endless) {
            fixture.server().set_override("GET", "/updates/vantrel-0.2.5.tar.gz",
                                          {200, "", "application/gzip", {}, {}, *c.endless});
        }
        if (!c.bound) {
            fixture.shell().invoke("settings", "update_install");
            ASSERT_EQ(fixture.shell().wait_for_relaunches(1), 1);
            EXPECT_EQ(read_bytes(fixture.bundle() / "vantrel"), "new program");
            continue;
        }
        const auto outcome = fixture.invoke("update_install");
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "Update failed: the package is larger than " +
                                       std::to_string(*c.bound) + " bytes");
        const auto progress = fixture.shell().wait_for_events("update:progress", 0);
        EXPECT_EQ(!progress.empty(), c.progress);
        if (!progress.empty()) {
            // Progress never reports more bytes than the bound that refused the package.
            EXPECT_LE(Json::parse(progress.back().payload)["downloaded"].get<std::uint64_t>(),
                      *c.bound);
        }
        EXPECT_EQ(snapshot(fixture.bundle()), before);
        EXPECT_EQ(fixture.shell().relaunch_requests(), 0);
        // The application goes on answering.
        EXPECT_TRUE(fixture.invoke("update_check"));
    }
}

// Runs the start-up check to completion on the fixture's runtime with a 10 ms duration argument.
// Each outcome logs exactly one line, and only an available update tells the windows, with an
// update:available event.
TEST(StartupUpdateCheck, LogsAndTellsTheWindows) {
    struct Case {
        const char* label;
        std::optional<std::string> version;  // nothing: not published
        const char* line;
        std::size_t events;
    };
    const Case cases[] = {
        {"available", "0.2.5", "update: available", 1},
        {"current", "0.2.4", "update: already current", 0},
        {"failure", std::nullopt, "update: check failed", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        UpdateFixture fixture;
        if (c.version) {
            fixture.server().set_update_release(fixture.release(*c.version, new_package()));
        }
        LogCapture logs;
        rt::block_on(fixture.runtime().handle(),
                     update::startup_update_check(fixture.app(), {std::chrono::milliseconds(10)}));
        const auto line = logs.with_message(c.line);
        ASSERT_EQ(line.size(), 1u);
        const auto events = fixture.shell().events();
        ASSERT_EQ(events.size(), c.events);
        if (c.events == 1) {
            EXPECT_EQ(line[0].field("version"), "0.2.5");
            EXPECT_EQ(events[0].event, "update:available");
            EXPECT_EQ(Json::parse(events[0].payload)["currentVersion"], "0.2.4");
        }
        // With nothing published, the check fails with kNoOffer as the logged error, at Warn
        // level.
        if (!c.version) {
            EXPECT_EQ(line[0].level, logging::Level::Warn);
            EXPECT_EQ(line[0].field("error"), kNoOffer);
            // The group's own line comes first.
            const auto lines = logs.lines();
            const auto group = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
                return l.message == "update: manifest does not offer this platform";
            });
            const auto failed = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
                return l.message == "update: check failed";
            });
            // The iterator positions show that the group's line was logged before "update: check
            // failed".
            EXPECT_LT(group, failed);
        }
    }
}

}  // namespace

#endif
