#include "decoys/port_scan.h"

#include "decoys/decoy_protocol.h"

#include <iostream>

namespace vantrel::decoys {

bool port_scan_setting(const Settings& settings) {
    if (!settings.is_object() || !settings.contains("port_scan_detection"))
        return false;
    const auto& value = settings["port_scan_detection"];
    if (value.is_boolean())
        return value.get<bool>();
    std::cerr << "honeypot_config.json: port_scan_detection must be true or false; using false\n";
    return false;
}

std::vector<PortScanWindow> PortScanTracker::add(const std::string& src_ip, int port, Clock::time_point now) {
    std::vector<PortScanWindow> closed;
    auto it = windows.find(src_ip);
    if (it != windows.end() && now - it->second.opened >= length) {
        closed.push_back(std::move(it->second));
        windows.erase(it);
        it = windows.end();
    }
    if (it == windows.end()) {
        if (windows.size() >= max_sources) {
            auto expired = take_expired(now);
            closed.insert(closed.end(), std::make_move_iterator(expired.begin()),
                          std::make_move_iterator(expired.end()));
            // Still full (a spoofed flood from many addresses): a one-port window of its own.
            if (windows.size() >= max_sources) {
                closed.push_back(PortScanWindow{src_ip, now, {port}, {port}});
                return closed;
            }
        }
        it = windows.emplace(src_ip, PortScanWindow{src_ip, now, {}, {}}).first;
    }
    auto& window = it->second;
    if (window.seen.insert(port).second && window.ports.size() < PORT_SCAN_LISTED)
        window.ports.push_back(port);
    return closed;
}

std::vector<PortScanWindow> PortScanTracker::take_expired(Clock::time_point now) {
    std::vector<PortScanWindow> closed;
    for (auto it = windows.begin(); it != windows.end();) {
        if (now - it->second.opened >= length) {
            closed.push_back(std::move(it->second));
            it = windows.erase(it);
        } else {
            ++it;
        }
    }
    return closed;
}

std::vector<PortScanWindow> PortScanTracker::take_all() {
    std::vector<PortScanWindow> closed;
    for (auto& [source, window] : windows)
        closed.push_back(std::move(window));
    windows.clear();
    return closed;
}

EventRecord make_port_scan_event(std::string timestamp, const PortScanWindow& window) {
    const std::size_t count = window.seen.size();
    std::string payload = "Port scan: " + std::to_string(count) + (count == 1 ? " port: " : " ports: ");
    for (std::size_t i = 0; i < window.ports.size(); ++i)
        payload += (i ? ", " : "") + std::to_string(window.ports[i]);
    if (count > window.ports.size())
        payload += ", ...";
    EventRecord event =
        make_event(std::move(timestamp), window.src_ip, window.ports.empty() ? 0 : window.ports.front(), payload);
    event["protocol"] = "port-scan";
    event["ports"] = window.ports;
    event["port_count"] = count;
    return event;
}

} // namespace vantrel::decoys
