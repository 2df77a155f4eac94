/*
 * Builds the fake events that the console's simulator produces. simulated_events picks a scenario
 * by searching the chosen list text for keywords in a fixed order. Each event carries timestamp,
 * src_ip, target_port, severity, threat_type and payload. The multi-port scan gives six events
 * from one random source on six distinct ports; every other choice gives a single event. The rng
 * draws the last address parts and the scan's ports, so a fixed seed repeats a run exactly.
 */
#include "console/simulator.h"

#include "alerts/classification.h"
#include "core/app_files.h"

#include <algorithm>
#include <array>

namespace vantrel::console {

namespace {

// Written out character by character: the payload is this text, not the bytes it spells.
constexpr const char* CRITICAL_PAYLOAD =
    R"(\xFFSMBs\x00\x00\x00\x00\x18\x07\xc8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00)";

std::string random_host(std::string_view prefix, std::mt19937& rng)
{
    std::uniform_int_distribution<int> last_part(10, 250);
    return std::string(prefix) + std::to_string(last_part(rng));
}

std::string scan_severity(int port)
{
    // Web ports rate MEDIUM, remote-access and SMB ports HIGH, and every other port LOW.
    if (port == 80 || port == 443 || port == 8080)
        return "MEDIUM";
    if (port == 22 || port == 3389 || port == 445)
        return "HIGH";
    return "LOW";
}

std::vector<EventRecord> multi_port_scan(const std::string& timestamp, std::mt19937& rng)
{
    const std::string source = random_host("198.51.100.", rng);
    // A partial Fisher-Yates shuffle: six distinct ports, kept in the order drawn.
    std::array<int, DEFAULT_PORTS.size()> ports = DEFAULT_PORTS;
    std::vector<EventRecord> events;
    // Each step swaps a port drawn from positions idx..end into position idx, so the first six
    // positions hold six distinct ports. DEFAULT_PORTS needs at least six entries for this to
    // work.
    for (std::size_t idx = 0; idx < 6; ++idx) {
        std::uniform_int_distribution<std::size_t> pick(idx, ports.size() - 1);
        std::swap(ports[idx], ports[pick(rng)]);
        const int port = ports[idx];
        EventRecord event;
        event["timestamp"] = timestamp;
        event["src_ip"] = source;
        event["target_port"] = port;
        event["severity"] = scan_severity(port);
        event["threat_type"] = get_threat_type(static_cast<long long>(port));
        // The sequence numbers 1000..1005 follow the order in which the ports were drawn.
        event["payload"] = "TCP SYN sweep probe on decoy port " + std::to_string(port) + " [Seq: " +
                           std::to_string(1000 + idx) + "]";
        events.push_back(std::move(event));
    }
    return events;
}

EventRecord single_event(const std::string& timestamp, std::string src_ip, int port, const char* severity,
                         const char* threat_type, std::string payload)
{
    EventRecord event;
    event["timestamp"] = timestamp;
    event["src_ip"] = std::move(src_ip);
    event["target_port"] = port;
    event["severity"] = severity;
    event["threat_type"] = threat_type;
    event["payload"] = std::move(payload);
    return event;
}

} // namespace

bool is_multi_port_scan(std::string_view choice)
{
    return choice.find("MULTI-PORT SCAN") != std::string_view::npos;
}

std::vector<EventRecord> simulated_events(std::string_view choice, const std::string& timestamp, std::mt19937& rng)
{
    if (is_multi_port_scan(choice))
        return multi_port_scan(timestamp, rng);
    // Substring checks run in this order; text matching none of them, which includes the CRITICAL
    // choice, gets the SMB event.
    if (choice.find("LOW") != std::string_view::npos)
        return {single_event(timestamp, "127.0.0.1", 8080, "LOW (Internal Test)", "Web App Attack / Scan",
                             "GET /api/v1/health-check?probe=simulated_test HTTP/1.1")};
    if (choice.find("MEDIUM") != std::string_view::npos)
        return {single_event(timestamp, random_host("198.51.100.", rng), 80, "MEDIUM", "Web App Attack / Scan",
                             "GET /wp-admin/install.php?step=1 HTTP/1.1\r\nHost: target\r\nUser-Agent: Nikto/2.1.6")};
    if (choice.find("HIGH") != std::string_view::npos)
        return {single_event(timestamp, random_host("203.0.113.", rng), 22, "HIGH", "SSH Brute-Force",
                             "SSH-2.0-libssh_0.9.5 User: root Pass: Quietfox789#")};
    return {single_event(timestamp, random_host("185.220.101.", rng), 445, "CRITICAL",
                         "SMB EternalBlue / Share Scan", CRITICAL_PAYLOAD)};
}

} // namespace vantrel::console
