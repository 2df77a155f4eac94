#include "net/loopback_http_server.h"

#include "support/os_support.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace vantrel::test {

namespace {

// Compares case-insensitively byte by byte, converting through unsigned char so bytes above 127
// never reach tolower as negative values; strings of different length are never equal.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Gives the standard phrase for the statuses the tests use; any other code gets the generic word
// "Status", so the status line is still well formed.
std::string reason_phrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Plain or TLS byte stream over one accepted socket.
struct Stream {
    // serve closes the socket itself; the destructor below only frees the SSL object.
    os::SocketHandle fd = os::NO_SOCKET;
    SSL* ssl = nullptr;

    ~Stream() {
        if (ssl)
            SSL_free(ssl);
    }
    // Returns the byte count and folds end of stream and every error into -1, so callers test one
    // condition; with TLS the SSL object does the socket reads.
    long read(char* buf, int len) {
        if (ssl) {
            const int n = SSL_read(ssl, buf, len);
            return n > 0 ? n : -1;
        }
        const long n = os::receive_some(fd, buf, static_cast<size_t>(len));
        return n > 0 ? n : -1;
    }
    // Loops until every byte is out, because one send may take only part of the data; a zero or
    // negative result stops with false and does not say how much was already sent.
    bool write(std::string_view data) {
        while (!data.empty()) {
            long n = 0;
            if (ssl)
                n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
            else
                n = os::send_some(fd, data.data(), data.size());
            if (n <= 0)
                return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
};

// Serialises the private key to unencrypted PEM text through a memory BIO; the string copies the
// BIO's buffer before the BIO is freed.
std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

// Same as the key overload, for a certificate.
std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

// Builds one X509v3 extension from its text form. The context carries issuer and subject so that
// values such as "hash" and "keyid" can be worked out. Text the library can't parse throws.
// X509_add_ext stores its own copy, so the local extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error("test certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Builds a version 3 certificate (the field value 2 means v3) valid from an hour ago until a day
// from now, so small clock differences don't reject it. With no issuer it is self-signed: the
// issuer name is its own subject and the extension context points at itself. A CA gets keyCertSign
// and a subject key identifier. A leaf gets serverAuth, the given subjectAltName list and an
// authority key identifier taken from the issuer.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca,
                const std::string& alt_names = {}) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert;
    if (ca) {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(cert, signer, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
        add_ext(cert, signer, NID_subject_alt_name, alt_names.c_str());
        add_ext(cert, signer, NID_authority_key_identifier, "keyid");
    }
    // issuer_key signs; for the self-signed CA it is the certificate's own key.
    X509_sign(cert, issuer_key, EVP_sha256());
    return cert;
}

} // namespace

// Scans in arrival order, so when a header repeats, the first one wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name))
            return value;
    }
    return std::nullopt;
}

ScriptedReply ScriptedReply::json(std::string body, int status) {
    ScriptedReply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

// A redirect carries only Location and an empty body; serve adds "Content-Length: 0".
ScriptedReply ScriptedReply::redirect(const std::string& location, int status) {
    ScriptedReply r;
    r.status = status;
    r.headers = {{"Location", location}};
    return r;
}

TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::vector<std::string>& dns_names) {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
    if (!ca_key || !leaf_key)
        throw std::runtime_error("test key generation failed");
    X509* ca = make_cert(ca_key, "Vantrel Test CA", nullptr, ca_key, 1, true);
    std::string alt_names = "IP:127.0.0.1,DNS:localhost";
    for (const auto& name : dns_names)
        alt_names += ",DNS:" + name;
    X509* leaf = make_cert(leaf_key, "127.0.0.1", ca, ca_key, 2, false, alt_names);
    TestCertificates out;
    out.ca_pem = pem_of(ca);
    out.cert_pem = pem_of(leaf);
    out.key_pem = pem_of(leaf_key);
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(leaf_key);
    EVP_PKEY_free(ca_key);
    // The keys and certificates are already freed here; the returned strings are all that remains
    // of them.
    std::filesystem::create_directories(dir);
    out.ca_file = dir / "test-ca.pem";
    std::ofstream(out.ca_file, std::ios::binary) << out.ca_pem;
    return out;
}

// With TLS, parses both PEMs from memory and loads them into a new context. Any parse or load
// failure frees the context and throws, so the server never listens with a half-built TLS setup.
// The context keeps its own references to the certificate and key, so the local ones are freed
// either way.
LoopbackHttpServer::LoopbackHttpServer(Handler h, const TestCertificates* tls) : handler(std::move(h)) {
    if (tls) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        BIO* cert_bio = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
        X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
        BIO* key_bio = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
        const bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(cert_bio);
        BIO_free(key_bio);
        if (!ok) {
            SSL_CTX_free(ctx);
            throw std::runtime_error("test server certificate rejected");
        }
        // Stored as shared_ptr<void> with an OpenSSL deleter; base_url and serve use its presence
        // to choose TLS.
        tls_ctx = std::shared_ptr<void>(ctx, [](void* p) { SSL_CTX_free(static_cast<SSL_CTX*>(p)); });
    }
    // listen_loopback gets 0 and reports the bound port through it; base_url and stop's wake-up
    // connection use that port.
    int port = 0;
    listen_fd = os::listen_loopback(port);
    if (listen_fd == os::NO_SOCKET)
        throw std::runtime_error("test server cannot listen on 127.0.0.1");
    bound_port = port;
    // The accepting thread starts last, after listen_fd and bound_port are set, because it reads
    // both.
    acceptor = std::thread([this] { accept_loop(); });
}

