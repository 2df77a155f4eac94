#include "tls_client.h"

#include "support/os_support.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>

namespace vantrel::test {

long long connect_loopback(int port, int timeout_ms) {
    const auto fd = os::connect_to("127.0.0.1", port);
    if (fd != os::NO_SOCKET)
        os::set_timeouts(fd, timeout_ms);
    return fd;
}

bool wait_for_close(long long fd, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        // The remaining time, clamped to zero so a deadline that just passed becomes a zero wait
        // rather than a negative one.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (!os::wait_readable(fd, static_cast<int>(std::max<long long>(left, 0)))) return false;
        // Data received is thrown away; only end of stream or an error counts as closed.
        if (os::receive_some(fd, buf, sizeof buf) <= 0) return true; // EOF or reset
    }
    return false;
}

int free_loopback_port() {
    int port = 0;
    // listen_loopback stores the bound port in port. The socket is closed at once, so another
    // process may take the port before the test uses it.
    os::close_socket(os::listen_loopback(port));
    return port;
}

Reply plain_exchange(int port, std::string_view request, int timeout_ms) {
    Reply r;
    const auto fd = connect_loopback(port, timeout_ms);
    if (fd == os::NO_SOCKET) return r;
    r.connected = true;
    std::size_t sent = 0;
    while (sent < request.size()) {
        const long n = os::send_some(fd, request.data() + sent, request.size() - sent);
        // A failed send stops sending, but the loop below still collects whatever the server
        // answers.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    char buf[16384];
    for (;;) {
        const long n = os::receive_some(fd, buf, sizeof buf);
        if (n <= 0) break;
        r.bytes.append(buf, static_cast<std::size_t>(n));
    }
    os::close_socket(fd);
    return r;
}

Reply https_exchange(int port, std::string_view request, const std::filesystem::path& trust_pem, int timeout_ms) {
    Reply r;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // Only trust_pem is loaded, so any other certificate fails SSL_connect and handshake_ok stays
    // false with no bytes read.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(ctx.get(), trust_pem.string().c_str(), nullptr);
    const auto fd = connect_loopback(port, timeout_ms);
    if (fd == os::NO_SOCKET) return r;
    r.connected = true;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
    SSL_set_fd(ssl.get(), static_cast<int>(fd));
    if (SSL_connect(ssl.get()) == 1) {
        r.handshake_ok = true;
        std::size_t sent = 0;
        while (sent < request.size()) {
            const int n = SSL_write(ssl.get(), request.data() + sent,
                                    static_cast<int>(std::min<std::size_t>(request.size() - sent, 1 << 20)));
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        char buf[16384];
        for (;;) {
            const int n = SSL_read(ssl.get(), buf, sizeof buf);
            if (n <= 0) break;
            r.bytes.append(buf, static_cast<std::size_t>(n));
        }
        SSL_shutdown(ssl.get());
    }
    // Clears this thread's OpenSSL error queue, so errors left by a failed handshake or read do
    // not reach later calls.
    ERR_clear_error();
    os::close_socket(fd);
    return r;
}

} // namespace vantrel::test
