// Signatures made by the `minisign` program, checked by our verifier; `minisign -V` agrees with
// each verdict that a `.minisig` file can express.
#include "shell/minisign.hpp"

#include <gtest/gtest.h>

#include "../test_support.hpp"
#include "update_support.hpp"

namespace {

using namespace testing_support;

// Paths of one key pair written by minisign.
struct Keys {
    std::filesystem::path public_file, secret_file;
};

// Each test gets a temporary directory holding a small package and a second key pair made by
// minisign, for the foreign-key cases.
class MinisignVerify : public ::testing::Test {
  protected:
    void SetUp() override {
        package_ = dir_.path() / "package.tar.gz";
        write_bytes(package_, "the package's bytes\n");
        other_ = {dir_.path() / "other.pub", dir_.path() / "other.key"};
        // -G generates the pair and -W leaves the secret key without a password, so no prompt
        // blocks the test. A non-zero exit stops setup.
        ASSERT_EQ(run_minisign("-G -W -p '" + other_.public_file.string() + "' -s '" +
                               other_.secret_file.string() + "'"),
                  0);
    }

    // Our verdict and minisign's on the same files.
    void expect_verdict(std::string_view public_key, const std::string& signature,
                        const std::string& data, bool valid, bool ask_minisign = true) {
        // Our verdict is always checked; minisign is asked through files in the same directory
        // unless ask_minisign is false.
        EXPECT_EQ(shell::minisign::verify(public_key, signature, data).has_value(), valid);
        if (!ask_minisign) return;
        const auto sig_file = dir_.path() / "check.minisig";
        const auto data_file = dir_.path() / "check.data";
        const auto key_file = dir_.path() / "check.pub";
        write_bytes(sig_file, signature);
        write_bytes(data_file, data);
        write_bytes(key_file, public_key);
        // -V verifies quietly; exit status 0 is read as minisign's "valid".
        const int status = run_minisign("-V -q -p '" + key_file.string() + "' -m '" +
                                        data_file.string() + "' -x '" + sig_file.string() + "'");
        EXPECT_EQ(status == 0, valid) << "minisign disagrees";
    }

    TempDir dir_;
    std::filesystem::path package_;
    Keys other_;
};

// Lines are split on newlines, and a final newline makes no empty last line. The result always
// ends with a newline, so "a\nb\n" with index 1 replaced by "c" gives "a\nc\n". An index past the
// end throws from at().
std::string replace_line(const std::string& text, std::size_t index, const std::string& line) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    lines.at(index) = line;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Signature text is addressed by line: 0 the untrusted comment, 1 the signature, 2 the trusted
// comment, 3 the global signature.
std::string line_of(const std::string& text, std::size_t index) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

TEST_F(MinisignVerify, VerdictsAgreeWithMinisign) {
    const std::string key(kTestUpdatePublicKey);
    const std::string data = read_bytes(package_);
    const std::string prehashed = sign_file(package_);
    const std::string legacy = sign_file(package_, true);
    const std::string foreign = sign_file(package_, false, other_.secret_file);
    const std::string other_key = read_bytes(other_.public_file);

    // The signature line with one byte of its key id or algorithm changed.
    // Flips one bit, so the byte differs whatever the key made at configure holds there.
    auto with_sig_byte_flipped = [&](std::size_t at) {
        // Byte 1 is the one the cases call the algorithm and byte 2 the key id. The line is
        // re-encoded so only that byte differs.
        auto raw = *shell::minisign::decode_base64(line_of(prehashed, 1));
        raw[at] = static_cast<char>(raw[at] ^ 0x01);
        return replace_line(prehashed, 1, base64(raw));
    };
    auto flipped = data;
    // A single flipped bit in the package must fail verification.
    flipped[3] ^= 0x01;

    struct Case {
        const char* label;
        std::string key, signature, data;
        bool valid;
    };
    // Only the untrusted comment may change without breaking the signature; the trusted comment is
    // covered by the global signature.
    const Case cases[] = {
        {"prehashed", key, prehashed, data, true},
        {"legacy", key, legacy, data, true},
        {"untrusted comment edited", key,
         replace_line(prehashed, 0, "untrusted comment: something else"), data, true},
        {"trusted comment edited", key,
         replace_line(prehashed, 2, "trusted comment: a different comment"), data, false},
        {"package byte changed", key, prehashed, flipped, false},
        {"package truncated", key, prehashed, data.substr(0, data.size() - 1), false},
        {"signed with another key", key, foreign, data, false},
        {"verified against another key", other_key, prehashed, data, false},
        {"key id changed", key, with_sig_byte_flipped(2), data, false},
        {"algorithm changed", key, with_sig_byte_flipped(1), data, false},
        {"global signature missing", key,
         prehashed.substr(0, prehashed.rfind('\n', prehashed.size() - 2) + 1), data, false},
        {"signature line not base64", key, replace_line(prehashed, 1, "RW!!notbase64"), data,
         false},
        {"public key not a key", "untrusted comment: x\nUldRbm90IGEga2V5\n", prehashed, data,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        expect_verdict(c.key, c.signature, c.data, c.valid);
    }
}

// The bare base64 line of a public key, without its comment line, is accepted as a key.
TEST_F(MinisignVerify, KeyLineAloneIsAKey) {
    const std::string key(kTestUpdatePublicKey);
    const auto signature = sign_file(package_);
    EXPECT_TRUE(shell::minisign::verify(line_of(key, 1), signature, read_bytes(package_)));
}

// Strict decoding: empty input decodes to empty. Length must be a multiple of four, padding may
// only end the text and never exceed two characters, and spaces are refused.
TEST(MinisignBase64, StrictDecoding) {
    struct Case {
        const char* text;
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {"", std::string()},          {"YQ==", std::string("a")}, {"YWI=", std::string("ab")},
        {"YWJj", std::string("abc")}, {"YQ=", std::nullopt},      {"Y===", std::nullopt},
        {"YQ==YQ==", std::nullopt},   {"YW=j", std::nullopt},     {"YW J", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shell::minisign::decode_base64(c.text), c.decoded);
    }
}

}  // namespace