// Stops and joins every thread before members go away, since the threads use this object.
LoopbackHttpServer::~LoopbackHttpServer() {
    stop();
}

std::string LoopbackHttpServer::base_url() const {
    return std::string(tls_ctx ? "https" : "http") + "://127.0.0.1:" + std::to_string(bound_port);
}

void LoopbackHttpServer::set_handler(Handler h) {
    std::lock_guard lock(mutex);
    handler = std::move(h);
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex);
    return recorded;
}

std::size_t LoopbackHttpServer::request_count() const {
    std::lock_guard lock(mutex);
    return recorded.size();
}

std::size_t LoopbackHttpServer::connection_count() const {
    std::lock_guard lock(mutex);
    return connections;
}

// Counts every request since the server started, not only new ones. Returns true once the count is
// reached and false if the timeout passes first; serve's notify after each recorded request wakes
// it.
bool LoopbackHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return recorded.size() >= count; });
}

// Returns true after a full pause and false as soon as stop sets stopping. serve uses it for
// delays, part intervals and hangs, so stop can cut all of them short.
bool LoopbackHttpServer::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, duration, [&] { return stopping; });
}

// A second call returns at once after the acceptor has been joined. Under the lock it sets
// stopping and shuts down each open connection, which ends blocked reads and writes in the
// workers; the notify wakes any pause. Workers are joined outside the lock, because each worker
// takes the mutex on its way out.
void LoopbackHttpServer::stop() {
    std::vector<std::thread> joined;
    {
        std::lock_guard lock(mutex);
        if (stopping && !acceptor.joinable())
            return;
        stopping = true;
        for (auto fd : open_fds)
            os::shutdown_both(fd);
    }
    changed.notify_all();
    // A connection of our own wakes the accepting thread, which then sees `stopping`
    // (shutting a listening socket down does not end a waiting accept everywhere).
    if (acceptor.joinable())
        os::close_socket(os::connect_to("127.0.0.1", bound_port));
    if (acceptor.joinable())
        acceptor.join();
    {
        std::lock_guard lock(mutex);
        // The acceptor is joined by now, so no worker can be added after this swap.
        joined.swap(workers);
    }
    for (auto& t : joined)
        t.join();
    // The listening socket closes only after the acceptor is done with it.
    if (listen_fd != os::NO_SOCKET) {
        os::close_socket(listen_fd);
        listen_fd = os::NO_SOCKET;
    }
}

// Each accept result is checked under the mutex. Once stopping is set, the socket just accepted
// (usually stop's wake-up connection) is closed and the loop ends. A failed accept while running
// is skipped. A socket enters open_fds before its worker starts, so stop can always reach it.
void LoopbackHttpServer::accept_loop() {
    for (;;) {
        const auto fd = os::accept_connection(listen_fd);
        std::lock_guard lock(mutex);
        if (stopping) {
            os::close_socket(fd);
            return;
        }
        if (fd == os::NO_SOCKET)
            continue;
        ++connections;
        open_fds.push_back(fd);
        workers.emplace_back([this, fd] { serve(fd); });
    }
}

