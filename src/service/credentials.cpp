/*
 * Reads, saves and deletes the device token in the platform credential store. Each operation has a
 * blocking body that runs on rt::spawn_blocking and an awaiting wrapper that catches whatever
 * ended the job. A read turns that into no token, and a save or delete turns it into an error
 * text. Every operation opens a fresh entry handle through device_token_entry.
 */
#include "service/credentials.hpp"

#include <exception>

#include "logging.hpp"

namespace service {
namespace {

constexpr std::string_view kCredentialsTarget = "nevlo_rivivud_lib::service::credentials";

using platform::keychain::StoreError;
using TextResult = util::Expected<void, std::string>;

// An empty stored secret counts as no token, the same as a missing item. Only failures other than
// a missing entry are logged, and the warning carries just the store's error description.
std::optional<std::string> read_token_blocking() {
    auto entry = device_token_entry();
    if (!entry) return std::nullopt;
    auto secret = entry->get_password();
    if (secret) {
        if (secret->empty()) return std::nullopt;
        return std::move(*secret);
    }
    if (!secret.error().no_entry()) {
        logging::warn(kCredentialsTarget, "keychain: could not read the device token",
                      logging::field("error", secret.error().description));
    }
    return std::nullopt;
}

// Both failing steps, opening the entry and writing the secret, give the user the same prefix
// followed by the store's description.
TextResult save_token_blocking(const std::string& token) {
    auto fail = [](const StoreError& error) {
        return util::unexpected("could not save the sign-in to the Keychain: " + error.description);
    };
    auto entry = device_token_entry();
    if (!entry) return fail(entry.error());
    if (auto saved = entry->set_password(token); !saved) return fail(saved.error());
    return {};
}

// A delete that finds no entry succeeds, so clearing twice does no harm. An entry that cannot be
// opened is reported with its own wording.
TextResult clear_token_blocking() {
    auto entry = device_token_entry();
    if (!entry) {
        return util::unexpected("keychain unavailable: " + entry.error().description);
    }
    auto deleted = entry->delete_credential();
    if (deleted || deleted.error().no_entry()) return {};
    return util::unexpected("could not clear the Keychain entry: " + deleted.error().description);
}

// Turns a captured exception back into text: what() for a std::exception, a fixed phrase for
// anything else.
std::string describe(std::exception_ptr failure) {
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "the background job ended abnormally";
    }
}

}  // namespace

util::Expected<platform::keychain::Entry, StoreError> device_token_entry() {
    return platform::keychain::Entry::make(std::string(kKeychainService),
                                           std::string(kKeychainAccount));
}

// Each awaiting body below catches a job that did not complete (it threw, or the wait was
// cancelled): reading counts that as no token, the others report the runtime's description.

rt::Task<std::optional<std::string>> keychain_read_token() {
    try {
        co_return co_await rt::spawn_blocking(&read_token_blocking);
    } catch (...) {
        co_return std::nullopt;
    }
}

rt::Task<TextResult> keychain_save_token(std::string token) {
    // The token moves into the closure, so the job owns its copy while the blocking pool runs it.
    auto job = [token = std::move(token)] { return save_token_blocking(token); };
    auto pending = rt::spawn_blocking(std::move(job));  // the closure stays out of co_await
    // The caught exception is kept and described after the handler, and the wrapper then answers
    // it as an error text.
    std::exception_ptr failure;
    try {
        co_return co_await std::move(pending);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return util::unexpected(describe(failure));
}

rt::Task<TextResult> clear_token() {
    std::exception_ptr failure;
    try {
        co_return co_await rt::spawn_blocking(&clear_token_blocking);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return util::unexpected(describe(failure));
}

}  // namespace service
