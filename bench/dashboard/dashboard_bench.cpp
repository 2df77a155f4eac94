// Dashboard figures:
//  1. the feed document for 100,000 alerts, encoded (target: under 100 ms);
//  2. "/api/data" with 1,000 alerts, 16 concurrent clients, a new TLS connection per
//     request, against nginx serving the same bytes as a static file over TLS with the
//     same certificate, in the same run (target: at least 50% of nginx).
// Servers are pinned to CPU 0 and the clients to the other CPUs when there are several.
//   bench_dashboard [seconds per round, default 1.5] [rounds per server, default 6]
#include "core/alert_record.h"
#include "core/app_files.h"
#include "core/shared_state.h"
#include "dashboard/handler.h"
#include "dashboard/server.h"

#include <arpa/inet.h>
#include <time.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

vantrel::AlertRecord sample_alert(int i) {
    vantrel::AlertRecord a;
    a.timestamp = "14-05-2025 @ 03:14:" + std::to_string(10 + i % 50) + " PM EST";
    a.severity = i % 3 ? "HIGH" : "MEDIUM";
    a.threat_type = "SSH Brute-Force";
    a.src_ip = "203.0.113." + std::to_string(i % 256);
    a.target_port = "22";
    a.location_text = "City: Montr\xC3\xA9" "al, Canada\nISP: Northwind Transit";
    a.fw_status = "[AUTO-BLOCKED]";
    a.recommendation = "IP auto-blocked in Windows Firewall. Decoy port 22.";
    a.payload = "SSH-2.0-libssh_0.9.6\r\n";
    return a;
}

void pin_to(int cpu_first, int cpu_last) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = cpu_first; c <= cpu_last; ++c) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
}

