// The device token's one home on disk: an item in the credential store. The token is never
// logged and never written anywhere else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/keychain.hpp"
#include "rt/runtime.hpp"
#include "util/expected.hpp"

namespace service {

// The application identifier, which names the item's service.
inline constexpr std::string_view kKeychainService = "vod.ivazodevaviz.ivi";
inline constexpr std::string_view kKeychainAccount = "device-token";

// A fresh handle of the device-token item.
[[nodiscard]] util::Expected<platform::keychain::Entry, platform::keychain::StoreError>
device_token_entry();

// The stored token, or nothing: no item, an empty secret, or any failure (a failure of the store
// is logged as a warning). Runs on the blocking pool.
rt::Task<std::optional<std::string>> keychain_read_token();

// Creates or replaces the item. The error is a text for the user. Runs on the blocking pool.
rt::Task<util::Expected<void, std::string>> keychain_save_token(std::string token);

// Deletes the item; a missing item counts as deleted. Runs on the blocking pool.
rt::Task<util::Expected<void, std::string>> clear_token();

}  // namespace service
