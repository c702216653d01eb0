/*
 * Checks a minisign signature in stages. The public-key text yields an 8-byte key id and a 32-byte
 * Ed25519 key. The signature file's four lines yield the algorithm, key id and 64-byte signature,
 * then the trusted comment and its global signature. lines_of splits both texts and decode_base64
 * decodes every binary line. ed25519_verify runs twice through OpenSSL: first over the data or its
 * BLAKE2b-512 digest, then over the signature bytes followed by the trusted comment. Each stage
 * returns at its first failure, so later checks never see bytes an earlier one rejected.
 */
#include "shell/minisign.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

namespace shell::minisign {
namespace {

// Both prefixes are matched at the start of a line; the trusted one includes its trailing space,
// so the comment text begins right after it.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;
constexpr std::size_t kAlgorithmSize = 2;

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Maps one character of the standard alphabet to its 6-bit value. Padding and any other character
// yield -1, so callers must handle '=' before calling.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The file's lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // A final line end adds no empty line: "a\n" gives one line, "\n\n" gives two empty ones, and
    // an empty text gives none.
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

struct PublicKey {
    std::string key_id;
    std::string key;
};

// Accepts either the whole key file, whose untrusted comment comes first, or the key line alone. A
// file holding only the comment line leaves "", which decodes to zero bytes and fails the 42-byte
// check.
util::Expected<PublicKey, std::string> read_public_key(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.empty()) return util::unexpected(std::string("the public key is empty"));
    const std::string_view line =
        lines[0].starts_with(kUntrusted) ? (lines.size() > 1 ? lines[1] : "") : lines[0];
    const auto decoded = decode_base64(line);
    // Only the "Ed" prefix is accepted for a key; the key id is kept so it can be matched against
    // the signature's.
    if (!decoded || decoded->size() != kAlgorithmSize + kKeyIdSize + kKeySize ||
        decoded->substr(0, kAlgorithmSize) != "Ed") {
        return util::unexpected(std::string("the public key is not a minisign Ed25519 key"));
    }
    return PublicKey{decoded->substr(kAlgorithmSize, kKeyIdSize),
                     decoded->substr(kAlgorithmSize + kKeyIdSize)};
}

// Every failure returns false rather than an error: a key OpenSSL rejects, a failed allocation or
// a mismatch. Ed25519 takes no separate digest, so the init passes no digest type and the whole
// message goes into one EVP_DigestVerify call.
bool ed25519_verify(const std::string& key, std::string_view message, std::string_view sig) {
    PkeyPtr pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(key.data()), key.size()),
        &EVP_PKEY_free);
    MdCtxPtr context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!pkey || !context) return false;
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                            sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

// The 64-byte digest as raw bytes; nothing when OpenSSL fails.
std::optional<std::string> blake2b512(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) !=
        1) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    // The length must be a multiple of four; an empty text passes and decodes to an empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::array<int, 4> values{};
        int padding = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // '=' counts as padding only in the last group's third or fourth place; anywhere else
            // it reaches base64_value and fails.
            if (c == '=' && last && j >= 2) {
                ++padding;
                values[j] = 0;
                continue;
            }
            // A character after '=' refuses the text: "QQ=A" fails, while "QQ==" gives the single
            // byte 0x41.
            if (padding > 0) return std::nullopt;  // data after padding
            values[j] = base64_value(c);
            if (values[j] < 0) return std::nullopt;
        }
        // Four 6-bit values form 24 bits. Two padding characters keep only the top byte and one
        // keeps the top two.
        const unsigned triple =
            (static_cast<unsigned>(values[0]) << 18) | (static_cast<unsigned>(values[1]) << 12) |
            (static_cast<unsigned>(values[2]) << 6) | static_cast<unsigned>(values[3]);
        out.push_back(static_cast<char>((triple >> 16) & 0xff));
        if (padding < 2) out.push_back(static_cast<char>((triple >> 8) & 0xff));
        if (padding < 1) out.push_back(static_cast<char>(triple & 0xff));
    }
    return out;
}

util::Expected<void, std::string> verify(std::string_view public_key, std::string_view signature,
                                         std::string_view data) {
    auto key = read_public_key(public_key);
    if (!key) return util::unexpected(std::move(key).error());

    const auto lines = lines_of(signature);
    // Needs four lines in order: untrusted comment, signature line, trusted comment and global
    // signature; any lines after the fourth are ignored.
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return util::unexpected(std::string("the signature file is incomplete"));
    }
    const auto sig = decode_base64(lines[1]);
    if (!sig || sig->size() != kAlgorithmSize + kKeyIdSize + kSignatureSize) {
        return util::unexpected(std::string("the signature line is not valid"));
    }
    const std::string algorithm = sig->substr(0, kAlgorithmSize);
    if (algorithm != "ED" && algorithm != "Ed") {
        return util::unexpected("unsupported signature algorithm `" + algorithm + "`");
    }
    // The key id inside the signature must equal the public key's, so a signature made with
    // another key is reported as that rather than as a mismatch.
    if (sig->substr(kAlgorithmSize, kKeyIdSize) != key->key_id) {
        return util::unexpected(
            std::string("the signature was made with a different key than the public key"));
    }
    const std::string_view signature_bytes =
        std::string_view(*sig).substr(kAlgorithmSize + kKeyIdSize);

    std::optional<std::string> digest;
    // digest stays empty for "Ed", which makes the check below use the raw data instead.
    if (algorithm == "ED") {
        digest = blake2b512(data);
        if (!digest) return util::unexpected(std::string("the package could not be hashed"));
    }
    if (!ed25519_verify(key->key, digest ? std::string_view(*digest) : data, signature_bytes)) {
        return util::unexpected(std::string("the signature does not match the package"));
    }

    // The trusted text is what follows the prefix on the third line, without its line end.
    const std::string_view trusted = lines[2].substr(kTrusted.size());
    const auto global = decode_base64(lines[3]);
    if (!global || global->size() != kSignatureSize) {
        return util::unexpected(std::string("the global signature is not valid"));
    }
    // The global signature covers the 64 signature bytes followed by the trusted comment, so a
    // changed comment fails here even though the data check passed.
    std::string signed_comment(signature_bytes);
    signed_comment.append(trusted);
    if (!ed25519_verify(key->key, signed_comment, *global)) {
        return util::unexpected(std::string("the trusted comment's signature does not match"));
    }
    return {};
}

}  // namespace shell::minisign