double feed_encoding_ms() {
    vantrel::FeedSnapshot snapshot;
    snapshot.total_threats = snapshot.blocked_ips = 100000;
    snapshot.unique_ips = 256;
    snapshot.active_ports = 23;
    snapshot.recent_alerts.reserve(100000);
    for (int i = 0; i < 100000; ++i) snapshot.recent_alerts.push_back(sample_alert(i));
    // Wall time and this thread's CPU time: on a shared machine the wall time also counts
    // the time other processes held the core.
    std::vector<double> wall, cpu;
    std::size_t bytes = 0;
    for (int round = 0; round < 9; ++round) {
        timespec c0{}, c1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
        const auto start = Clock::now();
        const std::string doc = vantrel::dashboard::encode_feed(snapshot);
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
        cpu.push_back((c1.tv_sec - c0.tv_sec) * 1e3 + (c1.tv_nsec - c0.tv_nsec) / 1e6);
        bytes = doc.size();
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("feed encoding, 100000 alerts (%zu bytes): median %.1f ms wall, %.1f ms CPU; best %.1f ms wall "
                "(target < 100 ms)\n",
                bytes, wall[wall.size() / 2], cpu[cpu.size() / 2], wall.front());
    return wall[wall.size() / 2];
}

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request on a new connection with a full handshake; gives the bytes received.
std::string fetch(SSL_CTX* ctx, int port, const std::string& request) {
    const int fd = connect_loopback(port);
    if (fd < 0) return {};
    std::string reply;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
        char buf[65536];
        for (;;) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
    ::close(fd);
    return reply;
}

struct Round {
    std::uint64_t ok = 0;
    std::uint64_t failed = 0;
    double seconds = 0;
};

Round load(SSL_CTX* ctx, int port, const std::string& request, std::size_t body_size, double seconds, int cpus) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> ok{0}, failed{0};
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int c = 0; c < 16; ++c) {
        clients.emplace_back([&] {
            if (cpus > 1) pin_to(1, cpus - 1);
            // Bounded in count as well as in time.
            for (int n = 0; n < 200000 && !stop; ++n) {
                const std::string reply = fetch(ctx, port, request);
                const bool good = reply.starts_with("HTTP/1.") && reply.find(" 200 ") == 8 &&
                                  reply.size() - (reply.find("\r\n\r\n") + 4) == body_size;
                (good ? ok : failed)++;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : clients) t.join();
    return {ok.load(), failed.load(), std::chrono::duration<double>(Clock::now() - start).count()};
}

pid_t start_nginx(const fs::path& dir, int port, int cpus) {
    const fs::path conf = dir / "nginx.conf";
    std::ofstream out(conf);
    out << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (dir / "nginx.pid").string()
        << ";\nerror_log " << (dir / "error.log").string() << ";\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n"
        << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
        << "  proxy_temp_path " << (dir / "tmp").string() << ";\n"
        << "  fastcgi_temp_path " << (dir / "tmp").string() << ";\n"
        << "  uwsgi_temp_path " << (dir / "tmp").string() << ";\n"
        << "  scgi_temp_path " << (dir / "tmp").string() << ";\n"
        << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
        << "    ssl_certificate " << vantrel::CERT_FILE().string() << ";\n"
        << "    ssl_certificate_key " << vantrel::KEY_FILE().string() << ";\n"
        << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
        << "    root " << (dir / "www").string() << ";\n"
        << "    location = /api/data { default_type \"application/json; charset=utf-8\"; }\n  }\n}\n";
    out.close();
    fs::create_directories(dir / "tmp");
    const std::string conf_text = conf.string();
    const std::string prefix = dir.string() + "/";
    std::vector<char*> argv = {const_cast<char*>("nginx"), const_cast<char*>("-p"), const_cast<char*>(prefix.c_str()),
                               const_cast<char*>("-c"), const_cast<char*>(conf_text.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "nginx", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    if (cpus > 1) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(0, &set);
        sched_setaffinity(pid, sizeof set, &set);
    }
    for (int i = 0; i < 100; ++i) {
        const int fd = connect_loopback(port);
        if (fd >= 0) {
            ::close(fd);
            return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return -1;
}

// CPU seconds a process has used (user and system), from /proc.
double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return 0;
    std::istringstream fields(text.substr(close_paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The system's count of connections dropped because a listen queue was full (Linux).
long long listen_overflows() {
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (!names.starts_with("TcpExt:")) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value) {
            if (name == "ListenOverflows") return std::stoll(value);
        }
    }
    return -1;
}

double thread_cpu_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::max(0.5, std::min(30.0, std::atof(argv[1]))) : 1.5;
    const int rounds = argc > 2 ? std::max(1, std::min(50, std::atoi(argv[2]))) : 6;
    const int cpus = static_cast<int>(std::thread::hardware_concurrency());
    signal(SIGPIPE, SIG_IGN);

    feed_encoding_ms();

    char dir_template[] = "/tmp/vantrel-bench-dashboard-XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    const fs::path dir = dir_template;
    vantrel::set_app_dir(dir);
    std::ofstream(vantrel::CONFIG_FILE()) << R"({"web_user": "admin", "web_pass": "bench-pass"})";
    for (const int p : vantrel::DEFAULT_PORTS) vantrel::shared_state().add_active_port(p);
    for (int i = 0; i < 1000; ++i) {
        const vantrel::AlertRecord a = sample_alert(i);
        vantrel::shared_state().append_alert(a);
        vantrel::shared_state().count_alert(a.src_ip, true);
    }

    vantrel::DashboardServerOptions options;
    options.bind_address = "127.0.0.1";
    vantrel::DashboardServer server(options);
    if (!server.open(0) || !server.uses_tls()) {
        std::fprintf(stderr, "bench_dashboard: the dashboard server did not start with TLS\n");
        return 1;
    }
    std::thread server_thread([&] {
        pthread_setname_np(pthread_self(), "dashboard"); // to tell it apart in a profile
        if (cpus > 1) pin_to(0, 0);
        server.run();
    });

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // Every request pays a full handshake, as a new browser connection would.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

    const std::string ours_request = "GET /api/data HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Authorization: Basic YWRtaW46YmVuY2gtcGFzcw==\r\nConnection: close\r\n\r\n";
    const std::string first = fetch(ctx, server.port(), ours_request);
    const auto body_at = first.find("\r\n\r\n");
    if (first.find(" 200 ") != 8 || body_at == std::string::npos) {
        std::fprintf(stderr, "bench_dashboard: unexpected answer from the dashboard\n");
        return 1;
    }
    const std::string body = first.substr(body_at + 4);
    fs::create_directories(dir / "www" / "api");
    std::ofstream(dir / "www" / "api" / "data", std::ios::binary) << body;

    const int nginx_port = free_port();
    const pid_t nginx = start_nginx(dir, nginx_port, cpus);
    if (nginx < 0) {
        std::fprintf(stderr, "bench_dashboard: nginx did not start\n");
        return 1;
    }
    const std::string nginx_request = "GET /api/data HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

    // Many short alternating rounds, so a burst of load from elsewhere on the machine does
    // not land on one side only; the median of the per-round ratios is the figure.
    // CPU time spent by each server is counted too: it does not depend on how much of the
    // machine other work took during the run.
    clockid_t server_clock{};
    pthread_getcpuclockid(server_thread.native_handle(), &server_clock);
    double ours_cpu = 0, nginx_cpu = 0;
    long long ours_overflows = 0, nginx_overflows = 0;
    Round ours, theirs;
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        const long long o0 = listen_overflows();
        const double c0 = thread_cpu_seconds(server_clock);
        const Round a = load(ctx, server.port(), ours_request, body.size(), seconds, cpus);
        const double c1 = thread_cpu_seconds(server_clock);
        const long long o1 = listen_overflows();
        const double n0 = process_cpu_seconds(nginx);
        const Round b = load(ctx, nginx_port, nginx_request, body.size(), seconds, cpus);
        const double n1 = process_cpu_seconds(nginx);
        const long long o2 = listen_overflows();
        ours_overflows += o1 - o0;
        nginx_overflows += o2 - o1;
        ours_cpu += c1 - c0;
        nginx_cpu += n1 - n0;
        ours.ok += a.ok, ours.failed += a.failed, ours.seconds += a.seconds;
        theirs.ok += b.ok, theirs.failed += b.failed, theirs.seconds += b.seconds;
        if (b.ok > 0) ratios.push_back((a.ok / a.seconds) / (b.ok / b.seconds));
    }
    std::sort(ratios.begin(), ratios.end());

    kill(nginx, SIGTERM);
    waitpid(nginx, nullptr, 0);
    server.stop();
    server_thread.join();
    SSL_CTX_free(ctx);
    std::error_code ec;
    fs::remove_all(dir, ec);

    const double ours_rps = ours.ok / ours.seconds;
    const double nginx_rps = theirs.ok / theirs.seconds;
    std::printf("/api/data, 1000 alerts (%zu bytes), 16 clients, new TLS connection per request:\n", body.size());
    std::printf("  dashboard: %.0f requests/s (%llu ok, %llu failed; %lld listen queue overflows, backlog 5)\n",
                ours_rps, static_cast<unsigned long long>(ours.ok), static_cast<unsigned long long>(ours.failed),
                ours_overflows);
    std::printf("  nginx:     %.0f requests/s (%llu ok, %llu failed; %lld listen queue overflows, backlog 511)\n",
                nginx_rps, static_cast<unsigned long long>(theirs.ok), static_cast<unsigned long long>(theirs.failed),
                nginx_overflows);
    const double ours_us = ours.ok ? 1e6 * ours_cpu / static_cast<double>(ours.ok) : 0;
    const double nginx_us = theirs.ok ? 1e6 * nginx_cpu / static_cast<double>(theirs.ok) : 0;
    std::printf("  server CPU per request: dashboard %.0f us, nginx %.0f us (dashboard at %.0f%% of nginx's "
                "efficiency)\n",
                ours_us, nginx_us, ours_us > 0 ? 100.0 * nginx_us / ours_us : 0.0);
    std::printf("  ratio:     %.0f%% of nginx overall; per round median %.0f%% (min %.0f%%, max %.0f%%, %zu rounds) "
                "(target >= 50%%)\n",
                nginx_rps > 0 ? 100.0 * ours_rps / nginx_rps : 0.0,
                ratios.empty() ? 0.0 : 100.0 * ratios[ratios.size() / 2], ratios.empty() ? 0.0 : 100.0 * ratios.front(),
                ratios.empty() ? 0.0 : 100.0 * ratios.back(), ratios.size());
    return 0;
}
