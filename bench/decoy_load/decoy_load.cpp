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
// runs only that part). `--whole-program` runs the built program itself, console and alert
// road included, on one core against the reference on the same core; `--writer` measures the
// event writer's batching. README.md beside this file has the details and the figures.

#include "core/app_files.h"
#include "core/eastern_time.h"
#include "core/event_log.h"
#include "decoys/decoy_protocol.h"
#include "decoys/event_writer.h"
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
#include <sstream>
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

// A cell stops starting new connections after 1.5 s or 12,000 starts, whichever comes first;
// silent mode ignores the time.
constexpr auto CELL_DURATION = 1500ms;
constexpr std::size_t CELL_MAX_CONNECTIONS = 12000;
constexpr int SILENT_CONNECTIONS = 10000;
constexpr int BANNER_PORT = 2222; // SSH banner, no reply
constexpr int PLAIN_PORT = 40000; // silent port: no banner, no reply
constexpr int SILENT_PORT = 3306;
// Sent only in banner-then-send mode, once the whole banner has arrived.
const std::string CLIENT_HELLO = "SSH-2.0-load_client\r\n";

// Both stay -1 unless choose_cpus finds two allowed CPUs. pin_to then does nothing, so on one CPU
// no process is pinned.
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

// Takes the first two CPUs in this process's allowed mask, which need not be 0 and 1.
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

// A new network namespace starts with lo down. This reads lo's flags and sets IFF_UP. Errors,
// including a failed socket, are ignored.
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

// Ten thousand held connections need descriptors on both ends. The code first asks for 65536 soft
// and hard; if that is refused (raising the hard limit needs privilege), it lifts the soft limit
// to the existing hard limit.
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

// Returns the number after "Field:" in /proc/self/status, given in kB (for example "VmHWM:   5120
// kB" gives 5120), or -1 when the field is absent.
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

// Counts lines in every file directly inside `dir`, without recursion. An empty-connection line is
// recognised by the literal JSON text of its payload. A missing directory sets `ec`, so the loop
// runs zero times and returns 0.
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
        : ReferenceServer(std::vector<int>{port}, log, stop_fd) {}
    // Opens the log for append, listens on every port (exiting with 2 if bind or listen fails) and
    // watches `stop_fd`, so a byte written there ends run().
    ReferenceServer(const std::vector<int>& ports, const fs::path& log, int stop_fd) : stop_fd(stop_fd) {
        log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ep = epoll_create1(0);
        for (const int port : ports) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            const int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            const sockaddr_in any = address("0.0.0.0", port);
            if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || listen(fd, SOMAXCONN) != 0) {
                std::perror("reference listen");
                std::exit(2);
            }
            listeners[fd] = port;
            add(fd, EPOLLIN);
        }
        add(stop_fd, EPOLLIN);
    }

    // Every deadline is now plus the same IO_TIME_LIMIT, taken in order, so `deadlines` stays
    // sorted by appending. The front entry alone sets the epoll timeout, or -1 when nothing is
    // pending.
    void run() {
        std::vector<epoll_event> events(1024);
        for (;;) {
            int timeout = -1;
            if (!deadlines.empty()) {
                const auto left = deadlines.front().first - Clock::now();
                // Rounding up to whole milliseconds keeps the loop from waking just before the
                // deadline and spinning at timeout 0; an overdue deadline clamps to 0.
                timeout =
                    std::max<int>(0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
            }
            const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                // Stopping returns at once: open connections are neither logged nor closed.
                if (fd == stop_fd)
                    return;
                if (const auto listener = listeners.find(fd); listener != listeners.end())
                    accept_all(listener->first, listener->second);
                else
                    serve(fd);
            }
            const auto now = Clock::now();
            // Stale entries are skipped by comparing the stored deadline, either because the
            // connection already finished or because its descriptor number was reused with a later
            // deadline. Live ones are finished as empty connections.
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
        int port;
        Clock::time_point deadline;
    };

    void add(int fd, uint32_t what) {
        epoll_event ev{};
        ev.events = what;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }

    // Accepts until accept4 fails, normally with EAGAIN on the nonblocking listener, so one
    // readiness event drains the whole backlog. The banner is sent once without checking for a
    // partial send, and the connection's deadline starts at accept.
    void accept_all(int listen_fd, int port) {
        const std::string_view banner = vantrel::decoys::banner_for_port(port);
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
            connections[fd] = Conn{ip, port, deadline};
            deadlines.emplace_back(deadline, fd);
            add(fd, EPOLLIN);
        }
    }

    // Does one read per connection. A spurious wakeup (EAGAIN) leaves it open. A close (n == 0) or
    // other error records the empty payload. Data is decoded. The HTTP reply goes only where the
    // port calls for it and the read did not fail.
    void serve(int fd) {
        char buf[vantrel::decoys::READ_LIMIT];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        std::string payload(vantrel::decoys::EMPTY_CONNECTION_PAYLOAD);
        if (n > 0)
            payload = vantrel::decoys::decode_payload(std::string_view(buf, static_cast<std::size_t>(n)));
        if (n >= 0 && vantrel::decoys::sends_http_reply(connections[fd].port))
            send(fd, vantrel::decoys::HTTP_REPLY.data(), vantrel::decoys::HTTP_REPLY.size(), MSG_NOSIGNAL);
        finish(fd, std::move(payload));
    }

    // Requires `fd` to be in `connections`. It closes first and then formats and appends the line
    // with a single write(), so every connection costs exactly one log write.
    void finish(int fd, std::string payload) {
        auto it = connections.find(fd);
        const std::string ip = it->second.ip;
        const int port = it->second.port;
        connections.erase(it);
        shutdown(fd, SHUT_RDWR);
        close(fd); // also leaves the epoll set
        const std::string line = vantrel::event_line(vantrel::decoys::make_event(vantrel::est_timestamp_now(), ip, port,
                                                                                 std::move(payload))) +
                                 "\r\n";
        (void)!write(log_fd, line.data(), line.size());
    }

    int stop_fd;
    int log_fd = -1;
    int ep = -1;
    // Whether a ready descriptor is a listener is decided by lookup here; every other descriptor
    // except `stop_fd` is a client.
    std::unordered_map<int, int> listeners; // listening descriptor to its port
    std::unordered_map<int, Conn> connections;
    std::deque<std::pair<Clock::time_point, int>> deadlines;
};

