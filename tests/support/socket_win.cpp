/*
 * Implements the loopback TCP helpers with Winsock, converting between the unsigned SOCKET type
 * and the signed SocketHandle. Winsock is started lazily by the first listen or connect and is
 * never cleaned up. Receive and send make one call and map SOCKET_ERROR to -1; Windows raises no
 * signal on a broken connection.
 */
#include "support/os_support.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace vantrel::test::os {

namespace {

// NO_SOCKET (-1) converts to the all-ones value, which is INVALID_SOCKET.
SOCKET raw(SocketHandle s) { return static_cast<SOCKET>(s); }

// Keeps the contract that an invalid handle is -1.
SocketHandle handle(SOCKET s) { return s == INVALID_SOCKET ? NO_SOCKET : static_cast<SocketHandle>(s); }

void start_winsock() {
    // The static makes WSAStartup, asking for version 2.2, run once per process. Its result is not
    // checked here; if it failed, the next socket() returns INVALID_SOCKET.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

} // namespace

SocketHandle listen_loopback(int& port) {
    start_winsock();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return NO_SOCKET;
    // No SO_REUSEADDR: on Windows it would let another socket take the same port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the system for any free port, which getsockname then reports.
    addr.sin_port = htons(static_cast<u_short>(port));
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 128) != 0) {
        ::closesocket(s);
        return NO_SOCKET;
    }
    // Winsock takes an int length where POSIX takes socklen_t.
    int len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return handle(s);
}

// No start_winsock here: a listener already exists, so Winsock has been started.
SocketHandle accept_connection(SocketHandle listener) { return handle(::accept(raw(listener), nullptr, nullptr)); }

SocketHandle connect_to(const std::string& address, int port) {
    start_winsock();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return NO_SOCKET;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::closesocket(s);
        return NO_SOCKET;
    }
    return handle(s);
}

long receive_some(SocketHandle s, char* buffer, std::size_t size) {
    // Returns 0 when the peer has closed. On error the cause is left in WSAGetLastError.
    const int n = ::recv(raw(s), buffer, static_cast<int>(size), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

long send_some(SocketHandle s, const char* data, std::size_t size) {
    // No MSG_NOSIGNAL flag: Winsock never raises a signal on a closed peer.
    const int n = ::send(raw(s), data, static_cast<int>(size), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

void set_no_delay(SocketHandle s) {
    BOOL yes = TRUE;
    ::setsockopt(raw(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

bool wait_readable(SocketHandle s, int ms) {
    // POLLRDNORM asks for ordinary readable data. WSAPoll also reports hang-up, so the peer's end
    // counts as readable.
    WSAPOLLFD p{raw(s), POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, ms) > 0;
}

void set_timeouts(SocketHandle s, int ms) {
    // Winsock takes the timeout as a DWORD in milliseconds, with 0 meaning wait forever, so no
    // conversion to a timeval is needed.
    DWORD timeout = static_cast<DWORD>(ms);
    ::setsockopt(raw(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    ::setsockopt(raw(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
}

int largest_listen_backlog() { return SOMAXCONN; }

void shutdown_both(SocketHandle s) { ::shutdown(raw(s), SD_BOTH); }

void shutdown_write(SocketHandle s) { ::shutdown(raw(s), SD_SEND); }

void close_socket(SocketHandle s) {
    if (s != NO_SOCKET)
        ::closesocket(raw(s));
}

} // namespace vantrel::test::os
