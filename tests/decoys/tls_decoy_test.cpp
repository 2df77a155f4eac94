/*
 * Drives the HTTPS decoy conversation with a TLS client on memory BIOs, so handshake bytes pass
 * through Conversation::feed and its replies go straight back into the client, with no sockets.
 * The tests check what lands in the record: SNI, the JA3 string and its MD5, and a login taken
 * from an Authorization header inside the tunnel. They also check the certificate file kept on
 * disk, the versions and certificate shape each persona allows, and the records left by a client
 * that stops mid-hello or speaks plain HTTP. Each test runs in a temporary app directory held by
 * the fixture.
 */
#include "decoys/protocols/common.h"
#include "decoys/protocols/protocols.h"
#include "decoys/protocols/tls.h"

#include "core/app_files.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>

namespace vantrel::decoys {
namespace {

namespace fs = std::filesystem;

// Reads until BIO_read returns zero or less, which for a memory BIO means everything written so
// far has been taken.
std::string drain(BIO* bio) {
    std::string out;
    char chunk[4096];
    int n;
    while ((n = BIO_read(bio, chunk, sizeof chunk)) > 0)
        out.append(chunk, static_cast<std::size_t>(n));
    return out;
}

// An OpenSSL client on memory BIOs, talking to a decoy conversation without sockets.
struct MemoryClient {
    // `in` carries the server's bytes to the client; `out` collects what the client sends.
    explicit MemoryClient(const char* server_name) {
        ctx = SSL_CTX_new(TLS_client_method());
        ssl = SSL_new(ctx);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        // The SSL object takes ownership of both BIOs, so SSL_free in the destructor frees them as
        // well.
        SSL_set_bio(ssl, in, out);
        SSL_set_connect_state(ssl);
        // With no name, the ClientHello carries no SNI extension.
        if (server_name)
            SSL_set_tlsext_host_name(ssl, server_name);
    }
    ~MemoryClient() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    // Runs the handshake against `server`; true when it completes.
    bool handshake(Conversation& server) {
        // Ten rounds bound the exchange, so a handshake that stalls returns false instead of
        // looping forever.
        for (int round = 0; round < 10; ++round) {
            const int r = SSL_do_handshake(ssl);
            const std::string to_server = drain(out);
            if (!to_server.empty())
                deliver(server.feed(to_server));
            // Checked only after delivering, so the client's last flight still reaches the server,
            // which needs it to finish its side.
            if (r == 1)
                return true;
        }
        return false;
    }
    void deliver(const std::string& bytes) {
        if (!bytes.empty())
            BIO_write(in, bytes.data(), static_cast<int>(bytes.size()));
    }
    // Writes the request, hands the resulting records to the server, pushes its answer into the
    // client, then reads plaintext until SSL_read finds nothing more in the buffer.
    std::string request(Conversation& server, const std::string& text) {
        SSL_write(ssl, text.data(), static_cast<int>(text.size()));
        deliver(server.feed(drain(out)));
        std::string reply;
        char buffer[4096];
        int n;
        while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
            reply.append(buffer, static_cast<std::size_t>(n));
        return reply;
    }
    SSL_CTX* ctx;
    SSL* ssl;
    BIO* in;
    BIO* out;
};

std::string md5_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

class TlsDecoy : public ::testing::Test {
protected:
    vantrel::test::TempAppDir app_dir;
};

TEST_F(TlsDecoy, HandshakeThenWebLoginInside) {
    auto server = make_https_conversation();
    ASSERT_TRUE(server);
    // The server sends nothing before the client speaks.
    EXPECT_EQ(server->start(), "");
    MemoryClient client("intranet.example");
    ASSERT_TRUE(client.handshake(*server));
    const std::string reply = client.request(
        *server, "GET /manager/html HTTP/1.1\r\nHost: intranet.example\r\nUser-Agent: probe/1\r\nAuthorization: Basic " +
                     base64_encode("admin:tls pass") + "\r\n\r\n");
    // rfind at position 0 is a starts-with check; the login is refused, yet its credentials are
    // still recorded.
    EXPECT_EQ(reply.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << reply;
    const auto& record = server->record;
    EXPECT_EQ(record.protocol, "https");
    EXPECT_EQ(record.client, "probe/1");
    EXPECT_EQ(record.logins, nlohmann::ordered_json::array({{{"user", "admin"}, {"password", "tls pass"}}}));
    EXPECT_EQ(record.extra["sni"], "intranet.example");
    const std::string ja3 = record.extra["ja3"];
    // A JA3 string begins with the ClientHello's version field in decimal; 771 is 0x0303.
    EXPECT_EQ(ja3.rfind("771,", 0), 0u) << ja3;
    EXPECT_EQ(record.extra["ja3_md5"], md5_hex(ja3));
    EXPECT_EQ(record.extra["request"]["target"], "/manager/html");
    // The login inside comes first, then the TLS summary and the requests.
    EXPECT_EQ(record.transcript.text().rfind("login admin / tls pass | TLS TLSv1.3 ", 0), 0u)
        << record.transcript.text();
}

// The certificate is made once, kept owner-only beside the executable, and names this
// machine rather than the product.
TEST_F(TlsDecoy, CertificateMadeOnceWithTheHostName) {
    const fs::path file = app_dir.path() / "decoy_tls.pem";
    const std::string pem = load_or_make_decoy_certificate(file);
    ASSERT_FALSE(pem.empty());
    EXPECT_EQ(vantrel::test::read_file(file), pem);
    // The file must grant nothing to group or others.
    EXPECT_EQ((fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all)), fs::perms::none);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    ASSERT_TRUE(cert);
    char name[256] = {};
    // Copies the subject's common name into `name`, truncated to fit and NUL-terminated.
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    EXPECT_EQ(std::string(name), decoy_host_name());
    EXPECT_EQ(std::string(name).find("antrel"), std::string::npos);
    X509_free(cert);
    BIO_free(bio);
    // Kept: the second start shows the same certificate.
    EXPECT_EQ(load_or_make_decoy_certificate(file), pem);
    // A damaged file is replaced by a fresh pair.
    vantrel::test::write_file(file, "-----BEGIN garbage");
    const std::string fresh = load_or_make_decoy_certificate(file);
    EXPECT_NE(fresh, pem);
    EXPECT_EQ(vantrel::test::read_file(file), fresh);
}

// Each persona's web server takes the TLS versions it takes by default and shows a
// certificate of the shape its system makes.
TEST_F(TlsDecoy, PersonaChoosesVersionsAndCertificate) {
    const std::pair<int, const char*> versions[] = {
        {TLS1_VERSION, "1.0"}, {TLS1_1_VERSION, "1.1"}, {TLS1_2_VERSION, "1.2"}, {TLS1_3_VERSION, "1.3"}};
    for (const Persona* persona : all_personas()) {
        SCOPED_TRACE(std::string(persona->name));
        X509* cert = nullptr;
        for (const auto& [version, name] : versions) {
            SCOPED_TRACE(name);
            auto server = make_https_conversation(*persona);
            ASSERT_TRUE(server);
            MemoryClient client(nullptr);
            // Pinning minimum and maximum to one version tries each version on its own.
            SSL_set_min_proto_version(client.ssl, version);
            SSL_set_max_proto_version(client.ssl, version);
            // Security level 0 lets the client offer old versions and weak ciphers, so only the
            // persona's range decides the outcome.
            SSL_set_cipher_list(client.ssl, "ALL:@SECLEVEL=0");
            // Expected success is exactly the persona's inclusive range of versions.
            const bool within = version >= persona->tls.min_version && version <= persona->tls.max_version;
            EXPECT_EQ(client.handshake(*server), within);
            // SSL_get1_peer_certificate returns a new reference, freed after the checks; the first
            // successful version supplies it.
            if (within && cert == nullptr)
                cert = SSL_get1_peer_certificate(client.ssl);
        }
        // Each persona must accept at least one of the four versions.
        ASSERT_TRUE(cert);
        int days = 0, seconds = 0;
        // ASN1_TIME_diff returns 1 on success and gives the span from notBefore to notAfter in
        // whole days plus leftover seconds.
        ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
        const bool snakeoil = persona->tls.certificate == CertificateShape::snakeoil;
        // Snakeoil certificates run ten years and carry a subjectAltName; the other shape runs one
        // year and carries extended key usage instead.
        EXPECT_EQ(days, snakeoil ? 3650 : 365);
        EXPECT_EQ(X509_get_ext_by_NID(cert, NID_subject_alt_name, -1) >= 0, snakeoil);
        EXPECT_EQ(X509_get_ext_by_NID(cert, NID_ext_key_usage, -1) >= 0, !snakeoil);
        // Subject equal to issuer: each certificate is self-signed.
        EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
        X509_free(cert);
    }
}

TEST_F(TlsDecoy, ClientThatNeverFinishesIsStillFingerprinted) {
    MemoryClient client("never.example");
    // The first call has nothing to read, so it only writes the ClientHello to `out` and returns
    // unfinished.
    SSL_do_handshake(client.ssl);
    const std::string hello = drain(client.out);
    // Long enough that half of it is surely cut inside the hello.
    ASSERT_GT(hello.size(), 40u);

    auto half = make_https_conversation();
    half->feed(hello.substr(0, hello.size() / 2));
    // Closing with half a hello leaves a marker in the transcript but no JA3.
    half->on_close();
    EXPECT_FALSE(half->record.extra.contains("ja3"));
    EXPECT_NE(half->record.transcript.text().find("[incomplete ClientHello]"), std::string::npos);

    auto whole = make_https_conversation();
    // A whole hello is fingerprinted at once, and the server answers even though the client never
    // carries on.
    EXPECT_FALSE(whole->feed(hello).empty()); // the server's flight
    whole->on_close();
    EXPECT_EQ(whole->record.extra["sni"], "never.example");
    EXPECT_EQ(whole->record.extra["ja3_md5"].get<std::string>().size(), 32u);

    auto plain = make_https_conversation();
    // Plain HTTP gets no reply and ends the conversation, with the request kept behind a marker.
    EXPECT_EQ(plain->feed("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "");
    EXPECT_TRUE(plain->finished());
    EXPECT_NE(plain->record.transcript.text().find("[not TLS] GET / HTTP/1.1"), std::string::npos);
}

} // namespace
} // namespace vantrel::decoys
