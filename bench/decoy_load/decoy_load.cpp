// decoy_load: the decoy listeners under load, against a minimal single-threaded epoll
// server that does the same work per connection (banner, one read, one log line), both
// measured in this one run. Each server runs in a child process pinned to one core; the
// load generator runs here, pinned to another. As root the whole run moves into a network
// namespace of its own first, so it never meets the host's ports.
//
// Figures: connections/s of both servers and their ratio, p99 latency and lost events
// (completed connections without an event line) for connect-and-close and
// banner-then-send at 1, 64 and 512 concurrent clients; then 10,000 silent connections
// held at once: every one recorded, p99 close time, the server's peak RSS. Last, the
// interactive web decoy's requests/s against nginx serving the same page (`--interactive`
// runs only that part).

#include "core/app_files.h"
#include "core/eastern_time.h"
#include "core/event_log.h"
#include "decoys/decoy_protocol.h"
#include "decoys/listener_manager.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <optional>
#include <thread>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto CELL_DURATION = 1500ms;
constexpr std::size_t CELL_MAX_CONNECTIONS = 12000;
constexpr int SILENT_CONNECTIONS = 10000;
constexpr int BANNER_PORT = 2222; // SSH banner, no reply
constexpr int PLAIN_PORT = 40000; // silent port: no banner, no reply
constexpr int SILENT_PORT = 3306;
const std::string CLIENT_HELLO = "SSH-2.0-load_client\r\n";

int server_cpu = -1;
int client_cpu = -1;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void pin_to(int cpu) {
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

void choose_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return;
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &set))
            cpus.push_back(i);
    }
    if (cpus.size() >= 2) {
        server_cpu = cpus[0];
        client_cpu = cpus[1];
    }
}

void bring_loopback_up() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP;
        ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    close(fd);
}

void raise_fd_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    rlimit wanted{65536, 65536};
    if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

sockaddr_in address(const char* ip, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
}

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return -1;
}

std::size_t count_lines(const fs::path& dir, std::size_t* empty_payloads = nullptr) {
    std::size_t lines = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            ++lines;
            if (empty_payloads && line.find("\"payload\": \"[Empty Connection]\"") != std::string::npos)
                ++*empty_payloads;
        }
    }
    return lines;
}

// ---------------------------------------------------------------------------------------
// The reference: one thread, one epoll, nonblocking sockets, the log file kept open and
// written with one write() per connection.

class ReferenceServer {
public:
    ReferenceServer(int port, const fs::path& log, int stop_fd)
        : port(port), banner(vantrel::decoys::banner_for_port(port)), stop_fd(stop_fd) {
        log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const int one = 1;
        setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in any = address("0.0.0.0", port);
        if (bind(listen_fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
            listen(listen_fd, SOMAXCONN) != 0) {
            std::perror("reference listen");
            std::exit(2);
        }
        ep = epoll_create1(0);
        add(listen_fd, EPOLLIN);
        add(stop_fd, EPOLLIN);
    }

    void run() {
        std::vector<epoll_event> events(1024);
        for (;;) {
            int timeout = -1;
            if (!deadlines.empty()) {
                const auto left = deadlines.front().first - Clock::now();
                timeout =
                    std::max<int>(0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
            }
            const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == stop_fd)
                    return;
                if (fd == listen_fd)
                    accept_all();
                else
                    serve(fd);
            }
            const auto now = Clock::now();
            while (!deadlines.empty() && deadlines.front().first <= now) {
                const auto [when, fd] = deadlines.front();
                deadlines.pop_front();
                auto it = connections.find(fd);
                if (it != connections.end() && it->second.deadline == when)
                    finish(fd, std::string(vantrel::decoys::EMPTY_CONNECTION_PAYLOAD));
            }
        }
    }

private:
    struct Conn {
        std::string ip;
        Clock::time_point deadline;
    };

    void add(int fd, uint32_t what) {
        epoll_event ev{};
        ev.events = what;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }

