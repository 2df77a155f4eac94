/*
 * Maps the socket helpers onto POSIX calls with per-call non-blocking flags, so the sockets need
 * no non-blocking mode of their own.
 */
#include "platform/sockets.h"

#include <cerrno>

#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantrel::platform {

namespace {

// Byte counts pass through unchanged. EAGAIN, EWOULDBLOCK and EINTR become NOTHING_YET so callers
// retry later; any other errno becomes FAILED.
long long outcome(ssize_t n) {
    if (n >= 0)
        return n;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? NOTHING_YET : FAILED;
}

} // namespace

bool socket_pair(NativeSocket pair[2]) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
        return false;
    pair[0] = static_cast<NativeSocket>(fds[0]);
    pair[1] = static_cast<NativeSocket>(fds[1]);
    return true;
}

long long receive_now(NativeSocket socket, char* buffer, std::size_t size, bool peek) {
    return outcome(::recv(static_cast<int>(socket), buffer, size, MSG_DONTWAIT | (peek ? MSG_PEEK : 0)));
}

long long send_now(NativeSocket socket, const char* bytes, std::size_t size) {
    const long long n = outcome(::send(static_cast<int>(socket), bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL));
    // A send that moves 0 bytes of a non-empty buffer becomes NOTHING_YET, keeping 0 for a closed
    // peer, which only receives report.
    return n == 0 && size > 0 ? NOTHING_YET : n;
}

void close_socket(NativeSocket socket) {
    if (socket != INVALID_NATIVE_SOCKET)
        ::close(static_cast<int>(socket));
}

NativeSocket duplicate_socket(NativeSocket socket) {
    // F_DUPFD_CLOEXEC takes the lowest free descriptor and marks it close-on-exec in one step.
    const int copy = ::fcntl(static_cast<int>(socket), F_DUPFD_CLOEXEC, 0);
    return copy < 0 ? INVALID_NATIVE_SOCKET : static_cast<NativeSocket>(copy);
}

short readable_poll_event() {
    return POLLIN;
}

} // namespace vantrel::platform
