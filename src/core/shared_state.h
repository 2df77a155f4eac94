#pragma once

#include "core/alert_record.h"

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vantrel {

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
};

// The process-wide monitoring state. Every operation holds shared_state_lock for its
// own short work only.
class SharedState {
public:
    void add_active_port(int port);
    bool is_port_active(int port) const;
    std::size_t active_port_count() const;
    void append_alert(const AlertRecord& alert);
    AlertCounts count_alert(std::string_view src_ip, bool blocked);
    FeedSnapshot feed_snapshot() const;

private:
    mutable std::mutex shared_state_lock;
    std::uint64_t total_threats = 0;
    std::uint64_t blocked_ips = 0;
    std::unordered_set<std::string> unique_ips;
    std::set<int> active_ports;
    std::vector<AlertRecord> recent_alerts;
};

SharedState& shared_state();

} // namespace vantrel
