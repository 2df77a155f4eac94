// The legitimate operator's feed poll while 64 clients send wrong passwords, against the
// same poll without them, in one run. The stored password is a PBKDF2-SHA256 hash of
// 600,000 rounds, as the README recommends. Each poll and each attempt is a new TLS
// connection. The flooding clients come from 127.0.0.2, the operator from 127.0.0.1.
// Target: the operator's p99 with the flood stays under 3x the p99 without it.
//   bench_login_flood [polls per phase, default 200]
#include "core/app_files.h"
#include "dashboard/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Moves the calling thread onto one CPU, ignoring failure. Threads started afterwards inherit the
// mask, so main pins to 0 before building the server and its serving thread, then moves itself to
// 1 before the flood threads start.
void pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

int connect_from(const char* source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The 30-second send and receive limits keep one stalled exchange from holding up a poll or a
    // flood thread for longer than that.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request on a new connection with a full handshake; the status code, or 0.
int fetch_status(SSL_CTX* ctx, const char* source, int port, const std::string& request) {
    // A refused connection reports status 0, which poll counts as failed and the flood tallies as
    // "other".
    const int fd = connect_from(source, port);
    if (fd < 0) return 0;
    std::string reply;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // No "Connection: close" is sent, so the loop reads until SSL_read returns 0 or less: the
    // server closed, an error occurred, or the 30-second receive limit ran out.
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
        char buf[16384];
        for (;;) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // Clears whatever a failed handshake or read left in this thread's OpenSSL error queue, so it
    // does not carry over into the next call on the same thread.
    ERR_clear_error();
    ::close(fd);
    // The status sits at offset 9 of "HTTP/1.x NNN ...". For example, "HTTP/1.1 401 Unauthorized"
    // gives 401. Requiring more than 12 bytes ensures all three digits are present; any other
    // reply gives 0.
    return reply.size() > 12 && reply.starts_with("HTTP/1.") ? std::atoi(reply.c_str() + 9) : 0;
}

// EVP_EncodeBlock writes a terminating NUL, so the buffer holds 4*ceil(n/3) plus one byte and is
// then cut to the returned length. For n=25 that is 36+1 bytes, trimmed to 36.
std::string base64(const unsigned char* bytes, int n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, n)));
    return out;
}

struct Latencies {
    std::vector<double> ms;
    int failed = 0;
    // Sorts in place and takes index floor(p*n), capped at n-1. With 200 samples, p=0.99 gives
    // index 198 and p=0.5 gives 100. No samples gives 0.
    double percentile(double p) {
        if (ms.empty()) return 0;
        std::sort(ms.begin(), ms.end());
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
    }
};