    void accept_all() {
        for (;;) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK);
            if (fd < 0)
                return;
            char ip[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
            if (!banner.empty())
                send(fd, banner.data(), banner.size(), MSG_NOSIGNAL);
            const auto deadline = Clock::now() + vantrel::decoys::IO_TIME_LIMIT;
            connections[fd] = Conn{ip, deadline};
            deadlines.emplace_back(deadline, fd);
            add(fd, EPOLLIN);
        }
    }

    void serve(int fd) {
        char buf[vantrel::decoys::READ_LIMIT];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        std::string payload(vantrel::decoys::EMPTY_CONNECTION_PAYLOAD);
        if (n > 0)
            payload = vantrel::decoys::decode_payload(std::string_view(buf, static_cast<std::size_t>(n)));
        if (n >= 0 && vantrel::decoys::sends_http_reply(port))
            send(fd, vantrel::decoys::HTTP_REPLY.data(), vantrel::decoys::HTTP_REPLY.size(), MSG_NOSIGNAL);
        finish(fd, std::move(payload));
    }

    void finish(int fd, std::string payload) {
        auto it = connections.find(fd);
        const std::string ip = it->second.ip;
        connections.erase(it);
        shutdown(fd, SHUT_RDWR);
        close(fd); // also leaves the epoll set
        const std::string line = vantrel::event_line(vantrel::decoys::make_event(vantrel::est_timestamp_now(), ip, port,
                                                                                 std::move(payload))) +
                                 "\r\n";
        (void)!write(log_fd, line.data(), line.size());
    }

    int port;
    std::string banner;
    int stop_fd;
    int log_fd = -1;
    int listen_fd = -1;
    int ep = -1;
    std::unordered_map<int, Conn> connections;
    std::deque<std::pair<Clock::time_point, int>> deadlines;
};

// ---------------------------------------------------------------------------------------
// A server in a child process: it writes one byte when it listens, runs until a byte
// arrives on its stop pipe, and then reports its peak and starting RSS.

enum class ServerKind { decoys, reference, decoys_interactive };

struct ServerRun {
    pid_t pid = -1;
    int stop_write = -1;
    int report_read = -1;
    fs::path dir;
};

ServerRun start_server(ServerKind kind, int port) {
    char templ[] = "/tmp/vantrel-decoy-load-XXXXXX";
    ServerRun run;
    run.dir = mkdtemp(templ);
    int stop_pipe[2], report_pipe[2];
    if (pipe(stop_pipe) != 0 || pipe(report_pipe) != 0) {
        std::perror("pipe");
        std::exit(2);
    }
    run.pid = fork();
    if (run.pid == 0) {
        close(stop_pipe[1]);
        close(report_pipe[0]);
        pin_to(server_cpu);
        const long rss_start = status_kib("VmRSS");
        char ok = 1;
        if (kind == ServerKind::decoys || kind == ServerKind::decoys_interactive) {
            vantrel::set_app_dir(run.dir);
            vantrel::DecoyOptions options;
            if (kind == ServerKind::decoys_interactive)
                options.mode = vantrel::decoys::DecoyMode::interactive;
            // Every client is 127.0.0.1 here: the per-address caps would measure themselves.
            options.caps.interactive = options.caps.ssh_sessions = options.caps.ssh_key_exchanges = {100'000, 100'000};
            vantrel::HoneypotListenerManager manager(options);
            const vantrel::Status status = manager.listen_port(port);
            if (!status.ok) {
                std::fprintf(stderr, "decoys cannot listen on %d: %s\n", port, status.error.c_str());
                _exit(2);
            }
            (void)!write(report_pipe[1], &ok, 1);
            char byte;
            (void)!read(stop_pipe[0], &byte, 1);
            manager.stop();
        } else {
            ReferenceServer server(port, run.dir / "reference.log", stop_pipe[0]);
            (void)!write(report_pipe[1], &ok, 1);
            server.run();
        }
        const long figures[2] = {status_kib("VmHWM"), rss_start};
        (void)!write(report_pipe[1], figures, sizeof figures);
        _exit(0);
    }
    close(stop_pipe[0]);
    close(report_pipe[1]);
    run.stop_write = stop_pipe[1];
    run.report_read = report_pipe[0];
    char ok = 0;
    if (read(run.report_read, &ok, 1) != 1) {
        std::fprintf(stderr, "server did not start\n");
        std::exit(2);
    }
    return run;
}

struct ServerEnd {
    Clock::time_point drained; // when the last of the expected lines was seen
    long peak_rss_kib = 0;
    long start_rss_kib = 0;
    std::size_t lines = 0;
    std::size_t empty_payloads = 0;
};

