// A restart as the program does it, end to end, with the decoys it must leave behind.
//
// Started plainly (by ctest) it copies itself into a scratch directory and runs that copy
// inside `unshare --net --pid --fork --mount-proc`, where the fixed decoy ports are free.
// There, phase 1 opens every default decoy port, holds one accepted connection, checks
// that each of its descriptors is close-on-exec, replaces its own executable file the way
// an installed update does, and calls the real restart_application. Phase 2 is whatever
// that restart started: it must be the same executable at the same path with the same
// environment, start without a single inherited descriptor, and bind and answer on every
// default port. It writes "ok" (or what went wrong) into the result file.
//
// Needs root (the decoy ports, the namespaces); exits 77 ("skipped") elsewhere.
#include "app/startup.h"
#include "core/app_files.h"
#include "decoys/listener_manager.h"
#include "platform/platform.h"
#include "support/temp_app_dir.h"

#include <QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace vantrel;

namespace {

constexpr const char* PHASE = "VANTREL_RESTART_PHASE";
constexpr const char* RESULT = "VANTREL_RESTART_RESULT";
constexpr const char* MARKER = "VANTREL_RESTART_MARKER";
constexpr const char* SSH_BANNER = "SSH-2.0-OpenSSH_8.2p1 Ubuntu-4ubuntu0.5\r\n";

int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return 127;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

[[noreturn]] void report(const std::string& text) {
    test::write_file(std::getenv(RESULT), text);
    std::_Exit(0);
}

// A loopback connection to `port` (close-on-exec, like everything here), or -1.
int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string receive(int fd, std::size_t n) {
    std::string got;
    char buf[256];
    while (got.size() < n) {
        const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0) break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

std::vector<int> open_descriptors() {
    std::vector<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) fds.push_back(std::atoi(entry.path().filename().c_str()));
    return fds;
}

// Descriptors opened since `before` (what the starter handed us is not ours) whose flags
// lack O_CLOEXEC, as "fd -> target".
std::string inheritable_descriptors(const std::vector<int>& before) {
    std::string found;
    for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        if (fd < 3 || std::find(before.begin(), before.end(), fd) != before.end()) continue;
        std::ifstream info(entry.path());
        std::string key;
        std::string value;
        while (info >> key >> value) {
            if (key == "flags:" && (std::stoul(value, nullptr, 8) & O_CLOEXEC) == 0) {
                std::error_code ec;
                found += std::to_string(fd) + " -> " +
                         fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string() + "; ";
            }
        }
    }
    return found;
}

[[noreturn]] void phase_one(int argc, char** argv) {
    const std::vector<int> handed_to_us = open_descriptors();
    if (run({"ip", "link", "set", "lo", "up"}) != 0) report("cannot bring loopback up");
    test::TempAppDir app;
    HoneypotListenerManager decoys;
    decoys.start_default_ports();
    if (!decoys.wait_until_listening(DEFAULT_PORTS.size(), std::chrono::seconds(20)))
        report("phase 1: not every default port listens");
    const int held = connect_to(22); // an accepted connection still open at the restart
    if (held < 0 || receive(held, std::strlen(SSH_BANNER)) != SSH_BANNER) report("phase 1: port 22 did not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (const auto leaks = inheritable_descriptors(handed_to_us); !leaks.empty())
        report("descriptors that a child or a relaunched copy would inherit: " + leaks);

    // As an installed update leaves it: the running file set aside and removed, the new
    // release at the original path.
    const fs::path exe = platform::executable_path();
    fs::path aside = exe;
    aside += ".old";
    fs::rename(exe, aside);
    fs::copy_file(aside, exe);
    fs::remove(aside);

    ::setenv(PHASE, "2", 1);
    ::setenv(MARKER, "kept", 1);
    QCoreApplication application(argc, argv);
    app::restart_application();
}

[[noreturn]] void phase_two(char** argv) {
    // Before anything of ours opens a descriptor: nothing may have come through.
    std::string inherited;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        std::error_code ec;
        const auto target = fs::read_symlink(entry.path(), ec).string();
        if (fd > 2 && target.find("/proc/") == std::string::npos && target.rfind("/fd", 0) != 0)
            inherited += std::to_string(fd) + " -> " + target + "; ";
    }
    if (!inherited.empty()) report("the new copy inherited: " + inherited);
    if (argv[1] != nullptr) report(std::string("the new copy got arguments: ") + argv[1]);
    const char* marker = std::getenv(MARKER);
    if (!marker || std::string(marker) != "kept") report("the new copy lost the environment");
    std::error_code ec;
    const auto self = fs::read_symlink("/proc/self/exe", ec).string();
    if (self.find(".old") != std::string::npos || self.find("(deleted)") != std::string::npos)
        report("the new copy runs the set-aside file: " + self);

    test::TempAppDir app;
    HoneypotListenerManager decoys;
    decoys.start_default_ports();
    if (!decoys.wait_until_listening(DEFAULT_PORTS.size(), std::chrono::seconds(20))) {
        std::string bound;
        for (const int p : decoys.listening_ports()) bound += std::to_string(p) + " ";
        report("the new copy's decoys could not bind; bound: " + bound);
    }
    for (const int port : DEFAULT_PORTS) {
        const int fd = connect_to(port);
        if (fd < 0) report("no decoy answers on port " + std::to_string(port));
        if (port == 22 && receive(fd, std::strlen(SSH_BANNER)) != SSH_BANNER)
            report("port 22 of the new copy sent no banner");
        ::close(fd);
    }
    report("ok");
}

} // namespace

int main(int argc, char** argv) {
    const char* phase = std::getenv(PHASE);
    if (phase && std::string(phase) == "1") phase_one(argc, argv);
    if (phase && std::string(phase) == "2") phase_two(argv);

    if (::geteuid() != 0 || run({"sh", "-c", "command -v unshare >/dev/null && command -v ip >/dev/null"}) != 0) {
        std::puts("skipped: needs root, unshare and ip (CI runs as root)");
        return 77;
    }
    char pattern[] = "/tmp/vantrel-restart-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;
    const fs::path copy = dir / "HoneypotVantrel";
    fs::copy_file(platform::executable_path(), copy);
    const fs::path result = dir / "result";
    ::setenv(PHASE, "1", 1);
    ::setenv(RESULT, result.c_str(), 1);
    const int code = run({"unshare", "--net", "--pid", "--fork", "--mount-proc", copy.string()});
    std::error_code ec;
    const std::string text = fs::exists(result, ec) ? test::read_file(result) : "no result (exit " + std::to_string(code) + ")";
    fs::remove_all(dir, ec);
    std::printf("restart: %s\n", text.c_str());
    return text == "ok" ? 0 : 1;
}