// Each sample covers connect, TLS handshake, request and the whole reply. Non-200 answers only
// raise `failed`, and a 10 ms pause paces the polls like a feed.
Latencies poll(SSL_CTX* ctx, int port, const std::string& request, int polls) {
    Latencies out;
    for (int i = 0; i < polls; ++i) {
        const auto start = Clock::now();
        const int status = fetch_status(ctx, "127.0.0.1", port, request);
        if (status != 200) {
            ++out.failed;
        } else {
            out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    // When an argument is given, fewer than 20 polls are raised to 20; a non-numeric argument
    // reads as 0 and so also becomes 20.
    const int polls = argc > 1 ? std::max(20, std::atoi(argv[1])) : 200;
    const int cpus = static_cast<int>(std::thread::hardware_concurrency());
    char dir_template[] = "/tmp/vantrel-bench-login-XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    const std::filesystem::path dir = dir_template;
    vantrel::set_app_dir(dir);

    const std::string password = "operator passphrase";
    const std::string salt = "benchsalt0123456";
    unsigned char key[32];
    // Derives the 32-byte key the same way the stored hash format names it, so every password
    // check on the server pays the full 600,000 rounds.
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 600000,
                      EVP_sha256(), sizeof key, key);
    // The stored value is "pbkdf2_sha256$600000$<salt>$<base64 key>", written as web_pass in the
    // config file under the fresh app directory.
    std::ofstream(vantrel::CONFIG_FILE()) << R"({"web_user": "admin", "web_pass": "pbkdf2_sha256$600000$)" << salt
                                          << "$" << base64(key, sizeof key) << "\"}";

    // The server (and its password-check pool) on CPU 0, every client on the others.
    if (cpus > 1) pin_to(0);
    vantrel::DashboardServerOptions options;
    options.bind_address = "127.0.0.1";
    // Port 0 is passed to open(); the port actually used is read back through server.port() for
    // every request.
    vantrel::DashboardServer server(options);
    if (!server.open(0)) {
        std::fprintf(stderr, "the dashboard did not start\n");
        return 1;
    }
    std::thread serving([&] { server.run(); });
    if (cpus > 1) pin_to(1);

    // A default client context: its verify mode is none, so the handshake completes whatever
    // certificate the server presents.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // The credentials are base64 of "admin:operator passphrase", whose 25 bytes match the length
    // passed.
    const std::string good = "GET /api/data HTTP/1.1\r\nAuthorization: Basic " +
                             base64(reinterpret_cast<const unsigned char*>("admin:operator passphrase"), 25) +
                             "\r\n\r\n";
    // "admin:guess" is 11 bytes. The flood always sends a well-formed header with the wrong
    // password.
    const std::string wrong = "GET /api/data HTTP/1.1\r\nAuthorization: Basic " +
                              base64(reinterpret_cast<const unsigned char*>("admin:guess"), 11) + "\r\n\r\n";

    // The operator's first login pays the hash once, as a browser's does.
    if (fetch_status(ctx, "127.0.0.1", server.port(), good) != 200) {
        std::fprintf(stderr, "the operator's login was refused\n");
        return 1;
    }
    // The quiet phase runs to completion before any flood thread exists.
    Latencies quiet = poll(ctx, server.port(), good, polls);

    std::atomic<bool> stop{false};
    std::atomic<int> refused{0}, shut_out{0}, other{0};
    std::vector<std::thread> flood;
    // All 64 threads share `ctx`, `stop` and the three atomic counters. Each classifies its reply
    // as 401, 429 or anything else, including 0 for no answer.
    for (int c = 0; c < 64; ++c) {
        flood.emplace_back([&] {
            // Bounded in count as well as in time.
            for (int n = 0; n < 100000 && !stop; ++n) {
                const int status = fetch_status(ctx, "127.0.0.2", server.port(), wrong);
                (status == 401 ? refused : status == 429 ? shut_out : other)++;
            }
        });
    }
    // The flooded phase runs on this thread while the flood threads keep attacking; it ends them
    // only once it has finished.
    Latencies flooded = poll(ctx, server.port(), good, polls);
    stop = true;
    for (auto& t : flood) t.join();
    // The server is stopped only after every flood thread has joined, so none is left mid-request
    // against a closing server.
    server.stop();
    serving.join();
    SSL_CTX_free(ctx);

    const double p99_quiet = quiet.percentile(0.99);
    const double p99_flood = flooded.percentile(0.99);
    std::printf("operator feed poll, %d polls each (PBKDF2 600000 rounds, new TLS connection per request)\n", polls);
    std::printf("  without flood: p50 %.1f ms, p99 %.1f ms, failed %d\n", quiet.percentile(0.5), p99_quiet,
                quiet.failed);
    std::printf("  with 64 clients sending wrong passwords: p50 %.1f ms, p99 %.1f ms, failed %d\n",
                flooded.percentile(0.5), p99_flood, flooded.failed);
    std::printf("  flood answers: %d refused (401), %d shut out (429), %d other\n", refused.load(), shut_out.load(),
                other.load());
    // The ratio is 0 when the quiet phase has no successful sample. PASS also requires that no
    // flooded poll failed. The exit code is 0 either way.
    const double ratio = p99_quiet > 0 ? p99_flood / p99_quiet : 0;
    std::printf("  p99 ratio flood/quiet: %.2fx (target < 3x) %s\n", ratio,
                ratio < 3 && flooded.failed == 0 ? "PASS" : "FAIL");
    std::filesystem::remove_all(dir);
    return 0;
}
