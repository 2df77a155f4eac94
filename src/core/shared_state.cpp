/*
 * The process-wide monitoring state behind one mutex: decoy port sets, alert counters, a bounded
 * queue of recent alerts, and a change counter. Writers bump `changes` only when the feed would
 * differ, and feed_snapshot copies every feed field together with that counter under the same
 * lock.
 */
#include "core/shared_state.h"

#include <algorithm>

namespace vantrel {

void SharedState::add_active_port(int port) {
    std::lock_guard lock(shared_state_lock);
    // insert reports whether the port is new, so a repeated port leaves the revision unchanged.
    if (active_ports.insert(port).second)
        ++changes;
}

void SharedState::add_active_udp_port(int port) {
    std::lock_guard lock(shared_state_lock);
    if (active_udp_ports.insert(port).second)
        ++changes;
}

bool SharedState::is_port_active(int port) const {
    std::lock_guard lock(shared_state_lock);
    return active_ports.count(port) != 0;
}

bool SharedState::is_udp_port_active(int port) const {
    std::lock_guard lock(shared_state_lock);
    return active_udp_ports.count(port) != 0;
}

std::size_t SharedState::active_port_count() const {
    std::lock_guard lock(shared_state_lock);
    return active_ports.size() + active_udp_ports.size();
}

void SharedState::append_alert(const AlertRecord& alert) {
    // The copy is made before the lock is taken; under it only pointers move.
    AlertRecord copy(alert);
    std::lock_guard lock(shared_state_lock);
    recent_alerts.push_back(std::move(copy));
    while (recent_alerts.size() > window)
        recent_alerts.pop_front();
    ++changes;
}

// An empty source address adds to total_threats but not to the distinct addresses; the returned
// counts include this alert.
AlertCounts SharedState::count_alert(std::string_view src_ip, bool blocked) {
    std::lock_guard lock(shared_state_lock);
    ++total_threats;
    if (!src_ip.empty()) {
        unique_ips.add(src_ip);
    }
    if (blocked) {
        ++blocked_ips;
    }
    ++changes;
    return {total_threats, blocked_ips, unique_ips.count()};
}

FeedSnapshot SharedState::feed_snapshot() const {
    std::lock_guard lock(shared_state_lock);
    return {total_threats,
            blocked_ips,
            unique_ips.count(),
            active_ports.size() + active_udp_ports.size(),
            std::vector<AlertRecord>(recent_alerts.begin(), recent_alerts.end()),
            changes};
}

void SharedState::set_alert_window(std::size_t alerts) {
    std::lock_guard lock(shared_state_lock);
    // For example 50 gives 100. Shrinking from 20,000 held alerts to a window of 5,000 erases the
    // 15,000 oldest in one range and counts as one change.
    window = std::max(alerts, MIN_ALERT_WINDOW);
    if (recent_alerts.size() > window) {
        recent_alerts.erase(recent_alerts.begin(),
                            recent_alerts.begin() + static_cast<std::ptrdiff_t>(recent_alerts.size() - window));
        ++changes;
    }
}

std::size_t SharedState::alert_window() const {
    std::lock_guard lock(shared_state_lock);
    return window;
}

std::uint64_t SharedState::revision() const {
    std::lock_guard lock(shared_state_lock);
    return changes;
}

// Built on first call; the language makes that initialisation thread-safe.
SharedState& shared_state() {
    static SharedState state;
    return state;
}

} // namespace vantrel
