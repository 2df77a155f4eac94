/*
 * Implements the loopback TCP helpers with BSD sockets, handing each descriptor out as a
 * SocketHandle and mapping every failure to NO_SOCKET. Every socket is made with SOCK_CLOEXEC, so
 * it is not inherited across exec. The first listen or connect switches SIGPIPE off for the whole
 * process. Receive and send retry when a signal interrupts them.
 */
#include "support/os_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace vantrel::test::os {

namespace {

// The lambda initialises a function-local static, so signal() runs only on the first call, even
// with several threads. The setting is never restored.
void ignore_broken_pipes() {
    // OpenSSL writes with plain write(): a peer that hangs up early must not kill the test.
    static const bool done = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

} // namespace

SocketHandle listen_loopback(int& port) {
    ignore_broken_pipes();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return NO_SOCKET;
    // SO_REUSEADDR lets a port be bound again while an earlier connection on it is still in
    // TIME_WAIT.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A requested port of 0 lets the kernel pick any free port.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
        ::close(fd);
        return NO_SOCKET;
    }
    // Reads back the port actually bound: 0 goes in, and the chosen port, say 40123, comes out
    // through `port`.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

SocketHandle accept_connection(SocketHandle listener) {
    // accept4 sets close-on-exec in the same call. Any error, EINTR included, gives NO_SOCKET
    // without a retry.
    const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? NO_SOCKET : fd;
}

SocketHandle connect_to(const std::string& address, int port) {
    ignore_broken_pipes();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return NO_SOCKET;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton returns 1 only for a dotted IPv4 literal, so a host name fails here just like a
    // refused connect.
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return NO_SOCKET;
    }
    return fd;
}

long receive_some(SocketHandle s, char* buffer, std::size_t size) {
    for (;;) {
        // A signal interrupting recv is retried. Other errors return -1 with errno set, and 0
        // means the peer closed its end.
        const ssize_t n = ::recv(static_cast<int>(s), buffer, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        return static_cast<long>(n);
    }
}

long send_some(SocketHandle s, const char* data, std::size_t size) {
    for (;;) {
        // MSG_NOSIGNAL makes a write to a closed peer return -1 with EPIPE instead of raising
        // SIGPIPE.
        const ssize_t n = ::send(static_cast<int>(s), data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        return static_cast<long>(n);
    }
}

void set_no_delay(SocketHandle s) {
    int yes = 1;
    ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

bool wait_readable(SocketHandle s, int ms) {
    pollfd p{static_cast<int>(s), POLLIN, 0};
    // Hang-up and error events also make poll return above 0, so this reports true at the peer's
    // end. A negative `ms` waits forever.
    return ::poll(&p, 1, ms) > 0;
}

void set_timeouts(SocketHandle s, int ms) {
    timeval tv{};
    // Splits milliseconds into a timeval: 2500 gives 2 s and 500000 µs. An all-zero timeval means
    // no timeout.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int largest_listen_backlog() { return SOMAXCONN; }

void shutdown_both(SocketHandle s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }

void shutdown_write(SocketHandle s) { ::shutdown(static_cast<int>(s), SHUT_WR); }

// Ignoring NO_SOCKET lets callers close the result of a failed connect without checking it.
void close_socket(SocketHandle s) {
    if (s != NO_SOCKET)
        ::close(static_cast<int>(s));
}

} // namespace vantrel::test::os
