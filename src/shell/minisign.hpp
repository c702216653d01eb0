// Verification of minisign signatures: a pure function over the public-key file, the signature
// file and the signed bytes. Both algorithms are accepted: "ED" (the signed bytes' BLAKE2b-512
// digest is signed) and the legacy "Ed" (the bytes themselves are signed).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace shell::minisign {

// Standard base64 with its padding; nothing when `text` is not exactly that.
std::optional<std::string> decode_base64(std::string_view text);

// Checks `signature` (the text of a `.minisig` file) over `data` against `public_key` (the text
// of a minisign public-key file, or its key line alone): key ids, the signature over the data and
// the global signature over signature ‖ trusted comment. The failure's text says which check
// failed.
[[nodiscard]] util::Expected<void, std::string> verify(std::string_view public_key,
                                                       std::string_view signature,
                                                       std::string_view data);

}  // namespace shell::minisign
