#pragma once

#include "core/event_log.h"

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::console {

// The simulator list's choices, in list order.
inline constexpr const char* SIMULATOR_CHOICES[] = {
    "LOW (Internal Test)",
    "MEDIUM (Web / Recon)",
    "HIGH (SSH / Telnet Brute-Force)",
    "CRITICAL (SMB / Zero-Day Exploit)",
    "MULTI-PORT SCAN (6 Random Ports)",
};

bool is_multi_port_scan(std::string_view choice);

// The events of one run of the simulator for the chosen list text, all with `timestamp`.
// `rng` draws the last address parts and the scan's ports.
std::vector<EventRecord> simulated_events(std::string_view choice, const std::string& timestamp, std::mt19937& rng);

} // namespace vantrel::console
