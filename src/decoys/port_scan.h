#pragma once

#include "core/event_log.h"
#include "core/settings.h"
#include "decoys/source_windows.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

// Connection attempts to ports where no decoy listens, gathered per source into one
// "Port Scan" event a minute.
namespace vantrel::decoys {

// `port_scan_detection`: true turns the sensor on. Absent gives false silently; anything
// but true or false gives one line on stderr and false.
bool port_scan_setting(const Settings& settings);

inline constexpr std::chrono::seconds PORT_SCAN_WINDOW{60};
// Ports a line lists; the count goes on past them.
inline constexpr std::size_t PORT_SCAN_LISTED = 100;

struct PortScanWindow {
    std::string src_ip;
    std::chrono::steady_clock::time_point opened;
    std::vector<int> ports; // the first PORT_SCAN_LISTED, in the order seen
    std::unordered_set<int> seen;
};

class PortScanTracker {
public:
    using Clock = std::chrono::steady_clock;
    explicit PortScanTracker(Clock::duration length = PORT_SCAN_WINDOW, std::size_t max_sources = 4096)
        : windows(length, max_sources) {}

    // Counts an attempt on `port` (each port once a window); gives the windows it closed.
    std::vector<PortScanWindow> add(const std::string& src_ip, int port, Clock::time_point now);
    std::vector<PortScanWindow> take_expired(Clock::time_point now) { return windows.take_expired(now); }
    std::vector<PortScanWindow> take_all() { return windows.take_all(); }

private:
    SourceWindows<std::string, PortScanWindow> windows;
};

// The line of a closed window: the four members (target_port is the first port seen,
// payload "Port scan: <n> ports: <list>"), then "protocol": "port-scan", "ports" (the
// first 100) and "port_count".
EventRecord make_port_scan_event(std::string timestamp, const PortScanWindow& window);

} // namespace vantrel::decoys
