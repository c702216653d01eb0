/*
 * Checks for and installs self-updates through the shell's updater. find_offer builds the updater
 * from the app's config and asks it for an offer; check_for_update turns the offer into a
 * CheckOutcome, which startup_update_check logs and emits and update_check returns as a command
 * answer. update_install repeats the lookup, downloads with progress events, installs, then asks
 * for a relaunch. Every updater failure on these paths passes through update_error_message, so
 * each one reaches the user as one of a few fixed sentences or as "Update failed: " plus the
 * updater's text.
 */
#include "update.hpp"

#include <cstdint>

#include "logging.hpp"

namespace update {
namespace {

constexpr std::string_view kTarget = "nevlo_rivivud_lib::update";
constexpr std::string_view kNoOffer = "No update is published for this computer yet.";
constexpr std::string_view kSignature =
    "The update failed its signature check and was not installed.";
constexpr std::string_view kNetwork = "Could not reach the update server. Check your connection.";
constexpr std::string_view kNoUpdate = "No update is available.";

// Failure kinds grouped by the sentence the user reads; each group yields one fixed text except
// Other.
enum class Group { NoOffer, Signature, Network, Other };

Group group_of(shell::UpdaterError::Kind kind) {
    using Kind = shell::UpdaterError::Kind;
    switch (kind) {
        case Kind::EmptyEndpoints:
        case Kind::ReleaseNotFound:
        case Kind::UnsupportedArch:
        case Kind::TargetNotFound:
        case Kind::UnsupportedPackage:
            return Group::NoOffer;
        case Kind::Signature:
        case Kind::Base64:
        case Kind::Utf8:
            return Group::Signature;
        case Kind::Network:
        case Kind::DownloadStatus:
            return Group::Network;
        // Any kind not listed, including the Shell kind that build_updater produces, falls into
        // Other and so shows the updater's own text.
        default:
            return Group::Other;
    }
}

shell::UpdaterResult<shell::Updater> build_updater(const shell::AppHandle& app) {
    const auto facility = app.updater();
    // Without a registered updater facility the failure is built here instead of by the updater,
    // as a Shell kind.
    if (!facility) {
        return util::unexpected(
            shell::UpdaterError{shell::UpdaterError::Kind::Shell, "the updater is not registered"});
    }
    return facility->build(app.config().updater, app.config().version);
}

// The current version comes from the caller, and the date is formatted only when the update
// carries one.
UpdateInfo info_of(const shell::Update& update, std::string current) {
    std::optional<std::string> date;
    if (update.date) date = shell::format_date(*update.date);
    return {update.version, std::move(current), update.notes, std::move(date)};
}

// The updater and its offer, or the failure's sentence.
struct Offer {
    shell::Updater updater;
    // Empty when the check found no newer version; the updater is kept beside it so download and
    // install run on the same instance that checked.
    std::optional<shell::Update> update;
};

// GCC 12 reports a false -Wmismatched-new-delete on this coroutine's frame at -O2.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
rt::Task<util::Expected<Offer, std::string>> find_offer(shell::AppHandle app) {
    auto updater = build_updater(app);
    // Both failures are turned into their sentence here, so callers of find_offer only ever see
    // strings.
    if (!updater) co_return util::unexpected(update_error_message(updater.error()));
    auto checking = updater->check();
    auto checked = co_await std::move(checking);
    if (!checked) co_return util::unexpected(update_error_message(checked.error()));
    co_return Offer{std::move(*updater), std::move(*checked)};
}
#pragma GCC diagnostic pop

}  // namespace

nlohmann::ordered_json update_info_json(const UpdateInfo& info) {
    return json::write_value(info);
}

// Only NoOffer logs at error level and Other at warn; Signature and Network return their sentence
// without a log line. For example, a Shell failure with the text "the updater is not registered"
// yields "Update failed: the updater is not registered".
std::string update_error_message(const shell::UpdaterError& error) {
    switch (group_of(error.kind)) {
        case Group::NoOffer:
            logging::error(kTarget, "update: manifest does not offer this platform",
                           logging::field("error", error.text));
            return std::string(kNoOffer);
        case Group::Signature:
            return std::string(kSignature);
        case Group::Network:
            return std::string(kNetwork);
        case Group::Other:
            break;
    }
    logging::warn(kTarget, "update: plugin error", logging::field("error", error.text));
    return "Update failed: " + error.text;
}

rt::Task<CheckOutcome> check_for_update(shell::AppHandle app) {
    // Read before awaiting the check so UpdateInfo reports the version that was running when the
    // check began.
    std::string current = app.config().version;
    auto finding = find_offer(app);
    auto offer = co_await std::move(finding);
    if (!offer) co_return util::unexpected(std::move(offer).error());
    // No offer is a success holding an empty optional, not an error.
    if (!offer->update) co_return CheckOutcome(std::nullopt);
    co_return CheckOutcome(info_of(*offer->update, std::move(current)));
}

rt::Task<void> startup_update_check(shell::AppHandle app, StartupCheckTimings timings) {
    // The delay (5000 ms by default) comes before the check; a failure afterwards is only logged
    // and never emitted.
    co_await rt::sleep_for(timings.delay);
    auto checking = check_for_update(app);
    const auto outcome = co_await std::move(checking);
    if (!outcome) {
        logging::warn(kTarget, "update: check failed", logging::field("error", outcome.error()));
    } else if (!*outcome) {
        logging::info(kTarget, "update: already current");
    } else {
        logging::info(kTarget, "update: available", logging::field("version", (*outcome)->version));
        app.emit("update:available", update_info_json(**outcome));
    }
}

rt::Task<commands::Answer> update_check(const commands::CommandContext& context) {
    auto checking = check_for_update(context.app);
    const auto outcome = co_await std::move(checking);
    // Errors become an error answer, no update a null answer, and an offer its JSON record.
    if (!outcome) co_return commands::answer_error(outcome.error());
    if (!*outcome) co_return commands::answer_null();
    co_return commands::answer_json(update_info_json(**outcome));
}

rt::Task<commands::Answer> update_install(const commands::CommandContext& context) {
    const shell::AppHandle app = context.app;
    // The offer is looked up again here rather than reusing an earlier check's result.
    auto finding = find_offer(app);
    auto offer = co_await std::move(finding);
    if (!offer) co_return commands::answer_error(std::move(offer).error());
    if (!offer->update) co_return commands::answer_error(std::string(kNoUpdate));
    const std::string version = offer->update->version;
    logging::info(kTarget, "update: downloading", logging::field("version", version));

    // Running total across chunks; the lambda holds it by reference, which the coroutine frame
    // keeps alive until the download is awaited. Chunks of 100 and 50 bytes with a total of 1000
    // emit downloaded 100 then 150, each with total 1000; without a total, "total" stays null.
    std::uint64_t downloaded = 0;
    auto on_chunk = [app, &downloaded](std::size_t length, std::optional<std::uint64_t> total) {
        downloaded += length;
        nlohmann::json payload{{"downloaded", downloaded}, {"total", nullptr}};
        if (total) payload["total"] = *total;
        app.emit("update:progress", payload);  // a failed send is ignored
    };
    auto on_finished = [] {
        logging::info(kTarget, "update: download finished, swapping the bundle");
    };
    auto downloading = offer->updater.download(*offer->update, on_chunk, on_finished);
    auto package = co_await std::move(downloading);
    if (!package) co_return commands::answer_error(update_error_message(package.error()));

    auto installing = offer->updater.install(std::move(*package));
    const auto installed = co_await std::move(installing);
    if (!installed) co_return commands::answer_error(update_error_message(installed.error()));

    logging::info(kTarget, "update: installed; restarting", logging::field("version", version));
    // A successful install answers nothing; the relaunch request is made just before.
    app.request_relaunch();
    co_return commands::no_answer();
}

}  // namespace update
