#pragma once

#include "core/shared_state.h"
#include "dashboard/history_api.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <algorithm>

namespace vantrel {

// Time limits per connection. A stalled client only ever holds its own connection: all
// connections are served side by side on the server's one thread.
struct DashboardServerOptions {
    std::chrono::milliseconds handshake_timeout{10'000};
    std::chrono::milliseconds request_timeout{10'000}; // from the end of the handshake to the end of the head
    std::chrono::milliseconds write_timeout{30'000};
    std::chrono::milliseconds close_timeout{2'000}; // TLS close_notify exchange, or draining a plain socket
    // How long a connection accepted past its address's share may wait for a place before it
    // is closed unserved.
    std::chrono::milliseconds wait_timeout{10'000};
    std::string bind_address = "0.0.0.0";
    // Failed logins from one address within a minute before it is shut out for a minute.
    std::size_t login_failure_limit = 10;
    // Threads that run slow password checks (PBKDF2), off the serving thread.
    std::size_t login_check_threads = std::max(1u, std::thread::hardware_concurrency() / 2);
    // Source of the feed; the process-wide monitoring state when empty.
    std::function<FeedSnapshot()> snapshot;
    // The revision of that source (see SharedState::revision), so that polls of an unchanged
    // state reuse the last encoded feed. With `snapshot` set and this empty, every poll
    // encodes anew.
    std::function<std::uint64_t()> revision;
    // Answers of the history API (target in, answer out); the process's history index when
    // empty. They run on `query_threads`, never on the serving thread: a long query holds
    // only its own connection.
    std::function<dashboard::ApiAnswer(std::string_view target)> history_api;
    std::size_t query_threads = 2;
};

class DashboardServer {
public:
    explicit DashboardServer(DashboardServerOptions options = {});
    ~DashboardServer();
    DashboardServer(const DashboardServer&) = delete;
    DashboardServer& operator=(const DashboardServer&) = delete;

    // Makes the certificate pair when needed, listens on the port (0: any free one) and sets
    // up TLS with the pair (kept in memory when it could not be written). False when the
    // server cannot start (port taken, no pair, a pair that cannot be loaded); the port is
    // then released. There is no plain-HTTP mode.
    bool open(int port);
    int port() const;
    bool uses_tls() const;

    // Serves on the calling thread until stop() is called or `stop_flag` becomes true.
    void run(const std::atomic<bool>* stop_flag = nullptr);
    // Stops accepting, closes every connection and makes run() return. Any thread.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// The body of the dashboard thread: certificate, then serving 0.0.0.0:port over TLS 1.2+.
// Returns when the server cannot start, or when `stop` becomes true.
void start_secure_web_server(int port, const std::atomic<bool>* stop = nullptr);

} // namespace vantrel
