/*
 * Serves HTTPS by wrapping the persona's HTTP conversation in a TlsConversation. server_context
 * builds one SSL_CTX per TLS profile and caches it; its key and certificate come from a file in
 * the application directory, or are generated self-signed and written there owner-only. Each feed
 * first gathers bytes for the ClientHello fingerprint, then pushes them into the input memory BIO
 * and advances the handshake. After that it passes decrypted data to the inner conversation,
 * encrypts the inner conversation's replies, and drains the output BIO as the bytes to send. The
 * record mirrors the inner one through sync, with the TLS summary line first.
 */
#include "decoys/protocols/common.h"
#include "decoys/protocols/protocols.h"
#include "decoys/protocols/tls.h"
#include "decoys/protocols/tls_hello.h"

#include "core/app_files.h"
#include "core/file_io.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <system_error>

// HTTPS: the web decoy inside a real TLS server on memory BIOs. The ClientHello is read
// as it arrives for the server name and the JA3 fingerprint, so a client that never
// finishes the handshake is still known by them.
namespace vantrel::decoys {

namespace {

namespace fs = std::filesystem;

// Adapts a plain OpenSSL free function to unique_ptr, so each handle is released on every early
// return below.
template <class T, void (*F)(T*)> struct Deleter {
    void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;

// Copies the memory BIO's buffer out before the BIO is freed; a zero or negative length gives an
// empty string.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

// The certificate serves as both issuer and subject, as a self-signed certificate needs for the
// "hash" key identifier; the extension is appended at the end (-1), and a failure at either step
// gives false.
bool add_extension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A self-signed certificate for the persona's host name, dated as if made a while ago, key
// and certificate in one PEM text. Serial size, lifetime and extensions follow the tool that
// makes such a certificate on the persona's system.
std::string make_certificate_pem(CertificateShape shape, const std::string& host) {
    const bool snakeoil = shape == CertificateShape::snakeoil;
    PkeyPtr key(EVP_RSA_gen(2048));
    X509Ptr cert(X509_new());
    // Version value 2 is X.509 v3, which is required for the extensions added below.
    if (!key || !cert || X509_set_version(cert.get(), 2) != 1)
        return {};
    unsigned char serial[20];
    const int serial_size = snakeoil ? 20 : 16; // openssl req; Windows' certificate enrolment
    if (RAND_bytes(serial, serial_size) != 1)
        return {};
    // Clearing the top bit keeps the DER integer positive, for example a first byte of 0xC3
    // becomes 0x43.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, serial_size, nullptr);
    const bool serial_ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    if (!serial_ok)
        return {};
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The host becomes the subject CN, and the same name is set as issuer; the length -1 lets
    // OpenSSL take the C string's length.
    if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1)
        return {};
    std::time_t now = std::time(nullptr);
    std::random_device rd;
    const int lifetime_days = snakeoil ? 3650 : 365;
    // Worked example for snakeoil: rd() % 300 = 70 gives 100 days ago, so notAfter is 3650 - 100 =
    // 3550 days from now and the total validity is exactly lifetime_days.
    const int issued_days_ago = 30 + static_cast<int>(rd() % (snakeoil ? 300 : 200));
    if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), -issued_days_ago, 0, &now) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert.get()), lifetime_days - issued_days_ago, 0, &now))
        return {};
    if (X509_set_pubkey(cert.get(), key.get()) != 1)
        return {};
    const bool extended = snakeoil ? add_extension(cert.get(), NID_basic_constraints, "CA:FALSE") &&
                                         add_extension(cert.get(), NID_subject_alt_name, "DNS:" + host) &&
                                         add_extension(cert.get(), NID_subject_key_identifier, "hash")
                                   : add_extension(cert.get(), NID_key_usage, "keyEncipherment,dataEncipherment") &&
                                         add_extension(cert.get(), NID_ext_key_usage, "serverAuth");
    if (!extended)
        return {};
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return {};
    // The unencrypted key is written first, then the certificate, into one buffer; any failure on
    // the way returns an empty string, which callers treat as no certificate.
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(bio.get(), cert.get()) != 1)
        return {};
    return bio_text(bio.get());
}

// Owner-only from the start, written beside and renamed over: never half a key on disk,
// never written through a link planted under either name (the rename replaces a link at
// the target itself, not the file it points to).
void write_private_file(const fs::path& target, const std::string& bytes) {
    std::error_code ec;
    // For example, "cert.pem" is written as "cert.pem.tmp" in the same directory; if writing
    // fails, nothing is stored and the caller still uses the PEM for this run.
    const fs::path tmp = target.parent_path() / (target.filename().string() + ".tmp");
    if (!file_io::write_new_file(tmp, bytes, file_io::OWNER_ONLY_MODE))
        return;
    fs::rename(tmp, target, ec);
    // A failed rename would otherwise leave a copy of the key under the temporary name.
    if (ec)
        fs::remove(tmp, ec);
}

