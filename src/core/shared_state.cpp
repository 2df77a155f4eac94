#include "core/shared_state.h"

namespace vantrel {

void SharedState::add_active_port(int port) {
    std::lock_guard lock(shared_state_lock);
    active_ports.insert(port);
}

bool SharedState::is_port_active(int port) const {
    std::lock_guard lock(shared_state_lock);
    return active_ports.count(port) != 0;
}

std::size_t SharedState::active_port_count() const {
    std::lock_guard lock(shared_state_lock);
    return active_ports.size();
}

void SharedState::append_alert(const AlertRecord& alert) {
    std::lock_guard lock(shared_state_lock);
    recent_alerts.push_back(alert);
}

AlertCounts SharedState::count_alert(std::string_view src_ip, bool blocked) {
    std::string key(src_ip);
    std::lock_guard lock(shared_state_lock);
    ++total_threats;
    if (!key.empty()) {
        unique_ips.insert(std::move(key));
    }
    if (blocked) {
        ++blocked_ips;
    }
    return {total_threats, blocked_ips, unique_ips.size()};
}

FeedSnapshot SharedState::feed_snapshot() const {
    std::lock_guard lock(shared_state_lock);
    return {total_threats, blocked_ips, unique_ips.size(), active_ports.size(), recent_alerts};
}

SharedState& shared_state() {
    static SharedState state;
    return state;
}

} // namespace vantrel
