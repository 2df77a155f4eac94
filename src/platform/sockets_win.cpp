/*
 * The Winsock versions of the socket helpers. Each read or write that must not wait first polls
 * the socket with a zero timeout. A socket pair is built from one loopback TCP connection. A
 * duplicate comes from the protocol information Winsock exports for the same process.
 */
#include "platform/sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

namespace vantrel::platform {

namespace {

SOCKET as_socket(NativeSocket socket) {
    return static_cast<SOCKET>(socket);
}

bool make_nonblocking(SOCKET s) {
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

} // namespace

bool socket_pair(NativeSocket pair[2]) {
    // A listener on a loopback port of the system's choosing, one connection to it, and the
    // listener gone again before anyone else could be the one accepted: the accepted side
    // must be the one whose peer is our own connecting socket.
    SOCKET listener = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (listener == INVALID_SOCKET)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    SOCKET client = INVALID_SOCKET;
    SOCKET server = INVALID_SOCKET;
    // Exclusive use keeps any other socket from binding the same port while the pair is set up. If
    // the option fails, that is ignored.
    const BOOL exclusive = TRUE;
    (void)::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                       sizeof exclusive);
    // Binding port 0 lets the system choose the port. getsockname writes the chosen port back into
    // address, which connect then uses.
    bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
              ::listen(listener, 1) == 0;
    if (ok) {
        client = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        ok = client != INVALID_SOCKET && ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    if (ok) {
        sockaddr_in peer{};
        int peer_length = sizeof peer;
        server = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length);
        sockaddr_in own{};
        int own_length = sizeof own;
        // The accepted peer's address and port must equal the client's own. Otherwise the accepted
        // connection came from some other socket, and the pair is refused.
        ok = server != INVALID_SOCKET && ::getsockname(client, reinterpret_cast<sockaddr*>(&own), &own_length) == 0 &&
             own.sin_port == peer.sin_port && own.sin_addr.s_addr == peer.sin_addr.s_addr;
    }
    ::closesocket(listener);
    if (ok) {
        (void)::SetHandleInformation(reinterpret_cast<HANDLE>(server), HANDLE_FLAG_INHERIT, 0);
        // TCP_NODELAY on both ends makes small writes through the pair go out at once.
        const BOOL on = TRUE;
        (void)::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        (void)::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        ok = make_nonblocking(client) && make_nonblocking(server);
    }
    if (!ok) {
        if (client != INVALID_SOCKET)
            ::closesocket(client);
        if (server != INVALID_SOCKET)
            ::closesocket(server);
        return false;
    }
    // pair[0] is the accepted side and pair[1] the connecting side.
    pair[0] = static_cast<NativeSocket>(server);
    pair[1] = static_cast<NativeSocket>(client);
    return true;
}

// A poll with a zero timeout that finds nothing readable gives NOTHING_YET without calling recv. A
// recv of 0 means the peer closed, and a recv that would still block also gives NOTHING_YET.
long long receive_now(NativeSocket socket, char* buffer, std::size_t size, bool peek) {
    // Winsock has no per-call "don't wait": a socket that is not readable now is left alone.
    WSAPOLLFD p{};
    p.fd = as_socket(socket);
    p.events = POLLRDNORM;
    const int ready = ::WSAPoll(&p, 1, 0);
    if (ready == 0)
        return NOTHING_YET;
    if (ready < 0)
        return FAILED;
    const int n = ::recv(as_socket(socket), buffer, static_cast<int>(size), peek ? MSG_PEEK : 0);
    if (n >= 0)
        return n;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? NOTHING_YET : FAILED;
}

long long send_now(NativeSocket socket, const char* bytes, std::size_t size) {
    WSAPOLLFD p{};
    p.fd = as_socket(socket);
    p.events = POLLWRNORM;
    const int ready = ::WSAPoll(&p, 1, 0);
    if (ready == 0)
        return NOTHING_YET;
    if (ready < 0)
        return FAILED;
    const int n = ::send(as_socket(socket), bytes, static_cast<int>(size), 0);
    if (n > 0)
        return n;
    // A send of 0 bytes is reported as NOTHING_YET, as on Linux.
    return n == 0 || ::WSAGetLastError() == WSAEWOULDBLOCK ? NOTHING_YET : FAILED;
}

void close_socket(NativeSocket socket) {
    if (socket != INVALID_NATIVE_SOCKET)
        ::closesocket(as_socket(socket));
}

// WSADuplicateSocketW, aimed at this very process, fills info that WSASocketW turns into a second
// socket on the same connection. Closing one of them leaves the other open.
NativeSocket duplicate_socket(NativeSocket socket) {
    WSAPROTOCOL_INFOW info{};
    if (::WSADuplicateSocketW(as_socket(socket), ::GetCurrentProcessId(), &info) != 0)
        return INVALID_NATIVE_SOCKET;
    const SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return copy == INVALID_SOCKET ? INVALID_NATIVE_SOCKET : static_cast<NativeSocket>(copy);
}

short readable_poll_event() {
    return POLLIN;
}

} // namespace vantrel::platform
