/*
 * Loopback test helpers: moving into a private network namespace, one-shot and held-open client
 * connections with time limits, a listener that occupies a port, free and refused port probes, and
 * readers of the log files in `LOG_DIR`. `wait_for_lines` polls `log_lines`, which rereads every
 * file on each call.
 */
#include "decoys/decoy_test_util.h"

#include "core/app_files.h"
#include "support/temp_app_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace vantrel::test {

namespace {

// Builds an IPv4 socket address; port 0 lets the kernel choose a port when the address is bound.
sockaddr_in loopback(int port, const char* address = "127.0.0.1") {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    return sa;
}

} // namespace

// Checking the effective uid first gives a readable reason instead of a bare errno. A freshly made
// namespace has its loopback interface down, which is why `bring_loopback_up` follows.
std::string enter_private_netns() {
    if (::geteuid() != 0)
        return "not root: network namespaces need root";
    if (::unshare(CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return bring_loopback_up();
}

// Read-modify-write of the interface flags: ORing in `IFF_UP` keeps the other flags, the set is
// tried only if the get succeeded, and the first error is the one reported.
std::string bring_loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    std::string why;
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0)
        why = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
    ifr.ifr_flags |= IFF_UP;
    if (why.empty() && ::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
        why = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
    ::close(fd);
    return why;
}

Exchange talk(int port, std::string_view send, PeerMode mode, const std::string& source) {
    Exchange result;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return result;
    // The 10 s send and receive limits make a decoy that never closes end the read loop with an
    // error instead of hanging the test.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Binding to a 127/8 address with port 0 picks the source address while the kernel picks the
    // port; the bind result is not checked.
    if (!source.empty()) {
        const sockaddr_in from = loopback(0, source.c_str());
        ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }
    // The clock starts before `connect`, so `open_for` includes connection setup.
    const auto started = std::chrono::steady_clock::now();
    const sockaddr_in to = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return result;
    }
    result.connected = true;
    // `MSG_NOSIGNAL` turns a send to an already closed peer into an error instead of SIGPIPE.
    if (!send.empty())
        ::send(fd, send.data(), send.size(), MSG_NOSIGNAL);
    // In this mode `received` stays empty and `open_for` stays zero.
    if (mode == PeerMode::close_at_once) {
        ::close(fd);
        return result;
    }
    // Sending FIN tells the decoy that input has ended while we can still read its replies.
    if (mode == PeerMode::half_close)
        ::shutdown(fd, SHUT_WR);
    char buf[4096];
    // Appends until recv gives 0 (the peer closed) or -1 (a reset or the receive limit).
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break; // end of stream, reset or our own time limit
        result.received.append(buf, static_cast<std::size_t>(n));
    }
    result.open_for = std::chrono::steady_clock::now() - started;
    ::close(fd);
    return result;
}

// Only a receive limit is set. On success the caller owns the descriptor and must close it; -1
// means the socket or the connection failed.
int connect_from(const std::string& source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const sockaddr_in from = loopback(0, source.c_str());
    ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    const sockaddr_in to = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A single recv may return only part of what the peer sent, so callers expecting more must call
// again.
std::string read_some(int fd) {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Binding to `INADDR_ANY` without `SO_REUSEADDR` makes a later bind of this port by someone else
// fail. On failure `fd` becomes -1, which is what `ok()` reports.
PortHolder::PortHolder(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in any = [&] {
        sockaddr_in sa = loopback(port);
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        return sa;
    }();
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        fd = -1;
    }
}

PortHolder::~PortHolder() {
    if (fd >= 0)
        ::close(fd);
}

// Only a poll result of exactly 1 counts; the accepted connection is closed at once.
bool PortHolder::accept_one(std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
        return false;
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0)
        return false;
    ::close(c);
    return true;
}

// Binding port 0 and reading the name back returns the port the kernel chose. The port is released
// on close, so another socket may take it before the caller uses it.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(0);
    socklen_t len = sizeof sa;
    ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// errno is saved right after `connect`, before `close` can change it. Only `ECONNREFUSED` counts,
// so a timeout or any other error gives false.
bool refused(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in to = loopback(port);
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const int err = errno;
    ::close(fd);
    return rc != 0 && err == ECONNREFUSED;
}

std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    // With an error code, a missing directory yields no files instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(LOG_DIR(), ec))
        files.push_back(entry.path());
    // Sorting the paths makes lines come in file name order.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        const std::string text = read_file(file);
        std::size_t start = 0;
        // Splits on CR LF: "a\r\nb" gives "a" at end 1, then start becomes 3 and the tail "b" is
        // added below.
        for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
            lines.push_back(text.substr(start, end - start));
        if (start < text.size())
            lines.push_back(text.substr(start)); // a line without its line end: shows up as malformed
    }
    return lines;
}

// The deadline is checked after reading, so the log is read at least once even with a zero
// timeout.
std::vector<std::string> wait_for_lines(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto lines = log_lines();
        if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline)
            return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace vantrel::test
