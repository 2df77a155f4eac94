#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The few OS calls of the test helpers, one file per OS chosen by CMake.
namespace vantrel::test::os {

std::optional<std::string> get_env(const std::string& name);
void set_env(const std::string& name, const std::optional<std::string>& value);
char path_list_separator();
// A new directory that only this user can enter.
std::filesystem::path make_private_dir(const std::filesystem::path& base, const std::string& prefix);
void write_recorder(const std::filesystem::path& dir, const std::string& name, int exit_code,
                    const std::string& extra_shell);
// What a POSIX shell command line writes to its standard output (whatever its exit
// status); nullopt where the tests run no shell (Windows), so a test can skip instead.
std::optional<std::string> shell_output(const std::string& command);

} // namespace vantrel::test::os

// Blocking TCP sockets on loopback for the test servers and clients (BSD sockets on
// POSIX, Winsock on Windows). A handle is -1 when invalid. Writes to a peer that has
// gone fail instead of raising a signal.
namespace vantrel::test::os {

using SocketHandle = long long;
constexpr SocketHandle NO_SOCKET = -1;

// Listens on 127.0.0.1 at `port` (0: any free port, which is written back).
SocketHandle listen_loopback(int& port);
SocketHandle accept_connection(SocketHandle listener);
// Connects to `address` (an IPv4 literal) at `port`; NO_SOCKET on failure.
SocketHandle connect_to(const std::string& address, int port);
// Bytes read (0 at the peer's end, -1 on error).
long receive_some(SocketHandle s, char* buffer, std::size_t size);
// Bytes written, -1 on error.
long send_some(SocketHandle s, const char* data, std::size_t size);
void set_no_delay(SocketHandle s);
// True when data (or the peer's end) can be read within `ms` milliseconds.
bool wait_readable(SocketHandle s, int ms);
// Gives up waiting to read or write after `ms` milliseconds (0: wait forever).
void set_timeouts(SocketHandle s, int ms);
// The largest backlog a program may ask listen() for (SOMAXCONN; the system may lower it).
int largest_listen_backlog();
void shutdown_both(SocketHandle s);
void shutdown_write(SocketHandle s);
void close_socket(SocketHandle s);

} // namespace vantrel::test::os