fs::path log_dir_of(const ServerRun& run) {
    return run.dir / "Log HoneyPot";
}

// Waits until the server has written `expected` lines (or they stop growing), then stops it.
ServerEnd stop_server(ServerRun& run, ServerKind kind, std::size_t expected) {
    const fs::path logs = kind == ServerKind::reference ? run.dir : log_dir_of(run);
    const auto deadline = Clock::now() + 4s;
    std::size_t last = 0;
    auto last_change = Clock::now();
    while (Clock::now() < deadline) {
        const std::size_t now_lines = count_lines(logs);
        if (now_lines != last) {
            last = now_lines;
            last_change = Clock::now();
        }
        if (now_lines >= expected || Clock::now() - last_change > 2500ms)
            break;
        usleep(5000);
    }
    const char byte = 0;
    (void)!write(run.stop_write, &byte, 1);
    ServerEnd end;
    end.drained = last_change;
    long figures[2] = {0, 0};
    if (read(run.report_read, figures, sizeof figures) == sizeof figures) {
        end.peak_rss_kib = figures[0];
        end.start_rss_kib = figures[1];
    }
    int status = 0;
    waitpid(run.pid, &status, 0);
    close(run.stop_write);
    close(run.report_read);
    end.lines = count_lines(logs, &end.empty_payloads);
    std::error_code ec;
    fs::remove_all(run.dir, ec);
    return end;
}

// ---------------------------------------------------------------------------------------
// The load generator: one thread, one epoll, `concurrency` connections in flight.

enum class Mode { connect_close, banner_send, silent };

struct LoadResult {
    std::size_t completed = 0;
    std::size_t failed = 0;
    std::size_t syn_retries = 0; // connect-and-close: connections whose SYN had to be sent again
    double elapsed = 0;
    std::vector<double> latencies; // seconds
};

struct ClientConn {
    Clock::time_point started;
    Clock::time_point connected;
    std::size_t received = 0;
    bool is_connected = false;
    bool sent = false;
};

int open_client(const sockaddr_in& source, const sockaddr_in& target) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    // Every cell comes from its own source address: a fresh space of ports, so sockets
    // in TIME_WAIT from earlier cells never make a connect wait or fail.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source);
    const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (rc != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

bool established(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_ESTABLISHED;
}

LoadResult run_load(Mode mode, int concurrency, int port, const std::string& source_ip, std::size_t max_connections,
                    Clock::duration duration) {
    const sockaddr_in source = address(source_ip.c_str(), 0);
    const sockaddr_in target = address("127.0.0.1", port);
    const int ep = epoll_create1(0);
    std::unordered_map<int, ClientConn> open;
    LoadResult result;
    std::size_t started = 0;
    const auto begin = Clock::now();
    auto count_syn_retries = [&](int fd) {
        tcp_info info{};
        socklen_t len = sizeof info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_total_retrans > 0)
            ++result.syn_retries;
    };
    const auto give_up = begin + duration + 8s;

    auto start_one = [&] {
        const auto t0 = Clock::now();
        const int fd = open_client(source, target);
        ++started;
        if (fd < 0) {
            ++result.failed;
            return;
        }
        // On loopback the handshake usually completes within connect() itself: then that
        // is the connection's latency, not the time this loop takes to come back to it.
        if (mode == Mode::connect_close && established(fd)) {
            count_syn_retries(fd);
            ++result.completed;
            result.latencies.push_back(seconds(Clock::now() - t0));
            close(fd);
            return;
        }
        open[fd] = ClientConn{t0, {}, 0, false, false};
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    };
    auto done = [&](int fd, bool ok, Clock::time_point from) {
        if (ok) {
            ++result.completed;
            result.latencies.push_back(seconds(Clock::now() - from));
        } else {
            ++result.failed;
        }
        close(fd);
        open.erase(fd);
    };
    auto may_start = [&] {
        return started < max_connections && (mode == Mode::silent || Clock::now() - begin < duration);
    };

    std::vector<epoll_event> events(1024);
    for (;;) {
        // Silent connections are opened in bursts of 500 between polls, so the kernel's
        // queues see a flood but the generator still answers connections that complete.
        int burst = mode == Mode::silent ? 500 : concurrency;
        while (static_cast<int>(open.size()) < concurrency && may_start() && burst-- > 0)
            start_one();
        if (open.empty() && !may_start())
            break;
        if (Clock::now() > give_up) {
            result.failed += open.size();
            for (auto& [fd, conn] : open)
                close(fd);
            open.clear();
            break;
        }
        // Room for more connections (some completed inside connect()): look, don't wait.
        const bool room = static_cast<int>(open.size()) < concurrency && may_start();
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), room ? 0 : 50);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            auto it = open.find(fd);
            if (it == open.end())
                continue;
            ClientConn& c = it->second;
            if (!c.is_connected) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) {
                    done(fd, false, c.started);
                    continue;
                }
                c.is_connected = true;
                c.connected = Clock::now();
                if (mode == Mode::connect_close) {
                    count_syn_retries(fd);
                    done(fd, true, c.started); // latency: connect to established
                    continue;
                }
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.fd = fd;
                epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
                continue;
            }
            char buf[4096];
            const ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got > 0) {
                c.received += static_cast<std::size_t>(got);
                if (mode == Mode::banner_send && !c.sent && c.received >= vantrel::decoys::SSH_BANNER.size()) {
                    c.sent = true;
                    send(fd, CLIENT_HELLO.data(), CLIENT_HELLO.size(), MSG_NOSIGNAL);
                }
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            // End of stream: the server closed. Banner mode: connect to close; silent mode:
            // established to close.
            const bool ok = got == 0 && (mode != Mode::banner_send || c.sent);
            done(fd, ok, mode == Mode::silent ? c.connected : c.started);
        }
    }
    result.elapsed = seconds(Clock::now() - begin);
    close(ep);
    return result;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
    return values[index];
}

