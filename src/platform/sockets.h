#pragma once

#include "platform/platform.h"

#include <cstddef>

// Plain socket calls that take no waiting, for code that drives a connection by hand beside
// a library owning it (the SSH decoy looks at a client's first packet before libssh reads it).
namespace vantrel::platform {

inline constexpr NativeSocket INVALID_NATIVE_SOCKET = ~NativeSocket{0};

// A connected pair of stream sockets inside this process, both non-blocking and kept from
// children. Linux: AF_UNIX. Windows: two loopback TCP sockets (Winsock has no socketpair,
// and WSAPoll, which libssh waits in, takes sockets only).
bool socket_pair(NativeSocket pair[2]);

// What a receive or send that does not wait gave: bytes moved (> 0), 0 when the peer closed
// (receive only), NOTHING_YET when it would have had to wait, FAILED on an error.
inline constexpr long long NOTHING_YET = -1;
inline constexpr long long FAILED = -2;

// Reads what is there now; `peek` leaves it there for the next reader.
long long receive_now(NativeSocket socket, char* buffer, std::size_t size, bool peek = false);

// Sends what fits now, never raising SIGPIPE.
long long send_now(NativeSocket socket, const char* bytes, std::size_t size);

void close_socket(NativeSocket socket);

// A second handle of the same connected socket, kept from children, for code that takes a
// connection over from an owner that cannot let go of it (Boost.Asio's release() needs a
// call that Windows has only since 8.1, and Wine not at all). The caller then closes the
// first; the connection lasts until the last handle goes. INVALID_NATIVE_SOCKET on failure.
NativeSocket duplicate_socket(NativeSocket socket);

// The poll() event bit for "readable" (POLLIN), which differs between Linux and Winsock.
short readable_poll_event();

} // namespace vantrel::platform