// Handles one connection from start to end: the optional TLS handshake, reading the head up to the
// blank line, parsing the request line and headers, reading Content-Length body bytes, recording,
// then answering as the script says. Any failure skips the later steps, but the socket still
// leaves open_fds and is closed.
void LoopbackHttpServer::serve(long long fd) {
    os::set_no_delay(fd);
    Stream stream;
    stream.fd = fd;
    bool ok = true;
    if (tls_ctx) {
        // A failed handshake leaves ok false, so nothing is read or recorded, though
        // connection_count already counts the connection.
        stream.ssl = SSL_new(static_cast<SSL_CTX*>(tls_ctx.get()));
        SSL_set_fd(stream.ssl, static_cast<int>(fd));
        ok = SSL_accept(stream.ssl) == 1;
    }

    RecordedRequest req;
    std::string buffer;
    std::size_t head_end = std::string::npos;
    char chunk[8192];
    // Reads until the first CRLF CRLF; the 1 MiB check gives up on a head that never ends. Bytes
    // after the blank line that arrive in the same chunks are the start of the body.
    while (ok && head_end == std::string::npos) {
        const long n = stream.read(chunk, sizeof chunk);
        if (n <= 0 || buffer.size() > (1u << 20)) {
            ok = false;
            break;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        head_end = buffer.find("\r\n\r\n");
    }
    if (ok) {
        // head keeps the last header line's CRLF but not the blank line: "GET / HTTP/1.1\r\nHost:
        // x\r\n\r\nab" gives head "GET / HTTP/1.1\r\nHost: x\r\n" and rest "ab".
        req.head = buffer.substr(0, head_end + 2);
        std::string rest = buffer.substr(head_end + 4);
        std::size_t pos = req.head.find("\r\n");
        const std::string line = req.head.substr(0, pos);
        // The target is what lies between the first and last spaces: "GET /a HTTP/1.1" gives GET,
        // /a, HTTP/1.1. With one space or none, target and version stay empty.
        const auto sp1 = line.find(' ');
        const auto sp2 = line.rfind(' ');
        req.method = line.substr(0, sp1);
        req.target = sp2 > sp1 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : std::string();
        req.version = sp2 > sp1 ? line.substr(sp2 + 1) : std::string();
        pos += 2;
        // Each CRLF-ended line after the request line is split at its first colon. Leading spaces
        // and tabs of the value are dropped and trailing ones kept; a line without a colon is
        // skipped.
        while (pos < req.head.size()) {
            const auto eol = req.head.find("\r\n", pos);
            const std::string h = req.head.substr(pos, eol - pos);
            pos = eol + 2;
            const auto colon = h.find(':');
            if (colon == std::string::npos)
                continue;
            std::string value = h.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.erase(value.begin());
            req.headers.emplace_back(h.substr(0, colon), value);
        }
        // Without Content-Length the body is empty, and text that isn't a number parses as 0.
        // Bytes past length are cut off by the substr below.
        std::size_t length = 0;
        if (auto cl = req.header("Content-Length"))
            length = std::strtoull(cl->c_str(), nullptr, 10);
        while (ok && rest.size() < length) {
            const long n = stream.read(chunk, sizeof chunk);
            if (n <= 0)
                ok = false;
            else
                rest.append(chunk, static_cast<size_t>(n));
        }
        req.body = rest.substr(0, length);
    }

    // Records the request and copies the handler under the lock, then calls the handler after the
    // lock is released, so a handler may call set_handler or requests without deadlock.
    if (ok) {
        Handler h;
        {
            std::lock_guard lock(mutex);
            recorded.push_back(req);
            h = handler;
        }
        changed.notify_all();
        // With no handler, the default ScriptedReply answers 200 with an empty body.
        ScriptedReply reply = h ? h(req) : ScriptedReply{};
        // hang waits until stop. close_without_answer, and a delay cut short by stop, both go
        // straight to closing without writing anything.
        if (reply.hang) {
            pause(std::chrono::hours(24));
        } else if (!reply.close_without_answer && (reply.delay.count() == 0 || pause(reply.delay))) {
            // Raw bytes go out exactly as given, with no Content-Length or Connection header
            // added.
            if (reply.raw) {
                stream.write(*reply.raw);
            } else {
                std::string body;
                if (reply.body_parts.empty())
                    body = reply.body;
                else
                    for (const auto& p : reply.body_parts)
                        body += p;
                // A Content-Length or Connection header in reply.headers is sent as well, ahead of
                // the ones added below.
                std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                                   (reply.reason.empty() ? reason_phrase(reply.status) : reply.reason) + "\r\n";
                for (const auto& [k, v] : reply.headers)
                    head += k + ": " + v + "\r\n";
                // Content-Length is the total of all parts: "ab" and "cde" give 5, so a client
                // waiting for that length sees the whole body only after the last part.
                head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
                // A single body goes in one write together with the head. Parts go out one by one,
                // with part_interval before each part after the first; stop or a failed write ends
                // the sequence early.
                if (reply.body_parts.empty()) {
                    stream.write(head + body);
                } else if (stream.write(head)) {
                    for (std::size_t i = 0; i < reply.body_parts.size(); ++i) {
                        if (i > 0 && !pause(reply.part_interval))
                            break;
                        if (!stream.write(reply.body_parts[i]))
                            break;
                    }
                }
            }
            // Sends the TLS close notification while the socket is still open.
            if (stream.ssl)
                SSL_shutdown(stream.ssl);
        }
    }

    {
        std::lock_guard lock(mutex);
        // Leaves open_fds before the close, so stop never shuts down a descriptor number that may
        // already have been reused.
        open_fds.erase(std::remove(open_fds.begin(), open_fds.end(), fd), open_fds.end());
    }
    // Shuts the write side first, so the client sees the end of the response before the socket
    // closes.
    os::shutdown_write(fd);
    os::close_socket(fd);
}

// Saves the variable's current value, nullopt when it is unset, before setting the new one; the
// destructor puts the saved value back.
ScopedEnv::ScopedEnv(std::string n, const std::optional<std::string>& value) : name(std::move(n)) {
    old = os::get_env(name);
    os::set_env(name, value);
}

ScopedEnv::~ScopedEnv() { os::set_env(name, old); }

} // namespace vantrel::test