struct Cell {
    double rate = 0;
    double p99_ms = 0;
    std::size_t completed = 0;
    std::size_t failed = 0;
    std::size_t syn_retries = 0;
    std::size_t lines = 0;
    long lost = 0;
};

Cell run_cell(ServerKind kind, Mode mode, int concurrency, int port, const std::string& source_ip) {
    ServerRun server = start_server(kind, port);
    const auto begin = Clock::now();
    const LoadResult load = run_load(mode, concurrency, port, source_ip, CELL_MAX_CONNECTIONS, CELL_DURATION);
    const ServerEnd end = stop_server(server, kind, load.completed);
    Cell cell;
    cell.completed = load.completed;
    cell.failed = load.failed;
    cell.syn_retries = load.syn_retries;
    // The server's rate: events recorded per second until the last one was in the log. (In
    // connect-and-close the clients are done long before the server is.)
    const double busy = seconds(end.drained - begin);
    cell.rate = busy > 0 ? static_cast<double>(end.lines) / busy : 0;
    cell.p99_ms = percentile(load.latencies, 0.99) * 1000;
    cell.lines = end.lines;
    cell.lost = static_cast<long>(load.completed) - static_cast<long>(end.lines);
    return cell;
}

// ---- Interactive HTTP: the web decoy against nginx serving the same page ----

constexpr int HTTP_PORT = 8080;
constexpr int NGINX_PORT = 18080;
constexpr auto HTTP_CELL = 2s;

