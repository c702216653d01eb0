/*
 * Stores, fetches and removes secrets through libsecret's synchronous password calls, with one
 * item per entry matched by a fixed schema. Each call builds an attribute table from the entry and
 * hands ownership of the returned GError and SecretValue to unique_ptrs with GLib deleters, so
 * they are freed on every return. A reported GError becomes a Platform error with its message
 * flattened to one line. A lookup or removal that finds nothing becomes NoEntry.
 */
#include "platform/keychain.hpp"

#include <libsecret/secret.h>

#include <memory>

#include "text/utf8.hpp"

namespace platform::keychain {
namespace {

// These deleters let the unique_ptr aliases below release GLib objects with the matching free or
// unref call.
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Items of this schema carry exactly the two attributes; lookups match the schema name too, so
// items written by other programs under the same attributes are never touched.
const SecretSchema& schema() {
    // Built once on first use; `s{}` zeroes every attribute slot after the two, and the zeroed
    // slot ends libsecret's attribute list.
    static const SecretSchema instance = [] {
        SecretSchema s{};
        s.name = "vod.ivazodevaviz.ivi.Credential";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return instance;
}

// The table borrows the entry's strings; it must not outlive the entry.
AttributesPtr attributes_of(const Entry& entry) {
    // The table has no destroy functions for keys or values, so it never frees the borrowed
    // strings.
    AttributesPtr table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"),
                        const_cast<char*>(entry.service().c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"),
                        const_cast<char*>(entry.account().c_str()));
    return table;
}

// GLib messages may span lines (a failed bus auto-launch quotes the helper's output).
std::string one_line(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            // A space is owed only after text has begun, and runs of line breaks collapse into
            // one: "a\n\nb\n" becomes "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

StoreError platform_error(const ErrorPtr& error) {
    // The error can be null here when storing returned false without one, so a fixed message
    // stands in.
    return {StoreError::Kind::Platform,
            one_line(error && error->message ? error->message : "unknown Secret Service failure")};
}

StoreError no_entry() {
    return {StoreError::Kind::NoEntry, "no matching entry found in secure storage"};
}

}  // namespace

util::Expected<Entry, StoreError> Entry::make(std::string service, std::string account) {
    if (service.empty() || account.empty()) {
        return util::unexpected(
            StoreError{StoreError::Kind::Invalid, service.empty() ? "the service name is empty"
                                                                  : "the account name is empty"});
    }
    return Entry(std::move(service), std::move(account));
}

util::Expected<std::string, StoreError> Entry::get_password() const {
    auto attributes = attributes_of(*this);
    GError* raw_error = nullptr;
    ValuePtr value(
        secret_password_lookupv_binary_sync(&schema(), attributes.get(), nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (error) return util::unexpected(platform_error(error));
    if (!value) return util::unexpected(no_entry());
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    // Built from the reported length, so the secret is not cut short at a zero byte; such bytes
    // then face the UTF-8 check.
    std::string secret(data, length);
    if (!text::is_valid_utf8(secret)) {
        return util::unexpected(
            StoreError{StoreError::Kind::BadEncoding, "the stored secret is not valid UTF-8 text"});
    }
    return secret;
}

util::Expected<void, StoreError> Entry::set_password(std::string_view secret) const {
    auto attributes = attributes_of(*this);
    // An empty view's data pointer may be null, so a literal empty string is passed instead.
    ValuePtr value(secret_value_new(secret.empty() ? "" : secret.data(),
                                    static_cast<gssize>(secret.size()), "text/plain"));
    // For account "me" and service "api" the item's label is "me (api)".
    const std::string label = account_ + " (" + service_ + ")";
    GError* raw_error = nullptr;
    const bool stored = secret_password_storev_binary_sync(
                            &schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                            value.get(), nullptr, &raw_error) != FALSE;
    ErrorPtr error(raw_error);
    if (!stored || error) return util::unexpected(platform_error(error));
    return {};
}

util::Expected<void, StoreError> Entry::delete_credential() const {
    auto attributes = attributes_of(*this);
    GError* raw_error = nullptr;
    const bool removed =
        secret_password_clearv_sync(&schema(), attributes.get(), nullptr, &raw_error) != FALSE;
    ErrorPtr error(raw_error);
    if (error) return util::unexpected(platform_error(error));
    if (!removed) return util::unexpected(no_entry());
    return {};
}

}  // namespace platform::keychain
