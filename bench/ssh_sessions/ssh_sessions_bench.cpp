// The SSH decoy's resident memory while N sessions (default 1,000) sit open after key
// exchange, against the same server with none open, measured in one run. The clients
// (libssh, blocking connects) run in a child process so their memory is not counted.
//
//   bench_ssh_sessions [sessions]
#include "core/app_files.h"
#include "decoys/listener_manager.h"

#include <libssh/libssh.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kib = 0;
            status >> kib;
            return kib / 1024.0;
        }
        std::getline(status, key);
    }
    return 0;
}

void raise_descriptor_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// In the child: opens `count` sessions through key exchange, reports how many, then holds
// them until the parent closes the pipe.
[[noreturn]] void clients(int port, int count, int report, int hold) {
    int open = 0;
    for (int i = 0; i < count; ++i) {
        ssh_session s = ssh_new();
        int verbosity = SSH_LOG_NOLOG;
        ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
        ssh_options_set(s, SSH_OPTIONS_PORT, &port);
        ssh_options_set(s, SSH_OPTIONS_USER, "bench");
        ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
        ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
        if (ssh_connect(s) == SSH_OK)
            ++open; // kept open on purpose
        else if (open == 0 && i == 0)
            std::fprintf(stderr, "connect: %s\n", ssh_get_error(s));
    }
    (void)!write(report, &open, sizeof open);
    char byte;
    (void)!read(hold, &byte, 1);
    _exit(0);
}

} // namespace

int main(int argc, char** argv) {
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 1000;
    raise_descriptor_limit();
    // The SSH decoy serves 22 and 2222: as root, in a network namespace of our own.
    if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
        std::fprintf(stderr, "needs root for a network namespace of its own\n");
        return 1;
    }
    char dir_template[] = "/tmp/vantrel-ssh-bench-XXXXXX";
    if (!mkdtemp(dir_template))
        return 1;
    vantrel::set_app_dir(dir_template);

    vantrel::DecoyOptions options;
    options.mode = vantrel::decoys::DecoyMode::interactive;
    options.limits.overall = std::chrono::minutes(5);
    options.limits.idle = std::chrono::minutes(5);
    // Every client is 127.0.0.1 here: the per-address caps would measure themselves.
    options.caps.interactive = options.caps.ssh_sessions = options.caps.ssh_key_exchanges = {100'000, 100'000};
    vantrel::HoneypotListenerManager manager(options);
    const int port = 2222;
    if (!manager.listen_port(port).ok) {
        std::fprintf(stderr, "cannot listen on 2222\n");
        return 1;
    }
    const double before = rss_mib();

    int report[2], hold[2];
    if (pipe(report) != 0 || pipe(hold) != 0)
        return 1;
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        close(hold[1]);
        clients(port, sessions, report[1], hold[0]);
    }
    close(report[1]);
    close(hold[0]);
    int open = 0;
    (void)!read(report[0], &open, sizeof open);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the server settles
    const double with_sessions = rss_mib();
    close(hold[1]); // the clients go
    waitpid(child, nullptr, 0);
    manager.stop();

    std::printf("ssh sessions open after key exchange: %d of %d\n", open, sessions);
    std::printf(
        "server RSS: %.1f MiB with none, %.1f MiB with them (ratio %.2f, %.1f KiB per session); target < 200 MiB\n",
        before, with_sessions, with_sessions / before, (with_sessions - before) * 1024.0 / std::max(open, 1));
    std::filesystem::remove_all(dir_template);
    return open == sessions && with_sessions < 200.0 ? 0 : 2;
}
