// The certificate pair, read back with OpenSSL.
#include "dashboard/certificate.h"

#include "core/app_files.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <filesystem>
#include <memory>

namespace vantrel {
namespace {

using test::read_file;
using test::write_file;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr load_cert(const std::filesystem::path& p) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(p.string().c_str(), "rb"), std::fclose);
    if (!f) return nullptr;
    return X509Ptr(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
}

// Mode 0600. Windows has no such bits (only a read-only flag): there the application
// folder's access list guards the key, and this holds trivially.
bool owner_only(const std::filesystem::path& p) {
#ifdef _WIN32
    (void)p;
    return true;
#else
    return (std::filesystem::status(p).permissions() & std::filesystem::perms::all) ==
           (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

TEST(Certificate, FieldsAsMade) {
    test::TempAppDir app;
    const std::time_t before = std::time(nullptr);
    generate_local_ssl_certificate();
    const std::time_t after = std::time(nullptr);

    const std::string cert_pem = read_file(CERT_FILE());
    const std::string key_pem = read_file(KEY_FILE());
    EXPECT_TRUE(cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_TRUE(key_pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")); // PKCS #1, not encrypted
    EXPECT_EQ(key_pem.find("ENCRYPTED"), std::string::npos);
    EXPECT_EQ(cert_pem.find('\r'), std::string::npos);
    EXPECT_EQ(key_pem.find('\r'), std::string::npos);

    const X509Ptr cert = load_cert(CERT_FILE());
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_get_version(cert.get()), 2); // version 3

    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    ASSERT_TRUE(serial);
    EXPECT_FALSE(BN_is_negative(serial));
    EXPECT_LE(BN_num_bits(serial), 159);
    EXPECT_GT(BN_num_bits(serial), 100); // random, not a small counter
    BN_free(serial);

    const X509_NAME* subject = X509_get_subject_name(cert.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(subject), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "Honeypot Vantrel SOC");
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);

    // Valid from the moment it was made to 365 days later, to the second.
    EXPECT_GE(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), before), 0);
    EXPECT_LE(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), after), 0);
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
    EXPECT_EQ(days, 365);
    EXPECT_EQ(seconds, 0);

    // Exactly one extension: the subject alternative name IP 127.0.0.1, not critical.
    ASSERT_EQ(X509_get_ext_count(cert.get()), 1);
    X509_EXTENSION* ext = X509_get_ext(cert.get(), 0);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_subject_alt_name);
    EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
    ASSERT_TRUE(names);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
    ASSERT_EQ(name->type, GEN_IPADD);
    const std::string ip(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.iPAddress)),
                         static_cast<std::size_t>(ASN1_STRING_length(name->d.iPAddress)));
    EXPECT_EQ(ip, std::string("\x7f\x00\x00\x01", 4));
    GENERAL_NAMES_free(names);

    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    ASSERT_TRUE(pub);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pub, "e", &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    EXPECT_EQ(X509_verify(cert.get(), pub), 1); // signed by its own key

    // The key belongs to the certificate and only its owner may read it.
    std::unique_ptr<FILE, int (*)(FILE*)> kf(std::fopen(KEY_FILE().string().c_str(), "rb"), std::fclose);
    EVP_PKEY* key = PEM_read_PrivateKey(kf.get(), nullptr, nullptr, nullptr);
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(cert.get(), key), 1);
    EVP_PKEY_free(key);
    EXPECT_TRUE(owner_only(KEY_FILE()));

    // No stray temporary files are left beside them.
    int files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(app.path())) ++files;
    EXPECT_EQ(files, 2);
}

TEST(Certificate, ALoneFileIsReplacedByANewPair) {
    struct Row {
        const char* name;
        bool cert_present;
        bool key_present;
    };
    const Row rows[] = {{"lone cert.pem", true, false}, {"lone key.pem", false, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempAppDir app;
        if (row.cert_present) write_file(CERT_FILE(), "old certificate\n");
        if (row.key_present) {
            write_file(KEY_FILE(), "old key\n");
            std::filesystem::permissions(KEY_FILE(), std::filesystem::perms::all); // as the operator left it
        }
        generate_local_ssl_certificate();
        const X509Ptr cert = load_cert(CERT_FILE());
        ASSERT_TRUE(cert);
        EXPECT_TRUE(read_file(KEY_FILE()).starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
        EXPECT_TRUE(owner_only(KEY_FILE()));
    }
}

TEST(Certificate, AnExistingPairIsNeverTouched) {
    test::TempAppDir app;
    write_file(CERT_FILE(), "the operator's certificate\n");
    write_file(KEY_FILE(), "the operator's key\n");
    generate_local_ssl_certificate();
    EXPECT_EQ(read_file(CERT_FILE()), "the operator's certificate\n");
    EXPECT_EQ(read_file(KEY_FILE()), "the operator's key\n");
}

} // namespace
} // namespace vantrel