// ---------------------------------------------------------------------------------------
// A server in a child process: it writes one byte when it listens, runs until a byte
// arrives on its stop pipe, and then reports its peak and starting RSS.

enum class ServerKind { decoys, reference, decoys_interactive };

// Holds the parent's pipe ends: a byte written on `stop_write` stops the child, and `report_read`
// delivers the ready byte and then the two RSS figures.
struct ServerRun {
    pid_t pid = -1;
    int stop_write = -1;
    int report_read = -1;
    fs::path dir;
};

// Each run gets a fresh temp directory as its app directory or log location. The child announces
// readiness with one byte and later reports peak and starting RSS as two longs. The parent blocks
// until the ready byte arrives and exits with 2 if the child dies first.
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
        // Measured before any listener exists, as the baseline printed next to the peak.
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
                // _exit in the forked child skips the parent's atexit handlers and static
                // destructors.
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
        // VmHWM is the child's peak resident set over its whole life, written after the server has
        // stopped.
        const long figures[2] = {status_kib("VmHWM"), rss_start};
        (void)!write(report_pipe[1], figures, sizeof figures);
        _exit(0);
    }
    // Closing the child's ends here lets the read below see end-of-file if the child exits without
    // writing.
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
    // The reference writes straight into the run directory; the decoys write under "Log HoneyPot"
    // in their app directory.
    const fs::path logs = kind == ServerKind::reference ? run.dir : log_dir_of(run);
    // Waits at most 4 s. It stops early once `expected` lines exist or the count has not changed
    // for 2.5 s. With expected 0 it stops at the first check.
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
    // This is the time of the last observed growth in the line count, or the start of the wait if
    // the count never moved.
    end.drained = last_change;
    long figures[2] = {0, 0};
    // The RSS figures are kept only if the full 16 bytes arrive; otherwise they stay 0.
    if (read(run.report_read, figures, sizeof figures) == sizeof figures) {
        end.peak_rss_kib = figures[0];
        end.start_rss_kib = figures[1];
    }
    int status = 0;
    waitpid(run.pid, &status, 0);
    close(run.stop_write);
    close(run.report_read);
    // Recounted after the child has exited, so lines written while stopping are included.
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
    std::vector<double> latencies;        // seconds
    std::vector<double> banner_latencies; // banner-then-send: connect to the whole banner line, seconds
};

struct ClientConn {
    Clock::time_point started;
    Clock::time_point connected;
    std::size_t received = 0;
    bool is_connected = false;
    bool sent = false;
};

// Starts a nonblocking connect and returns the descriptor even while it is still in progress
// (EINPROGRESS). Bind errors are not checked.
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

// Reads the TCP state through TCP_INFO, letting a connect that already completed be recognised
// without waiting for epoll.
bool established(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_ESTABLISHED;
}