int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in to = address("127.0.0.1", port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Reads one response (head and Content-Length body) from `fd`, keeping what follows in
// `pending`; the body, or nothing when the connection ended first.
std::optional<std::string> read_response(int fd, std::string& pending) {
    char buffer[16384];
    for (;;) {
        const auto head_end = pending.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            std::size_t length = 0;
            std::string head = pending.substr(0, head_end);
            for (auto& c : head)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const auto at = head.find("content-length:");
            if (at != std::string::npos)
                length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
            if (pending.size() >= head_end + 4 + length) {
                std::string body = pending.substr(head_end + 4, length);
                pending.erase(0, head_end + 4 + length);
                return body;
            }
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return std::nullopt;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

pid_t start_plain_nginx(const fs::path& dir, int port) {
    fs::create_directories(dir / "tmp");
    std::ofstream out(dir / "nginx.conf");
    out << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (dir / "nginx.pid").string()
        << ";\nerror_log " << (dir / "error.log").string() << ";\n"
        << "events { worker_connections 4096; }\n"
        << "http {\n  access_log off;\n  keepalive_requests 100000;\n"
        << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
        << "  proxy_temp_path " << (dir / "tmp").string() << ";\n"
        << "  fastcgi_temp_path " << (dir / "tmp").string() << ";\n"
        << "  uwsgi_temp_path " << (dir / "tmp").string() << ";\n"
        << "  scgi_temp_path " << (dir / "tmp").string() << ";\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n"
        << "    root " << (dir / "www").string() << ";\n"
        << "    default_type \"text/html; charset=UTF-8\";\n  }\n}\n";
    out.close();
    const std::string conf = (dir / "nginx.conf").string();
    const std::string prefix = dir.string() + "/";
    const pid_t pid = fork();
    if (pid == 0) {
        pin_to(server_cpu);
        execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
        const int fd = connect_to(port);
        if (fd >= 0) {
            close(fd);
            return pid;
        }
        usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// Requests per second from `clients` threads for HTTP_CELL: each request on a connection
// of its own ("Connection: close"), or all on one kept-alive connection per client that is
// opened again whenever the server closes it.
double http_rate(int port, int clients, bool keep_alive, std::size_t& failed) {
    std::atomic<std::size_t> done{0}, errors{0};
    std::atomic<bool> stop{false};
    const std::string request = keep_alive ? "GET / HTTP/1.1\r\nHost: bench\r\nUser-Agent: decoy_load\r\n\r\n"
                                           : "GET / HTTP/1.1\r\nHost: bench\r\nUser-Agent: decoy_load\r\n"
                                             "Connection: close\r\n\r\n";
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            int fd = -1;
            std::string pending;
            while (!stop) {
                if (fd < 0) {
                    fd = connect_to(port);
                    pending.clear();
                    if (fd < 0) {
                        ++errors;
                        continue;
                    }
                }
                if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
                    !read_response(fd, pending)) {
                    close(fd);
                    fd = -1;
                    ++errors;
                    continue;
                }
                ++done;
                if (!keep_alive) {
                    close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0)
                close(fd);
        });
    }
    std::this_thread::sleep_for(HTTP_CELL);
    stop = true;
    for (auto& t : threads)
        t.join();
    failed = errors;
    return done / seconds(Clock::now() - start);
}

void interactive_http() {
    std::printf("\ninteractive HTTP (decoy_mode interactive, port %d) vs nginx serving the same page\n", HTTP_PORT);
    ServerRun server = start_server(ServerKind::decoys_interactive, HTTP_PORT);
    // The page nginx serves: the very bytes the decoy answers on "/".
    std::string body;
    {
        const int fd = connect_to(HTTP_PORT);
        const std::string request = "GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
        std::string pending;
        if (fd >= 0 && write(fd, request.data(), request.size()) > 0)
            body = read_response(fd, pending).value_or("");
        if (fd >= 0)
            close(fd);
    }
    if (body.empty()) {
        std::printf("  the decoy gave no page; skipped\n");
    }
    const fs::path nginx_dir = server.dir / "nginx";
    fs::create_directories(nginx_dir / "www");
    std::ofstream(nginx_dir / "www" / "index.html", std::ios::binary) << body;
    const pid_t nginx = body.empty() ? -1 : start_plain_nginx(nginx_dir, NGINX_PORT);
    if (!body.empty() && nginx < 0)
        std::printf("  nginx could not be started; skipped\n");
    if (nginx > 0) {
        std::printf("  page of %zu bytes; %-22s %7s %12s %12s %7s %7s\n", body.size(), "mode", "clients", "decoy req/s",
                    "nginx req/s", "ratio", "failed");
        for (const bool keep_alive : {false, true}) {
            for (const int clients : {16, 64}) {
                std::size_t failed_decoy = 0, failed_nginx = 0;
                const double decoy = http_rate(HTTP_PORT, clients, keep_alive, failed_decoy);
                const double reference = http_rate(NGINX_PORT, clients, keep_alive, failed_nginx);
                std::printf("  %-42s %7d %12.0f %12.0f %7.2f %7zu\n",
                            keep_alive ? "keep-alive" : "new connection per request", clients, decoy, reference,
                            reference > 0 ? decoy / reference : 0.0, failed_decoy + failed_nginx);
                std::fflush(stdout);
            }
        }
        kill(nginx, SIGTERM);
        waitpid(nginx, nullptr, 0);
    }
    (void)stop_server(server, ServerKind::decoys_interactive, 0);
}

} // namespace

int main(int argc, char** argv) {
    // As root, run in a network namespace of our own: the ports are ours, nothing leaks.
    if (geteuid() == 0 && std::getenv("VANTREL_DECOY_LOAD_NETNS") == nullptr) {
        setenv("VANTREL_DECOY_LOAD_NETNS", "1", 1);
        std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("--net"), const_cast<char*>("--fork"),
                                const_cast<char*>("--")};
        // Our own path, read before the exec: after it /proc/self/exe is unshare itself.
        std::error_code ec;
        static std::string self = fs::read_symlink("/proc/self/exe", ec).string();
        args.push_back(self.data());
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("unshare", args.data());
        std::fprintf(stderr, "unshare not available (%s); running in this network namespace\n", std::strerror(errno));
    }
    if (std::getenv("VANTREL_DECOY_LOAD_NETNS") != nullptr)
        bring_loopback_up();
    raise_fd_limit();
    choose_cpus();
    pin_to(client_cpu);
    const auto bench_start = Clock::now();

    // --interactive: only the interactive HTTP figures.
    if (argc > 1 && std::string(argv[1]) == "--interactive") {
        interactive_http();
        return 0;
    }
    std::printf("decoy_load: decoys (2 io threads + append worker) vs single-threaded epoll reference\n");
    std::printf("server cpu %d, load generator cpu %d; cells of %.1f s or %zu connections\n\n", server_cpu, client_cpu,
                std::chrono::duration<double>(CELL_DURATION).count(), CELL_MAX_CONNECTIONS);
    std::printf("%-15s %7s %-10s %10s %9s %9s %7s %7s %6s %5s\n", "mode", "clients", "server", "conn/s", "p99 ms",
                "completed", "failed", "lines", "lost", "syn+");

    int source = 2;
    struct Row {
        const char* name;
        Mode mode;
        int port;
    };
    const Row rows[] = {{"connect-close", Mode::connect_close, PLAIN_PORT},
                        {"banner-send", Mode::banner_send, BANNER_PORT}};
    for (const Row& row : rows) {
        for (const int clients : {1, 64, 512}) {
            Cell cells[2];
            const ServerKind kinds[2] = {ServerKind::decoys, ServerKind::reference};
            for (int k = 0; k < 2; ++k) {
                const std::string ip = "127.0.0." + std::to_string(source++);
                cells[k] = run_cell(kinds[k], row.mode, clients, row.port, ip);
                std::printf("%-15s %7d %-10s %10.0f %9.3f %9zu %7zu %7zu %6ld %5zu\n", row.name, clients,
                            k == 0 ? "decoys" : "reference", cells[k].rate, cells[k].p99_ms, cells[k].completed,
                            cells[k].failed, cells[k].lines, cells[k].lost, cells[k].syn_retries);
                std::fflush(stdout);
            }
            std::printf("%-15s %7d ratio decoys/reference: %.2f\n", row.name, clients,
                        cells[1].rate > 0 ? cells[0].rate / cells[1].rate : 0.0);
        }
    }

    // Silent connections, all held at once: each waits out the read limit.
    {
        ServerRun server = start_server(ServerKind::decoys, SILENT_PORT);
        const LoadResult load = run_load(Mode::silent, SILENT_CONNECTIONS, SILENT_PORT,
                                         "127.0.0." + std::to_string(source++), SILENT_CONNECTIONS, 0s);
        const ServerEnd end = stop_server(server, ServerKind::decoys, load.completed);
        std::printf("\nsilent connections held at once: %d\n", SILENT_CONNECTIONS);
        std::printf("  completed %zu, failed %zu, event lines %zu, of them \"[Empty Connection]\" %zu, lost %ld\n",
                    load.completed, load.failed, end.lines, end.empty_payloads,
                    static_cast<long>(load.completed) - static_cast<long>(end.lines));
        std::printf("  close time (established to closed): p50 %.3f s, p99 %.3f s, max %.3f s\n",
                    percentile(load.latencies, 0.50), percentile(load.latencies, 0.99),
                    percentile(load.latencies, 1.0));
        std::printf("  server peak RSS %.1f MiB (%.1f MiB at start)\n", end.peak_rss_kib / 1024.0,
                    end.start_rss_kib / 1024.0);
    }
    interactive_http();
    std::printf("\nwhole run %.1f s\n", seconds(Clock::now() - bench_start));
    return 0;
}
