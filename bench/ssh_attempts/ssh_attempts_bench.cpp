// SSH password attempts per second against the SSH decoy (interactive mode) and against a
// stock OpenSSH sshd, at 1, 64 and 256 concurrent connections, with the same libssh client
// in one run. Each client connection does a key exchange, then ATTEMPTS password attempts
// (each answered "denied"), then closes and starts over until the phase's time is up.
//
// The decoy's figure is checked against its own log: every attempt the client saw denied
// must appear in the `logins` of the lines written for the phase ("lost" counts the ones
// that do not).
//
// sshd runs as /usr/sbin/sshd -D with its own config and host key in a temporary folder,
// UsePAM no, a user list no client name matches, MaxStartups and MaxAuthTries raised so it
// never refuses. Everything happens in a network namespace of the bench's own (root).
//
//   bench_ssh_attempts [seconds per phase, default 4]
#include "core/app_files.h"
#include "core/event_log.h"
#include "decoys/listener_manager.h"

#include <libssh/libssh.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Below the decoy's six, so every attempt gets its "denied" from both servers.
constexpr int ATTEMPTS = 5;
constexpr int OURS_PORT = 2222;
constexpr int SSHD_PORT = 2022;

void raise_descriptor_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

bool port_open(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

struct Phase {
    long denied = 0;       // attempts answered "denied"
    long unanswered = 0;   // attempts sent that got an error instead
    long connections = 0;  // key exchanges completed
    long failed = 0;       // connections that did not get through key exchange
    double kex_ms = 0;     // mean time of a key exchange (connect included)
    double attempt_ms = 0; // mean time from an attempt to its answer
    double seconds = 0;
    double rate() const { return seconds > 0 ? denied / seconds : 0; }
};

// `concurrency` client threads, each one connection at a time, until `length` has passed;
// the connection under way when time is up still makes all its attempts.
Phase run_phase(int port, int concurrency, std::chrono::milliseconds length) {
    std::atomic<long> denied{0}, unanswered{0}, connections{0}, failed{0};
    std::atomic<long long> kex_us{0}, attempt_us{0};
    const auto us_since = [](Clock::time_point from) {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - from).count();
    };
    const auto start = Clock::now();
    const auto deadline = start + length;
    std::vector<std::thread> threads;
    for (int t = 0; t < concurrency; ++t) {
        threads.emplace_back([&, t] {
            int n = 0;
            while (Clock::now() < deadline) {
                ssh_session s = ssh_new();
                int verbosity = SSH_LOG_NOLOG;
                long timeout = 20;
                ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
                ssh_options_set(s, SSH_OPTIONS_PORT, &port);
                ssh_options_set(s, SSH_OPTIONS_USER, "bench-no-such-user");
                ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
                ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
                ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, "ssh-ed25519");
                ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
                const auto connect_start = Clock::now();
                if (ssh_connect(s) != SSH_OK) {
                    ++failed;
                    ssh_free(s);
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                ++connections;
                kex_us += us_since(connect_start);
                for (int i = 0; i < ATTEMPTS; ++i) {
                    const std::string password = "pw-" + std::to_string(t) + "-" + std::to_string(n++);
                    const auto attempt_start = Clock::now();
                    const int rc = ssh_userauth_password(s, nullptr, password.c_str());
                    attempt_us += us_since(attempt_start);
                    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
                        ++denied;
                    } else {
                        ++unanswered;
                        break;
                    }
                }
                ssh_disconnect(s);
                ssh_free(s);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    Phase phase;
    phase.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    phase.denied = denied;
    phase.unanswered = unanswered;
    phase.connections = connections;
    phase.failed = failed;
    phase.kex_ms = connections ? kex_us / 1000.0 / connections : 0;
    phase.attempt_ms = phase.denied + phase.unanswered ? attempt_us / 1000.0 / (phase.denied + phase.unanswered) : 0;
    return phase;
}

// Login attempts recorded in every log file so far (lines of the SSH decoy's protocol).
long logged_attempts(const fs::path& log_dir) {
    long total = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(log_dir, ec)) {
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            const auto record = nlohmann::json::parse(line, nullptr, false);
            if (record.is_object() && record.value("protocol", "") == "ssh" && record.contains("logins"))
                total += static_cast<long>(record["logins"].size());
        }
    }
    return total;
}

bool write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

pid_t start_sshd(const fs::path& dir) {
    const fs::path key = dir / "ssh_host_ed25519_key";
    const std::string keygen = "ssh-keygen -q -t ed25519 -N '' -f '" + key.string() + "' </dev/null >/dev/null";
    if (std::system(keygen.c_str()) != 0) {
        std::fprintf(stderr, "ssh-keygen failed\n");
        return -1;
    }
    const fs::path conf = dir / "sshd_config";
    write_file(conf, "Port " + std::to_string(SSHD_PORT) +
                         "\n"
                         "ListenAddress 127.0.0.1\n"
                         "HostKey " +
                         key.string() +
                         "\n"
                         "PidFile " +
                         (dir / "sshd.pid").string() +
                         "\n"
                         "UsePAM no\n"
                         "PasswordAuthentication yes\n"
                         "KbdInteractiveAuthentication no\n"
                         "PubkeyAuthentication no\n"
                         "PermitRootLogin no\n"
                         "AllowUsers nobody-such\n"
                         "MaxAuthTries 100\n"
                         "MaxStartups 10000\n"
                         "LoginGraceTime 60\n"
                         "UseDNS no\n"
                         "LogLevel INFO\n");
    const std::string conf_path = conf.string();
    const std::string log_path = (dir / "sshd.log").string();
    const char* argv[] = {"/usr/sbin/sshd", "-D", "-f", conf_path.c_str(), "-E", log_path.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        std::fprintf(stderr, "cannot start /usr/sbin/sshd\n");
        return -1;
    }
    for (int i = 0; i < 100 && !port_open(SSHD_PORT); ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            std::fprintf(stderr, "sshd ended at start; its log: %s\n", log_path.c_str());
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pid;
}

void print_phase(const char* who, int concurrency, const Phase& p) {
    std::printf("  %-5s c=%-3d %8.1f attempts/s  (%ld denied in %.2f s, %ld connections, %ld failed to connect, "
                "%ld unanswered; mean key exchange %.1f ms, attempt %.1f ms)\n",
                who, concurrency, p.rate(), p.denied, p.seconds, p.connections, p.failed, p.unanswered, p.kex_ms,
                p.attempt_ms);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
    const auto length = std::chrono::milliseconds(static_cast<long>(std::max(seconds, 0.5) * 1000));
    raise_descriptor_limit();
    signal(SIGPIPE, SIG_IGN);
    if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
        std::fprintf(stderr, "needs root for a network namespace of its own\n");
        return 1;
    }
    char dir_template[] = "/tmp/vantrel-ssh-attempts-XXXXXX";
    if (!mkdtemp(dir_template))
        return 1;
    const fs::path dir = dir_template;
    fs::create_directories(dir / "app");
    fs::create_directories(dir / "sshd");
    vantrel::set_app_dir(dir / "app");

    // sshd wants its privilege separation folder, which Debian makes only when the service
    // starts.
    const fs::path privsep = "/run/sshd";
    const bool made_privsep = fs::create_directories(privsep);
    if (made_privsep)
        chmod(privsep.c_str(), 0755);

    const pid_t sshd = start_sshd(dir / "sshd");
    int status = 1;
    if (sshd > 0) {
        vantrel::DecoyOptions options;
        options.mode = vantrel::decoys::DecoyMode::interactive;
        // Every client is 127.0.0.1 here: the per-address caps would measure themselves.
        options.caps.interactive = options.caps.ssh_sessions = options.caps.ssh_key_exchanges = {100'000, 100'000};
        vantrel::HoneypotListenerManager manager(options);
        if (!manager.listen_port(OURS_PORT).ok) {
            std::fprintf(stderr, "cannot listen on %d\n", OURS_PORT);
        } else {
            const auto log_path = vantrel::get_current_log_path();
            const fs::path log_dir = log_path.ok() ? log_path.value->parent_path() : dir / "app";
            std::printf("SSH password attempts/s, %d attempts per connection, %.1f s per phase, same libssh client\n",
                        ATTEMPTS, seconds);
            std::printf("%s\n", ssh_version(0));
            struct Row {
                int concurrency;
                Phase ours, sshd;
                long lost;
            };
            std::vector<Row> rows;
            long logged_before = 0;
            for (int concurrency : {1, 64, 256}) {
                Row row{concurrency, {}, {}, 0};
                row.ours = run_phase(OURS_PORT, concurrency, length);
                print_phase("ours", concurrency, row.ours);
                // Every finished connection reaches the log through the writer thread.
                long logged = 0;
                const long expected = row.ours.denied;
                for (int i = 0; i < 100; ++i) {
                    logged = logged_attempts(log_dir) - logged_before;
                    if (logged >= expected)
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                logged_before += logged;
                row.lost = std::max(0L, expected - logged);
                std::printf("        logged %ld of %ld denied attempts (lost %ld)\n", logged, expected, row.lost);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                row.sshd = run_phase(SSHD_PORT, concurrency, length);
                print_phase("sshd", concurrency, row.sshd);
                std::this_thread::sleep_for(std::chrono::milliseconds(1000)); // sshd's children go
                rows.push_back(row);
            }
            manager.stop();

            std::printf("\nconc   ours/s    sshd/s   ours/sshd   lost   (target >= 1.5x at 64 and 256, 0 lost)\n");
            bool met = true;
            for (const auto& row : rows) {
                const double ratio = row.sshd.rate() > 0 ? row.ours.rate() / row.sshd.rate() : 0;
                std::printf("%4d %9.1f %9.1f %10.2fx %6ld\n", row.concurrency, row.ours.rate(), row.sshd.rate(), ratio,
                            row.lost);
                if (row.lost != 0 || (row.concurrency >= 64 && ratio < 1.5))
                    met = false;
            }
            std::printf("targets %s\n", met ? "met" : "NOT met");
            status = met ? 0 : 2;
        }
        kill(sshd, SIGTERM);
        waitpid(sshd, nullptr, 0);
    }
    if (made_privsep)
        fs::remove(privsep);
    fs::remove_all(dir);
    return status;
}