// Runs on one thread and keeps up to `concurrency` connections in flight. It starts more until
// `max_connections` or `duration` runs out (silent mode watches only the count). Leftovers are
// abandoned as failed 8 s after `duration`.
LoadResult run_load(Mode mode, int concurrency, int port, const std::string& source_ip, std::size_t max_connections,
                    Clock::duration duration) {
    const sockaddr_in source = address(source_ip.c_str(), 0);
    const sockaddr_in target = address("127.0.0.1", port);
    const int ep = epoll_create1(0);
    std::unordered_map<int, ClientConn> open;
    LoadResult result;
    std::size_t started = 0;
    const auto begin = Clock::now();
    // A connection is counted when it has had any retransmission so far; at connect time only the
    // SYN could have been resent.
    auto count_syn_retries = [&](int fd) {
        tcp_info info{};
        socklen_t len = sizeof info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_total_retrans > 0)
            ++result.syn_retries;
    };
    const auto give_up = begin + duration + 8s;

    // `started` grows even when open_client fails, so failed opens still use up the cell's
    // connection budget.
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
        // EPOLLOUT fires when the pending connect either completes or fails.
        open[fd] = ClientConn{t0, {}, 0, false, false};
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    };
    // Latency is measured from `from`, which the caller chooses per mode. The descriptor is closed
    // before its map entry is erased.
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
        // Ends when nothing is open and nothing more may start.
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
        // Polls without waiting while there is room for new connections; otherwise it waits up to
        // 50 ms.
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), room ? 0 : 50);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            auto it = open.find(fd);
            if (it == open.end())
                continue;
            ClientConn& c = it->second;
            // The first event on a pending connect is writability; SO_ERROR tells success from a
            // failure such as a refused connection.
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
                // Banner and silent connections then wait for data or the server's close.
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
                // The banner counts as complete by byte count alone, once as many bytes as
                // SSH_BANNER holds have arrived; the reply is sent only once.
                if (mode == Mode::banner_send && !c.sent && c.received >= vantrel::decoys::SSH_BANNER.size()) {
                    c.sent = true;
                    result.banner_latencies.push_back(seconds(Clock::now() - c.started));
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

// Takes a copy, sorts it and rounds p*(n-1) to the nearest index. With 1000 values, p=0.99 gives
// 989.01+0.5 → 989, and p=1.0 gives the maximum.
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

// Each cell gets a fresh server, and `begin` is taken before the load starts. stop_server then
// waits for as many lines as the client completed connections.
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
    // Signed: it is negative when the log holds more lines than the client counted as completed.
    cell.lost = static_cast<long>(load.completed) - static_cast<long>(end.lines);
    return cell;
}

// ---- Interactive HTTP: the web decoy against nginx serving the same page ----

constexpr int HTTP_PORT = 8080;
constexpr int NGINX_PORT = 18080;
constexpr auto HTTP_CELL = 2s;

// A blocking connect with TCP_NODELAY so small requests go out at once. The 5-second receive limit
// turns a stalled server into a failed read_response.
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
        // End of stream, an error or the 5-second receive limit all end with no response.
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return std::nullopt;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

// Writes a config that runs nginx in the foreground as one unprivileged worker, with no access
// log, every temp path inside `dir`, and `www` as the root. It then waits up to 100 × 20 ms = 2 s
// for the port to accept, and otherwise kills nginx and returns -1.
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
    // Divides by the time through the joins, which is slightly longer than HTTP_CELL.
    return done / seconds(Clock::now() - start);
}

// Fetches the decoy's "/" page and writes it as nginx's index.html, so both servers send the same
// bytes. With no page, or no nginx, the figures are skipped but the decoy is still stopped.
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
        // Each setting runs the decoy first and then nginx, one after the other with the same
        // client count, so the ratio compares like with like.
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

// ---- The whole program on one core against the reference on the same core ----
//
// The real binary (console offscreen, watcher, webhook to a receiver here, dashboard polled
// once a second) runs pinned to the server core, a fresh copy for each cell; the reference
// serves the same cells on the same core, each right after the program's. Sources are 10.77.x.1 (the
// program's internal test range: no geolocation, no firewall block, the rest of the alert
// road as usual), a fresh one per cell.

constexpr int FLOOD_PORT = 23;
// At 2000 per second, the flood starts a connection every 500 µs.
constexpr int FLOOD_RATE = 2000; // connections (alerts) per second
constexpr int DASHBOARD_PORT = 8090;
const std::string BENCH_WEB_PASS = "decoy-load-bench";

// Makes all of 10.77.0.0/16 and 10.78.0.0/16 local, like 127.0.0.0/8: sources to bind to.
void add_internal_sources() {
    for (const char* range : {"10.77.0.0/16", "10.78.0.0/16"}) {
        const std::string command = std::string("ip route add local ") + range + " dev lo 2>/dev/null";
        (void)!std::system(command.c_str());
    }
}

// Answers every webhook post with 204 and counts them.
class WebhookReceiver {
public:
    // Binds an ephemeral port, which getsockname reads back for the webhook URL, then serves one
    // connection at a time on its own thread.
    WebhookReceiver() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in any = address("127.0.0.1", 0);
        bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
        listen(fd, 64);
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        port = ntohs(bound.sin_port);
        thread = std::thread([this] { run(); });
    }
    // `stop` is set before the listening socket is shut down, so the loop ends once the blocked
    // accept returns.
    ~WebhookReceiver() {
        stop = true;
        shutdown(fd, SHUT_RDWR);
        thread.join();
        close(fd);
    }
    int port = 0;
    std::atomic<std::size_t> posts{0};

