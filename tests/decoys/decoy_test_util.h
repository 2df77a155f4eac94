#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Loopback clients and log readers for the decoy tests (POSIX sockets, Linux only).
namespace vantrel::test {

// Moves the process into a network namespace of its own with loopback up, so every port
// is free and nothing reaches the host's network. Call before any thread exists. Gives ""
// on success, else why it could not (not root, no namespaces).
std::string enter_private_netns();
// Brings the loopback interface of the current network namespace up; "" or why not.
std::string bring_loopback_up();

enum class PeerMode {
    keep_open,     // send, then read until the decoy closes
    half_close,    // send, shut down our sending side, read until the decoy closes
    close_at_once, // send, close without reading
};

struct Exchange {
    bool connected = false;
    std::string received;
    std::chrono::duration<double> open_for{}; // connect to end of stream
};

// One client connection to 127.0.0.1:`port`, from `source` (any 127/8 address) when given.
Exchange talk(int port, std::string_view send, PeerMode mode, const std::string& source = {});

// A connection from `source` to 127.0.0.1:`port` left open, reads waiting at most 5 s; -1
// when it could not be made.
int connect_from(const std::string& source, int port);
// One recv: what came, or "" at the end of the stream, an error or the time limit.
std::string read_some(int fd);

// A listening socket held by "another program": bound without SO_REUSEADDR.
class PortHolder {
public:
    explicit PortHolder(int port);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool ok() const { return fd >= 0; }
    // Accepts one waiting connection within `timeout`; true when one came.
    bool accept_one(std::chrono::milliseconds timeout);

private:
    int fd = -1;
};

// A TCP port on 127.0.0.1 that nobody listens on right now.
int free_port();
// True when nothing accepts on 127.0.0.1:`port` (connection refused).
bool refused(int port);

// Every line of every day's file in LOG_DIR, without line ends; files in name order.
std::vector<std::string> log_lines();
// Polls until the log holds at least `count` lines; gives the lines seen last.
std::vector<std::string> wait_for_lines(std::size_t count, std::chrono::milliseconds timeout);

} // namespace vantrel::test
