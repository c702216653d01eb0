// The credential store: one secret per (service, account) pair in the desktop's Secret Service.
// Every operation blocks on D-Bus; callers run them on the runtime's blocking pool.
#pragma once

#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace platform::keychain {

struct StoreError {
    enum class Kind {
        NoEntry,      // no item matches the entry
        BadEncoding,  // the stored secret is not valid UTF-8
        Invalid,      // the entry's attributes cannot name an item
        Platform,     // the Secret Service failed or could not be reached
    };
    Kind kind;
    std::string description;  // one line, in the store's own words; never holds the secret

    bool no_entry() const { return kind == Kind::NoEntry; }
};

// The handle of one item: attributes only, no connection. Cheap to make and to copy.
class Entry {
  public:
    // Fails with `Invalid` when the service or the account is empty.
    [[nodiscard]] static util::Expected<Entry, StoreError> make(std::string service,
                                                                std::string account);

    const std::string& service() const { return service_; }
    const std::string& account() const { return account_; }

    // The stored secret as UTF-8 text; `NoEntry` when there is no item.
    [[nodiscard]] util::Expected<std::string, StoreError> get_password() const;
    // Creates the item in the default collection, or replaces the secret of the existing one.
    // The bytes are stored as given.
    [[nodiscard]] util::Expected<void, StoreError> set_password(std::string_view secret) const;
    // Removes the item; `NoEntry` when there is none.
    [[nodiscard]] util::Expected<void, StoreError> delete_credential() const;

  private:
    Entry(std::string service, std::string account)
        : service_(std::move(service)), account_(std::move(account)) {}

    std::string service_;
    std::string account_;
};

}  // namespace platform::keychain