private:
    // Reads one request per connection. Once the head and Content-Length body are complete it
    // counts a post and answers 204. The 2-second receive limit stops a silent client from holding
    // up the rest.
    void run() {
        while (!stop) {
            const int c = accept(fd, nullptr, nullptr);
            if (c < 0)
                continue;
            timeval limit{2, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string pending;
            for (;;) {
                const auto head_end = pending.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    std::string head = pending.substr(0, head_end);
                    for (auto& ch : head)
                        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                    const auto at = head.find("content-length:");
                    const std::size_t length =
                        at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 15, nullptr, 10);
                    if (pending.size() >= head_end + 4 + length) {
                        ++posts;
                        const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
                        (void)!write(c, reply.data(), reply.size());
                        break;
                    }
                }
                char buf[16384];
                const ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                pending.append(buf, static_cast<std::size_t>(n));
            }
            close(c);
        }
    }
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// The operator's tablet: GET /api/data once a second (curl, a new TLS connection each time).
class DashboardPoller {
public:
    // `thread` is declared after `answered` and `stop`, so both already exist when run() starts.
    DashboardPoller() : thread([this] { run(); }) {}
    ~DashboardPoller() {
        stop = true;
        thread.join();
    }
    std::atomic<std::size_t> answered{0};

private:
    // Runs curl once a second with -k (no certificate check) and -f (HTTP errors give a nonzero
    // exit), so `answered` counts only successful responses; a missing curl exits 127. The 50 ms
    // sleeps let `stop` end the wait quickly.
    void run() {
        const std::string credentials = "admin:" + BENCH_WEB_PASS;
        const std::string url = "https://127.0.0.1:" + std::to_string(DASHBOARD_PORT) + "/api/data";
        while (!stop) {
            const auto next = Clock::now() + 1s;
            const pid_t pid = fork();
            if (pid == 0) {
                const int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
                dup2(null, 2);
                execlp("curl", "curl", "-skf", "--max-time", "5", "-o", "/dev/null", "-u", credentials.c_str(),
                       url.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            int status = 0;
            if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
                ++answered;
            while (!stop && Clock::now() < next)
                std::this_thread::sleep_for(50ms);
        }
    }
    std::atomic<bool> stop{false};
    std::thread thread;
};

// FLOOD_RATE connections a second to FLOOD_PORT, each sending one line and closing its side
// (one event line, one alert each), until stopped.
struct FloodResult {
    std::size_t started = 0;
    std::size_t completed = 0;
};

class Flood {
public:
    // `thread` is the last member, so `source`, `stop` and `result` exist before run() starts.
    explicit Flood(const std::string& source_ip) : source(address(source_ip.c_str(), 0)), thread([this] { run(); }) {}
    FloodResult finish() {
        stop = true;
        thread.join();
        return result;
    }

private:
    // Connection k is due at begin + k × 500 µs. When behind, several start at once to catch up,
    // with at most 4096 open. After stop it only drains open connections, giving up 60 s after
    // `begin`.
    void run() {
        const sockaddr_in target = address("127.0.0.1", FLOOD_PORT);
        const int ep = epoll_create1(0);
        std::unordered_map<int, bool> open; // descriptor -> line sent
        const auto begin = Clock::now();
        const auto interval = std::chrono::nanoseconds(1'000'000'000 / FLOOD_RATE);
        std::vector<epoll_event> events(256);
        while (!stop || !open.empty()) {
            if (stop && Clock::now() - begin > 60s)
                break;
            // `started` advances even when open_client fails, so a failed open keeps its place in
            // the schedule instead of being retried.
            while (!stop && Clock::now() >= begin + interval * static_cast<long>(result.started) &&
                   open.size() < 4096) {
                ++result.started;
                const int fd = open_client(source, target);
                if (fd < 0)
                    continue;
                open[fd] = false;
                epoll_event ev{};
                ev.events = EPOLLOUT | EPOLLIN;
                ev.data.fd = fd;
                epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            }
            const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                auto it = open.find(fd);
                if (it == open.end())
                    continue;
                // On first writability it sends the line, half-closes, and then waits only for the
                // server's close.
                if (!it->second && (events[i].events & EPOLLOUT)) {
                    it->second = true;
                    static const char line[] = "FLOOD\r\n";
                    send(fd, line, sizeof line - 1, MSG_NOSIGNAL);
                    shutdown(fd, SHUT_WR);
                    epoll_event ev{};
                    ev.events = EPOLLIN;
                    ev.data.fd = fd;
                    epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
                    continue;
                }
                char buf[4096];
                const ssize_t got = recv(fd, buf, sizeof buf, 0);
                if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
                    continue;
                // Counted as completed only on a clean end of stream after the line went out;
                // errors just close.
                if (got == 0 && it->second)
                    ++result.completed;
                close(fd);
                open.erase(it);
            }
        }
        for (auto& [fd, sent] : open)
            close(fd);
        close(ep);
    }

    sockaddr_in source;
    std::atomic<bool> stop{false};
    FloodResult result;
    std::thread thread; // last: starts after the members it uses
};

// CPU time (user + system, clock ticks) a process has used so far, all its threads.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close_paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::strtol(field.c_str(), nullptr, 10);
        if (i == 15) {
            stime = std::strtol(field.c_str(), nullptr, 10);
            break;
        }
    }
    return utime + stime;
}