// Two separate BIOs are used because each PEM read consumes its BIO; SSL_CTX_check_private_key
// rejects a key that does not match the certificate.
bool use_pem(SSL_CTX* ctx, const std::string& pem) {
    if (pem.empty())
        return false;
    BioPtr key_bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    BioPtr cert_bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PkeyPtr key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr);
    X509Ptr cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
    return key && cert && SSL_CTX_use_certificate(ctx, cert.get()) == 1 &&
           SSL_CTX_use_PrivateKey(ctx, key.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
}

// Probes on a throwaway context, so a file that fails to parse or has a mismatched key is replaced
// instead of being served.
bool usable_pem(const std::string& pem) {
    CtxPtr probe(SSL_CTX_new(TLS_server_method()));
    return probe && use_pem(probe.get(), pem);
}

} // namespace

std::string load_or_make_decoy_certificate(const fs::path& file, CertificateShape shape) {
    // Only our own regular file is read; a link in its place is replaced by a new key.
    if (const auto pem = file_io::read_regular_file(file); pem && usable_pem(*pem))
        return *pem;
    // If generation fails, the result is empty: nothing is written, and use_pem later refuses the
    // context.
    std::string pem = make_certificate_pem(shape, decoy_host_name());
    if (!pem.empty())
        write_private_file(file, pem);
    // Reading, probing or generating can leave entries on this thread's OpenSSL error queue, which
    // later SSL_get_error calls would otherwise see.
    ERR_clear_error();
    return pem;
}

namespace {

// A server context as the persona's web server sets one up: its versions, suites and their
// order, tickets or none.
CtxPtr configured_context(const TlsProfile& profile, const std::string& pem) {
    CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx)
        return nullptr;
    SSL_CTX_set_min_proto_version(ctx.get(), profile.min_version);
    SSL_CTX_set_max_proto_version(ctx.get(), profile.max_version);
    const std::string ciphers(profile.cipher_list);
    if (SSL_CTX_set_cipher_list(ctx.get(), ciphers.c_str()) != 1)
        return nullptr;
    // cipher_list governs TLS 1.2 and below, and ciphersuites the TLS 1.3 list; an empty profile
    // string leaves OpenSSL's TLS 1.3 defaults in place.
    if (!profile.ciphersuites.empty() &&
        SSL_CTX_set_ciphersuites(ctx.get(), std::string(profile.ciphersuites).c_str()) != 1)
        return nullptr;
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION);
    if (profile.server_order)
        SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (!profile.session_tickets)
        SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    if (profile.acknowledge_sni) {
        // Taking the name is what makes OpenSSL answer with the empty server_name extension.
        SSL_CTX_set_tlsext_servername_callback(
            ctx.get(), +[](SSL*, int*, void*) { return SSL_TLSEXT_ERR_OK; });
    }
    // A missing or bad PEM fails the whole context, so make_https_conversation then returns
    // nullptr.
    if (!use_pem(ctx.get(), pem))
        return nullptr;
    return ctx;
}

// One server context per TLS profile, made on first use. The certificate is made once and
// kept beside the executable, so the decoy shows the same one across restarts.
SSL_CTX* server_context(const TlsProfile& profile) {
    // Keyed by the profile's address, so two equal profiles stored at different addresses each get
    // their own context.
    static std::mutex lock;
    static std::map<const TlsProfile*, CtxPtr> contexts;
    std::lock_guard guard(lock);
    if (const auto found = contexts.find(&profile); found != contexts.end())
        return found->second.get();
    CtxPtr ctx = configured_context(
        profile, load_or_make_decoy_certificate(APP_DIR() / profile.certificate_file, profile.certificate));
    ERR_clear_error();
    // A failure is kept too: no new key per connection when the directory cannot be written.
    return contexts.emplace(&profile, std::move(ctx)).first->second.get();
}

// Hex MD5 of the JA3 string, the usual short form of the fingerprint; a digest failure gives an
// empty string.
std::string md5_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1)
        return {};
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

class TlsConversation final : public Conversation {
public:
    // If any allocation fails, ssl stays nullptr and feed returns nothing for every input.
    TlsConversation(SSL_CTX* ctx, std::unique_ptr<Conversation> inner) : inner(std::move(inner)) {
        record.protocol = "https";
        ssl = SSL_new(ctx);
        if (!ssl)
            return;
        BIO* in_bio = BIO_new(BIO_s_mem());
        BIO* out_bio = BIO_new(BIO_s_mem());
        if (!in_bio || !out_bio) {
            BIO_free(in_bio);
            BIO_free(out_bio);
            SSL_free(ssl);
            ssl = nullptr;
            return;
        }
        rbio = in_bio;
        wbio = out_bio;
        // rbio and wbio stay as non-owning pointers for BIO_write and BIO_read; only SSL_free
        // releases them.
        SSL_set_bio(ssl, rbio, wbio); // the SSL owns both from here
        SSL_set_accept_state(ssl);
    }
    ~TlsConversation() override { SSL_free(ssl); }

