#pragma once

#include "core/alert_record.h"
#include "core/distinct_counter.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// How many of the newest alerts the state (and the console's table) keep: the settings key
// `alert_window`, read once at start.
inline constexpr std::size_t DEFAULT_ALERT_WINDOW = 20'000;
inline constexpr std::size_t MIN_ALERT_WINDOW = 100;

struct AlertCounts {
    std::uint64_t total_threats = 0;
    std::uint64_t blocked_ips = 0;
    std::size_t unique_ips = 0;
};

struct FeedSnapshot {
    std::uint64_t total_threats = 0;
    std::uint64_t blocked_ips = 0;
    std::size_t unique_ips = 0;
    std::size_t active_ports = 0;
    std::vector<AlertRecord> recent_alerts;
    // The state's revision when the snapshot was taken (see SharedState::revision).
    std::uint64_t revision = 0;
};

// The process-wide monitoring state. Every operation holds shared_state_lock for its
// own short work only.
//
// Memory stays bounded however long the process runs: recent_alerts holds the newest
// alert_window() alerts, and unique_ips counts exactly up to a cap and estimates beyond it
// (DistinctCounter). The counters count every alert.
class SharedState {
public:
    // A TCP decoy port, counted once it listens.
    void add_active_port(int port);
    // A UDP decoy port, counted beside the TCP ones (53 on TCP and on UDP are two decoys).
    void add_active_udp_port(int port);
    // Whether a TCP decoy listens on `port`; UDP decoys are no answer to a TCP scan.
    bool is_port_active(int port) const;
    bool is_udp_port_active(int port) const;
    // TCP and UDP decoy ports together, as the console and the feed count them.
    std::size_t active_port_count() const;
    void append_alert(const AlertRecord& alert);
    AlertCounts count_alert(std::string_view src_ip, bool blocked);
    FeedSnapshot feed_snapshot() const;

    // Keeps at most `alerts` of the newest alerts (never fewer than MIN_ALERT_WINDOW); a
    // smaller window drops the oldest at once.
    void set_alert_window(std::size_t alerts);
    std::size_t alert_window() const;

    // Grows by one with every change that the feed shows (an alert, a count, a newly active
    // port), so an unchanged revision means an unchanged feed.
    std::uint64_t revision() const;

private:
    mutable std::mutex shared_state_lock;
    std::uint64_t total_threats = 0;
    std::uint64_t blocked_ips = 0;
    DistinctCounter unique_ips;
    std::set<int> active_ports;
    std::set<int> active_udp_ports;
    std::deque<AlertRecord> recent_alerts;
    std::size_t window = DEFAULT_ALERT_WINDOW;
    std::uint64_t changes = 0;
};

SharedState& shared_state();

} // namespace vantrel
