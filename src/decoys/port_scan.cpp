/*
 * Turns connection attempts on ports without a decoy into one line per source and window. add
 * folds each attempt into its source's window, and make_port_scan_event formats each window that
 * the tracker hands back.
 */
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
    // Whatever find_open put in `closed` goes back to the caller for logging, whether or not an
    // open window was found.
    if (PortScanWindow* window = windows.find_open(src_ip, now, closed)) {
        // A repeated port fails the insert and is skipped. A new port past the 100th still raises
        // the count in `seen` but is not listed.
        if (window->seen.insert(port).second && window->ports.size() < PORT_SCAN_LISTED)
            window->ports.push_back(port);
        return closed;
    }
    // With no place left (a spoofed flood from many addresses) this is a one-port window.
    windows.open(src_ip, PortScanWindow{src_ip, now, {port}, {port}}, now, closed);
    return closed;
}

EventRecord make_port_scan_event(std::string timestamp, const PortScanWindow& window) {
    const std::size_t count = window.seen.size();
    std::string payload = "Port scan: " + std::to_string(count) + (count == 1 ? " port: " : " ports: ");
    for (std::size_t i = 0; i < window.ports.size(); ++i)
        payload += (i ? ", " : "") + std::to_string(window.ports[i]);
    // For example, 130 distinct ports list the first 100 followed by ", ...", and the payload says
    // 130 ports.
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
