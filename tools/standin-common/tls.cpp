// A throw-away CA and a server certificate for 127.0.0.1 / localhost, made at start, and the
// random bytes behind them.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "standin.hpp"

namespace standin {
namespace {

// A unique_ptr deleter that calls the OpenSSL free function given as its template argument. Each
// key, certificate, BIO and extension below is then released on every path out, including when a
// later check throws.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Seven days, 7 * 24 * 3600 = 604800 seconds, counted from generation: how long both certificates
// stay valid.
constexpr long kValiditySeconds = 7L * 24 * 3600;

// Turns a failed OpenSSL step into a std::runtime_error that names the step, so generation stops
// at the first failure.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate generation failed: ") + what);
}

// A fresh P-256 key pair for each call; the CA and the server each get their own.
PkeyPtr make_key() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

// Builds one v3 extension from its OpenSSL config text, with the issuer and subject set in the
// context so "hash" and "keyid" can be worked out from their keys. The extension is appended at
// the end (-1), and X509_add_ext stores its own copy, so the local one is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

// With a null issuer, makes a self-signed CA: the issuer name is its own subject and `issuer_key`
// must be its own key. Otherwise it makes a leaf signed by `issuer` with `issuer_key`.
X509Ptr make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The value 2 means X.509 v3, which the extensions below require.
    X509_set_version(cert.get(), 2);
    // A random serial: several stand-ins in one run must not present colliding certificates.
    auto serial = random_hex(8);
    BIGNUM* bn = nullptr;
    // BN_hex2bn allocates `bn`; 16 hex digits from 8 random bytes give a serial of up to 64 bits.
    check(BN_hex2bn(&bn, serial.c_str()) != 0, "BN_hex2bn");
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // notBefore is one hour in the past, so a verifier whose clock runs a little behind still
    // accepts the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (issuer == nullptr) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        // "keyid" copies the issuer's subject key identifier, which the CA got from "hash" above,
        // so the CA must be made before the leaf.
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    }
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

// Writes one PEM object into a memory BIO through `write`, which must answer 1. The bytes are
// copied out before the BIO is freed, because `data` points into the BIO's own buffer.
template <class Write>
std::string to_pem(Write write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr && write(bio.get()) == 1, "PEM write");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// The order is fixed: CA key, then the self-signed CA, then the server key and its certificate
// signed with the CA key. The private key is written without a cipher, so it is plain PEM.
TlsMaterial generate_tls_material() {
    auto ca_key = make_key();
    auto ca = make_cert(ca_key.get(), "Vantrel local test CA", nullptr, ca_key.get());
    auto key = make_key();
    auto cert = make_cert(key.get(), "127.0.0.1", ca.get(), ca_key.get());
    TlsMaterial out;
    out.ca_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
    out.cert_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
    out.key_pem = to_pem([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return out;
}

// Fills `n` bytes from OpenSSL's random generator and throws instead of returning bytes when it
// fails.
std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        throw std::runtime_error("RAND_bytes failed");
    }
    return out;
}

std::string random_hex(std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : random_bytes(n)) {
        // High nibble first, so a byte 0x3c becomes "3c".
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

}  // namespace standin