    // The TLS client speaks first; the inner conversation's greeting waits until the handshake
    // completes.
    std::string start() override { return {}; }
    bool finished() const override { return done; }

    std::string feed(std::string_view in) override {
        if (done || !ssl)
            return {};
        // Bytes accumulate across calls until the parse gives a verdict. For example, a
        // ClientHello split over two segments is need_more on the first call and complete on the
        // second.
        if (hello_status == ClientHello::need_more) {
            hello_bytes.append(in.data(), in.size());
            const ClientHello hello = parse_client_hello(hello_bytes);
            hello_status = hello.status;
            if (hello.status == ClientHello::complete) {
                if (!hello.sni.empty())
                    record.extra["sni"] = hello.sni;
                record.extra["ja3"] = hello.ja3;
                record.extra["ja3_md5"] = md5_hex(hello.ja3);
                hello_bytes.clear();
            } else if (hello.status == ClientHello::not_tls) {
                summary = "[not TLS] " + clean_text(hello_bytes.substr(0, 256));
                hello_bytes.clear();
                done = true;
                sync();
                return {};
            }
        }
        // Every input goes to OpenSSL, whatever the parse state, since the fingerprinting only
        // observes.
        BIO_write(rbio, in.data(), static_cast<int>(in.size()));
        std::string plain;
        // WANT_READ or WANT_WRITE means the next input should let the handshake progress; any
        // other error ends the conversation.
        if (!handshake_done) {
            const int r = SSL_do_handshake(ssl);
            if (r == 1) {
                handshake_done = true;
                summary = std::string("TLS ") + SSL_get_version(ssl) + " " + SSL_get_cipher_name(ssl);
                const std::string greeting = inner->start();
                if (!greeting.empty())
                    SSL_write(ssl, greeting.data(), static_cast<int>(greeting.size()));
            } else {
                const int error = SSL_get_error(ssl, r);
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                    summary = "[TLS handshake failed]";
                    done = true;
                }
            }
        }
        // Application data can arrive in the same input that finishes the handshake, so reading
        // follows in the same call until OpenSSL wants more bytes. ZERO_RETURN is the peer's
        // close_notify.
        if (handshake_done) {
            char buffer[4096];
            for (;;) {
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) {
                    const int error = SSL_get_error(ssl, n);
                    if (error == SSL_ERROR_ZERO_RETURN ||
                        (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE))
                        done = true;
                    break;
                }
                // Each decrypted chunk of up to 4096 bytes goes to the inner conversation; its
                // reply is encrypted into wbio.
                const std::string reply = inner->feed(std::string_view(buffer, static_cast<std::size_t>(n)));
                if (!reply.empty())
                    SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
                // Queues close_notify in wbio, so it leaves with this call's output, and stops
                // reading further records.
                if (inner->finished()) {
                    SSL_shutdown(ssl);
                    done = true;
                    break;
                }
            }
        }
        ERR_clear_error();
        sync();
        std::string out;
        char chunk[4096];
        int n;
        // Drains everything OpenSSL produced in this call (handshake records, application data and
        // alerts) as the bytes to send.
        while ((n = BIO_read(wbio, chunk, sizeof chunk)) > 0)
            out.append(chunk, static_cast<std::size_t>(n));
        return out;
    }

    // The inner record is settled first, so the final sync copies its closing entries; partial
    // hello bytes without a verdict get their own summary.
    void on_close() override {
        inner->on_close();
        if (hello_status == ClientHello::need_more && !hello_bytes.empty())
            summary = "[incomplete ClientHello]";
        sync();
    }

private:
    // The record is the inner one's, under the TLS summary and fingerprint.
    void sync() {
        // Logins and the transcript are replaced on each call rather than appended, so repeated
        // syncs do not duplicate entries; extra is merged, which keeps sni and ja3.
        record.client = inner->record.client;
        record.logins = inner->record.logins;
        record.truncated = inner->record.truncated;
        for (const auto& [key, value] : inner->record.extra.items())
            record.extra[key] = value;
        Transcript transcript;
        if (!summary.empty())
            transcript.add(summary);
        transcript.add_all(inner->record.transcript);
        record.transcript = transcript;
    }

    std::unique_ptr<Conversation> inner;
    SSL* ssl = nullptr;
    BIO* rbio = nullptr;
    BIO* wbio = nullptr;
    std::string hello_bytes;
    ClientHello::Status hello_status = ClientHello::need_more;
    std::string summary;
    bool handshake_done = false;
    bool done = false;
};

} // namespace

// Returns nullptr for every call once the profile's context has failed, since the failure is
// cached.
std::unique_ptr<Conversation> make_https_conversation(const Persona& persona, int port) {
    SSL_CTX* ctx = server_context(persona.tls);
    if (!ctx)
        return nullptr;
    return std::make_unique<TlsConversation>(ctx, make_http_conversation(persona, port));
}

} // namespace vantrel::decoys
