/*
 * Creates a self-signed RSA certificate and key for the local dashboard and stores them as PEM
 * files. make_pair builds the key, the certificate and both PEM texts entirely in memory. Each
 * OpenSSL object it allocates is held by a unique_ptr with its matching free function, so every
 * early return releases it. generate_local_ssl_certificate writes the certificate first and then
 * the key, each through a temporary file renamed over the target. It returns the pair only when
 * one was made but a write failed.
 */
#include "dashboard/certificate.h"

#include "core/app_files.h"
#include "core/file_io.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Wraps a free function as a stateless deleter, so each unique_ptr alias below carries no function
// pointer and calls the right OpenSSL free.
template <class T, void (*F)(T*)> struct Deleter {
    void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

std::string bio_text(BIO* bio) {
    // The text is copied out of the memory BIO, so it outlives the BIO; a length of zero or less
    // gives an empty string.
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

// Writes beside the target and renames over it, so a reader never sees half a file. The
// temporary file is made anew with its final mode before any byte is written (a key file
// owner-only), and never through a link planted under its name.
bool write_file_replacing(const fs::path& target, const std::string& bytes, bool owner_only) {
    std::random_device rd;
    // A number from random_device is appended to the file name, so successive attempts use
    // different temporary names beside the target.
    const fs::path tmp = target.parent_path() / (target.filename().string() + ".tmp" + std::to_string(rd()));
    if (!file_io::write_new_file(tmp, bytes, owner_only ? file_io::OWNER_ONLY_MODE : file_io::PUBLIC_FILE_MODE))
        return false;
    std::error_code ec;
    fs::rename(tmp, target, ec);
    // A failed rename removes the temporary file, so no copy of the bytes, a key included, stays
    // beside the target.
    if (ec) {
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

std::optional<CertificatePem> make_pair() {
    PkeyPtr key(EVP_RSA_gen(2048)); // public exponent 65537
    if (!key) return std::nullopt;

    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1) return std::nullopt; // 2 means version 3

    // 20 random bytes, big-endian, shifted right by one: positive and at most 159 bits.
    unsigned char serial_bytes[20];
    if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return std::nullopt;
    BnPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
    if (!serial || BN_rshift1(serial.get(), serial.get()) != 1) return std::nullopt;
    if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) return std::nullopt;

    X509_NAME* name = X509_get_subject_name(cert.get());
    // The same name is set as subject and issuer; with the signature by the certificate's own key,
    // this makes it self-signed.
    if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Honeypot Vantrel SOC"), -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1)
        return std::nullopt;

    // notBefore is now and notAfter is now plus 365 days, both measured from the same time_t.
    std::time_t now = std::time(nullptr);
    if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &now) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 365, 0, &now))
        return std::nullopt;
    if (X509_set_pubkey(cert.get(), key.get()) != 1) return std::nullopt;

    ExtPtr san(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1"));
    if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1) return std::nullopt;

    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return std::nullopt;

    BioPtr cert_bio(BIO_new(BIO_s_mem()));
    BioPtr key_bio(BIO_new(BIO_s_mem()));
    if (!cert_bio || !key_bio) return std::nullopt;
    if (PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) return std::nullopt;
    // The "traditional" form of an RSA key is PKCS #1 (BEGIN RSA PRIVATE KEY).
    if (PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::nullopt;
    // The result is built in place; its destructor clears the key text when the result is dropped.
    std::optional<CertificatePem> pem(std::in_place);
    pem->cert = bio_text(cert_bio.get());
    pem->key = bio_text(key_bio.get());
    return pem;
}

} // namespace

CertificatePem::~CertificatePem() { OPENSSL_cleanse(key.data(), key.size()); }

std::optional<CertificatePem> generate_local_ssl_certificate() {
    std::error_code ec;
    // Nothing is made only when both files exist. If either is missing, or the check reports an
    // error, a new pair overwrites both.
    if (fs::exists(CERT_FILE(), ec) && fs::exists(KEY_FILE(), ec)) return std::nullopt;
    std::optional<CertificatePem> pem = make_pair();
    if (!pem) return std::nullopt;
    // The && stops after a failed certificate write, so a key is written only after its
    // certificate. Success returns nullopt because the files now hold the pair.
    if (write_file_replacing(CERT_FILE(), pem->cert, false) && write_file_replacing(KEY_FILE(), pem->key, true))
        return std::nullopt;
    return pem;
}

} // namespace vantrel