// Waits until the process is (almost) idle: its backlog of alerts is worked off. Seconds waited.
double settle(pid_t pid, Clock::duration limit) {
    const auto begin = Clock::now();
    long last = cpu_ticks(pid);
    while (Clock::now() - begin < limit) {
        std::this_thread::sleep_for(300ms);
        const long now = cpu_ticks(pid);
        if (now - last <= 2) // under ~7% of a core (100 ticks a second)
            break;
        last = now;
    }
    return seconds(Clock::now() - begin);
}

bool accepts(int port) {
    const int fd = connect_to(port);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// `stop_write` is -1 for the program, so stop_whole and whole_cell use it to tell the reference
// from the program.
struct WholeServer {
    pid_t pid = -1;
    int stop_write = -1; // reference only
    fs::path dir;
    fs::path logs;
};

// `extra`: more settings members, each with its leading comma.
WholeServer start_whole_program(const fs::path& binary, bool decoys_first, int webhook_port,
                                const std::string& extra = {}) {
    char templ[] = "/tmp/vantrel-whole-XXXXXX";
    WholeServer s;
    s.dir = mkdtemp(templ);
    s.logs = s.dir / "Log HoneyPot";
    fs::copy_file(binary, s.dir / "HoneypotVantrel");
    std::error_code ec;
    if (fs::is_directory(binary.parent_path() / "resources", ec))
        fs::copy(binary.parent_path() / "resources", s.dir / "resources", fs::copy_options::recursive, ec);
    std::ofstream(s.dir / "honeypot_config.json")
        << "{\"webhook_url\": \"http://127.0.0.1:" << webhook_port << "/hook\", \"web_user\": \"admin\", "
        << "\"web_pass\": \"" << BENCH_WEB_PASS << "\", \"decoys_first\": " << (decoys_first ? "true" : "false")
        << extra << "}";
    const std::string exe = (s.dir / "HoneypotVantrel").string();
    const std::string out = (s.dir / "program.out").string();
    s.pid = fork();
    if (s.pid == 0) {
        pin_to(server_cpu);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        execl(exe.c_str(), exe.c_str(), "-platform", "offscreen", static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline && !(accepts(BANNER_PORT) && accepts(FLOOD_PORT) && accepts(DASHBOARD_PORT)))
        std::this_thread::sleep_for(100ms);
    if (Clock::now() >= deadline) {
        std::fprintf(stderr, "the program did not open its ports; see %s\n", out.c_str());
        kill(s.pid, SIGKILL);
        std::exit(2);
    }
    settle(s.pid, 10s);
    return s;
}

// Runs the reference on both the banner and flood ports in a pinned child, logging into `logs`,
// and returns after the child's ready byte.
WholeServer start_whole_reference() {
    char templ[] = "/tmp/vantrel-whole-ref-XXXXXX";
    WholeServer s;
    s.dir = mkdtemp(templ);
    s.logs = s.dir / "logs";
    fs::create_directories(s.logs);
    int stop_pipe[2], ready_pipe[2];
    if (pipe(stop_pipe) != 0 || pipe(ready_pipe) != 0)
        std::exit(2);
    s.pid = fork();
    if (s.pid == 0) {
        close(stop_pipe[1]);
        close(ready_pipe[0]);
        pin_to(server_cpu);
        ReferenceServer server(std::vector<int>{BANNER_PORT, FLOOD_PORT}, s.logs / "reference.log", stop_pipe[0]);
        char ok = 1;
        (void)!write(ready_pipe[1], &ok, 1);
        server.run();
        _exit(0);
    }
    close(stop_pipe[0]);
    close(ready_pipe[1]);
    char ok = 0;
    (void)!read(ready_pipe[0], &ok, 1);
    close(ready_pipe[0]);
    s.stop_write = stop_pipe[1];
    return s;
}

// The reference stops on its pipe byte and the program on SIGTERM. Either gets up to 150 × 100 ms
// = 15 s before SIGKILL.
void stop_whole(WholeServer& s) {
    if (s.stop_write >= 0) {
        const char byte = 0;
        (void)!write(s.stop_write, &byte, 1);
        close(s.stop_write);
    } else {
        kill(s.pid, SIGTERM);
    }
    int status = 0;
    for (int i = 0; i < 150 && waitpid(s.pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(100ms);
    if (waitpid(s.pid, &status, WNOHANG) == 0) {
        kill(s.pid, SIGKILL);
        waitpid(s.pid, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(s.dir, ec);
}

struct WholeCell {
    double rate = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    std::size_t completed = 0;
    std::size_t failed = 0;
    long lost = 0;
    std::size_t flood_completed = 0;
    double flood_rate = 0;
    double settle_s = 0;
};

// `before` keeps lines already in the log, such as those from startup, out of this cell's count.
// The load and flood share source number N (10.77.N.1 and 10.78.N.1), and `source` then advances
// so the next cell uses fresh addresses.
WholeCell whole_cell(const WholeServer& server, int clients, bool flood, int& source) {
    const std::size_t before = count_lines(server.logs);
    const auto begin = Clock::now();
    std::optional<Flood> flooding;
    if (flood)
        flooding.emplace("10.78." + std::to_string(source) + ".1");
    const LoadResult load = run_load(Mode::banner_send, clients, BANNER_PORT, "10.77." + std::to_string(source) + ".1",
                                     CELL_MAX_CONNECTIONS, CELL_DURATION);
    ++source;
    const FloodResult flooded = flooding ? flooding->finish() : FloodResult{};
    const auto load_end = Clock::now();
    // Every completed connection's line, or until the lines stop growing.
    const std::size_t expected = before + load.completed + flooded.completed;
    std::size_t last = 0;
    auto last_change = Clock::now();
    // Waits for every expected line. It gives up when the count has not grown for 2.5 s or 10 s
    // after the load ended. `last` stays 0 if the log never grows, so `lost` is then all of
    // `expected`.
    while (Clock::now() - last_change < 2500ms && Clock::now() - load_end < 10s) {
        const std::size_t lines = count_lines(server.logs);
        if (lines != last) {
            last = lines;
            last_change = Clock::now();
        }
        if (lines >= expected)
            break;
        std::this_thread::sleep_for(20ms);
    }
    WholeCell cell;
    cell.completed = load.completed;
    cell.failed = load.failed;
    cell.flood_completed = flooded.completed;
    cell.flood_rate = flooded.completed / std::max(1e-9, seconds(load_end - begin));
    // The rate uses the longer of the client's run and the time until the log last grew, so a slow
    // writer lowers it.
    const double busy = std::max(load.elapsed, seconds(last_change - begin));
    cell.rate = busy > 0 ? static_cast<double>(load.completed) / busy : 0;
    cell.p50_ms = percentile(load.banner_latencies, 0.50) * 1000;
    cell.p99_ms = percentile(load.banner_latencies, 0.99) * 1000;
    cell.lost = static_cast<long>(expected) - static_cast<long>(last);
    // The alert road's backlog (watcher, console, webhook) is worked off before the next cell.
    cell.settle_s = server.stop_write >= 0 ? 0 : settle(server.pid, 30s);
    return cell;
}

// The ratio section relies on the reference being the last server and on the row order below:
// index 0 is 1 client, 1 is 64, 2 is 512, and 3 is 64 with the flood.
void whole_program(const fs::path& binary, bool with_old_behaviour, bool with_interactive, bool with_history) {
    add_internal_sources();
    struct Row {
        int clients;
        bool flood;
    };
    const Row rows[] = {{1, false}, {64, false}, {512, false}, {64, true}};
    struct Server {
        const char* name;
        int kind; // 0 program, decoys first; 1 program, decoys_first false; 2 reference;
                  // 3 program, interactive decoys; 4 program, history index on
    };
    std::vector<Server> servers{{"program", 0}};
    if (with_old_behaviour)
        servers.push_back({"program(off)", 1});
    if (with_interactive)
        servers.push_back({"interactive", 3});
    if (with_history)
        servers.push_back({"history", 4});
    servers.push_back({"reference", 2});

    std::printf("decoy_load --whole-program: the whole program (console offscreen, watcher, webhook to a loopback\n"
                "receiver, dashboard polled once a second) and the epoll reference, each pinned to cpu %d; load,\n"
                "flood, receiver and poller on cpu %d. Banner-then-send to port %d; the flood: %d connections/s\n"
                "to port %d, one alert each. Cells of %.1f s.\n\n",
                server_cpu, client_cpu, BANNER_PORT, FLOOD_RATE, FLOOD_PORT,
                std::chrono::duration<double>(CELL_DURATION).count());
    std::printf("%-13s %7s %-6s %9s %8s %8s %9s %6s %5s %9s %6s %6s %8s\n", "server", "clients", "flood", "conn/s",
                "p50 ms", "p99 ms", "completed", "failed", "lost", "flood/s", "posts", "polls", "settle s");

    // Row by row, each server started afresh for its cell, one after the other: a change in
    // what else runs on this machine meets all of a row's servers alike.
    std::vector<std::vector<WholeCell>> cells(servers.size());
    int source = 1;
    for (const Row& row : rows) {
        for (std::size_t k = 0; k < servers.size(); ++k) {
            // A new receiver and poller exist for each cell. The receiver is built first so its
            // port goes into the config, and it outlives stop_whole so late webhook posts are
            // still counted.
            WebhookReceiver receiver;
            std::optional<DashboardPoller> poller;
            const int kind = servers[k].kind;
            const std::string extra = kind == 3   ? ", \"decoy_mode\": \"interactive\""
                                      : kind == 4 ? ", \"history_index\": true"
                                                  : "";
            WholeServer server =
                kind == 2 ? start_whole_reference() : start_whole_program(binary, kind != 1, receiver.port, extra);
            if (servers[k].kind != 2)
                poller.emplace();
            // VANTREL_DECOY_LOAD_PERF=<prefix>: `perf record` of the program through each cell
            // without the flood, into <prefix>-<clients>.data.
            pid_t perf = -1;
            // Profiling attaches only to the default program in flood-free cells, with a 500 ms
            // head start. SIGINT afterwards makes perf finish its file.
            if (const char* prefix = std::getenv("VANTREL_DECOY_LOAD_PERF");
                prefix && servers[k].kind == 0 && !row.flood) {
                const std::string out = std::string(prefix) + "-" + std::to_string(row.clients) + ".data";
                const std::string target = std::to_string(server.pid);
                perf = fork();
                if (perf == 0) {
                    execlp("perf", "perf", "record", "-q", "-g", "-F", "2000", "-o", out.c_str(), "-p", target.c_str(),
                           static_cast<char*>(nullptr));
                    _exit(127);
                }
                std::this_thread::sleep_for(500ms);
            }
            const WholeCell cell = whole_cell(server, row.clients, row.flood, source);
            if (perf > 0) {
                kill(perf, SIGINT);
                waitpid(perf, nullptr, 0);
            }
            cells[k].push_back(cell);
            // The poll count is read before reset() joins the poller thread.
            const std::size_t polls = poller ? poller->answered.load() : 0;
            poller.reset();
            stop_whole(server);
            std::printf("%-13s %7d %-6s %9.0f %8.3f %8.3f %9zu %6zu %5ld %9.0f %6zu %6zu %8.1f\n", servers[k].name,
                        row.clients, row.flood ? "2000/s" : "-", cell.rate, cell.p50_ms, cell.p99_ms, cell.completed,
                        cell.failed, cell.lost, cell.flood_rate, receiver.posts.load(), polls, cell.settle_s);
            std::fflush(stdout);
        }
    }

    std::printf("\nratios against the reference (targets: p99 at 1 client <= max(2x, 1 ms); 64 clients >= 0.9x;\n"
                "64 clients with the flood >= 0.6x; 0 lost)\n");
    const std::size_t ref = servers.size() - 1;
    for (std::size_t k = 0; k < ref; ++k) {
        const auto& c = cells[k];
        const auto& r = cells[ref];
        // With a reference p99 of 0.3 ms, the allowance is max(0.6, 1.0) = 1.0 ms.
        const double p99_allowed = std::max(2 * r[0].p99_ms, 1.0);
        long lost = 0;
        for (const auto& cell : c)
            lost += cell.lost;
        std::printf("%-13s p99 at 1 client %.3f ms (allowed %.3f): %s; 64 clients %.2fx: %s; 512 clients %.2fx; "
                    "64 + flood %.2fx: %s; lost %ld: %s\n",
                    servers[k].name, c[0].p99_ms, p99_allowed, c[0].p99_ms <= p99_allowed ? "met" : "MISSED",
                    c[1].rate / r[1].rate, c[1].rate >= 0.9 * r[1].rate ? "met" : "MISSED", c[2].rate / r[2].rate,
                    c[3].rate / r[3].rate, c[3].rate >= 0.6 * r[3].rate ? "met" : "MISSED", lost,
                    lost == 0 ? "met" : "MISSED");
    }
}

// ---- The event writer: batched appends on a thread of its own, against each decoy thread
// appending its own line (the file work under the event log's lock) ----

void writer_batching() {
    constexpr int THREADS = 2; // as many as the decoys' io threads
    constexpr int EACH = 20000;
    std::printf("event writer: %d threads pushing %d records each into the day's log\n", THREADS, EACH);
    std::printf("  %-34s %12s %12s %12s %10s\n", "how", "push p50 us", "push p99 us", "all on disk s", "lines");
    for (const bool batched : {true, false}) {
        char templ[] = "/tmp/vantrel-writer-XXXXXX";
        const fs::path dir = mkdtemp(templ);
        vantrel::set_app_dir(dir);
        std::vector<std::vector<double>> waits(THREADS);
        const auto begin = Clock::now();
        {
            // The writer exists only in the batched run; leaving the block stops it after the
            // threads have joined.
            std::optional<vantrel::decoys::EventWriter> writer;
            if (batched)
                writer.emplace();
            std::vector<std::thread> threads;
            for (int t = 0; t < THREADS; ++t) {
                threads.emplace_back([&, t] {
                    waits[t].reserve(EACH);
                    for (int i = 0; i < EACH; ++i) {
                        auto record =
                            vantrel::decoys::make_event(vantrel::est_timestamp_now(), "10.0.0." + std::to_string(t + 1),
                                                        BANNER_PORT, "SSH-2.0-load_client " + std::to_string(i));
                        const auto t0 = Clock::now();
                        if (batched) {
                            writer->push(std::move(record));
                        } else {
                            // The unbatched path appends a one-record vector per event from the
                            // producing thread itself.
                            std::vector<vantrel::EventRecord> one;
                            one.push_back(std::move(record));
                            (void)vantrel::append_events(one);
                        }
                        waits[t].push_back(seconds(Clock::now() - t0) * 1e6);
                    }
                });
            }
            for (auto& t : threads)
                t.join();
        } // the writer's stop(): everything pushed is on disk
        const double on_disk = seconds(Clock::now() - begin);
        std::vector<double> all;
        for (auto& w : waits)
            all.insert(all.end(), w.begin(), w.end());
        std::printf("  %-34s %12.2f %12.2f %12.3f %10zu\n",
                    batched ? "batched (EventWriter)" : "one append per record, on the decoy", percentile(all, 0.5),
                    percentile(all, 0.99), on_disk, count_lines(dir / "Log HoneyPot"));
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
}

} // namespace

// As root, the program re-executes itself under unshare with a new network namespace, adding a pid
// namespace with its own /proc for --whole-program. The environment variable keeps the re-executed
// copy from doing this again.
int main(int argc, char** argv) {
    // As root, run in a network namespace of our own: the ports are ours, nothing leaks.
    if (geteuid() == 0 && std::getenv("VANTREL_DECOY_LOAD_NETNS") == nullptr) {
        // Set before the exec so the copy started under unshare inherits it and skips this branch.
        setenv("VANTREL_DECOY_LOAD_NETNS", "1", 1);
        std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("--net"), const_cast<char*>("--fork")};
        // The program stops every other copy of itself at start: only those in a pid
        // namespace of our own.
        if (argc > 1 && std::string(argv[1]) == "--whole-program") {
            args.push_back(const_cast<char*>("--pid"));
            args.push_back(const_cast<char*>("--mount-proc"));
        }
        args.push_back(const_cast<char*>("--"));
        // Our own path, read before the exec: after it /proc/self/exe is unshare itself.
        std::error_code ec;
        static std::string self = fs::read_symlink("/proc/self/exe", ec).string();
        args.push_back(self.data());
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        // execvp returns only on failure; the run then continues in the current namespace with the
        // variable still set.
        execvp("unshare", args.data());
        std::fprintf(stderr, "unshare not available (%s); running in this network namespace\n", std::strerror(errno));
    }
    if (std::getenv("VANTREL_DECOY_LOAD_NETNS") != nullptr)
        bring_loopback_up();
    raise_fd_limit();
    choose_cpus();
    // The load generator stays on `client_cpu`; every server child pins itself to `server_cpu`.
    pin_to(client_cpu);
    const auto bench_start = Clock::now();

    // --whole-program [--binary PATH] [--with-old] [--with-interactive] [--with-history]: the
    // whole program on one core against the reference on the same core (--with-old adds a copy
    // with decoys_first false, --with-interactive one with decoy_mode "interactive",
    // --with-history one with history_index true).
    if (argc > 1 && std::string(argv[1]) == "--whole-program") {
        // The default path comes from VANTREL_PROGRAM_PATH; --binary replaces it.
        fs::path binary = VANTREL_PROGRAM_PATH;
        bool with_old = false, with_interactive = false, with_history = false;
        for (int i = 2; i < argc; ++i) {
            if (std::string(argv[i]) == "--binary" && i + 1 < argc)
                binary = argv[++i];
            else if (std::string(argv[i]) == "--with-old")
                with_old = true;
            else if (std::string(argv[i]) == "--with-interactive")
                with_interactive = true;
            else if (std::string(argv[i]) == "--with-history")
                with_history = true;
        }
        if (binary.empty() || !fs::exists(binary)) {
            std::fprintf(stderr, "no program to run (--binary PATH)\n");
            return 2;
        }
        // server_cpu stays -1 when fewer than two CPUs are allowed.
        if (server_cpu < 0) {
            std::fprintf(stderr, "needs two cpus\n");
            return 2;
        }
        whole_program(binary, with_old, with_interactive, with_history);
        std::printf("\nwhole run %.1f s\n", seconds(Clock::now() - bench_start));
        return 0;
    }
    // --writer: only the event writer, batched and not.
    if (argc > 1 && std::string(argv[1]) == "--writer") {
        writer_batching();
        return 0;
    }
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

    // Each cell binds a new source, 127.0.0.N. The twelve cells use .2 to .13, and the silent run
    // uses .14.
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
            // Each pair runs the decoys first, then the reference, and the printed ratio is decoys
            // over reference.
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
        // Concurrency and the connection limit are both 10,000 with zero duration, so every silent
        // connection opens in bursts and stays open until the server closes it.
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
