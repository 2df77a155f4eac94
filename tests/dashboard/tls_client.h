#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::test {

// A blocking loopback client for the dashboard tests: sends raw request bytes and gives
// everything the server sends until it closes.
struct Reply {
    bool connected = false;
    bool handshake_ok = false; // TLS only
    std::string bytes;
};

// TLS client trusting only `trust_pem` (the server's self-signed certificate) and checking
// that it names the address 127.0.0.1.
Reply https_exchange(int port, std::string_view request, const std::filesystem::path& trust_pem,
                     int timeout_ms = 5000);
Reply plain_exchange(int port, std::string_view request, int timeout_ms = 5000);

// A connected TCP socket to 127.0.0.1:port (an os::SocketHandle, -1 on failure) with a
// time limit on each read and write.
long long connect_loopback(int port, int timeout_ms = 5000);
// Waits until the peer closes the socket; true when it did within `timeout_ms`.
bool wait_for_close(long long fd, int timeout_ms);

// A port that was free a moment ago on 127.0.0.1.
int free_loopback_port();

} // namespace vantrel::test
