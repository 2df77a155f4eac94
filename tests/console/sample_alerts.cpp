/*
 * Builds a list of sample alert records from one seeded mt19937, with timestamps spread evenly
 * over a day, oldest first. A draw from 0 to 99 for each alert picks an internal test hit, a
 * manual block on port 0, or a hit on a random default decoy port. Sources come from a pool of
 * forty repeat addresses or are drawn fresh. Each outside hit gets a place, a severity taken from
 * its port and a payload from payload_for.
 */
#include "sample_alerts.h"

#include "alerts/classification.h"
#include "core/app_files.h"

#include <array>
#include <cstdio>
#include <random>
#include <string>

namespace vantrel::test {

namespace {

struct Place {
    const char* city;
    const char* country;
    const char* isp;
};

constexpr std::array<Place, 8> PLACES{{
    {"Amsterdam", "Netherlands", "DigitalOcean, LLC"},
    {"Frankfurt am Main", "Germany", "Hetzner Online GmbH"},
    {"Shanghai", "China", "China Telecom"},
    {"Ashburn", "United States", "Amazon.com, Inc."},
    {"Moscow", "Russia", "JSC Selectel"},
    {"São Paulo", "Brazil", "Claro NXT Telecomunicacoes"},
    {"Singapore", "Singapore", "Alibaba Cloud"},
    {"Hanoi", "Vietnam", "Viettel Group"},
}};

// Only ports 22 and 2222 consume a draw from rng here, so the generator sequence shifts with the
// ports picked earlier; unlisted ports get the empty-connection text.
std::string payload_for(int port, std::mt19937& rng)
{
    switch (port) {
    case 22:
    case 2222:
        return std::uniform_int_distribution<int>(0, 1)(rng) ? "SSH-2.0-Go" : "SSH-2.0-libssh_0.9.5 User: root Pass: admin123";
    case 80:
    case 8080:
        return "GET /cgi-bin/luci/;stok=/locale?form=country HTTP/1.1\r\nHost: 203.0.113.10\r\nUser-Agent: Mozilla/5.0";
    case 445:
        return R"(\x00\x00\x00\x85\xffSMBr\x00\x00\x00\x00\x18S\xc8)";
    case 6379:
        return "*1\r\n$4\r\nINFO\r\n";
    case 23:
        return "root\r\nxc3511\r\n";
    case 3389:
        return R"(\x03\x00\x00+&\xe0\x00\x00\x00\x00\x00Cookie: mstshash=Administr)";
    default:
        return "[Empty Connection]";
    }
}

// A 12-hour clock on one fixed date: 0 gives 12:00:00 AM, 46800 (hour 13) gives 01:00:00 PM, and
// 86399 gives 11:59:59 PM.
std::string timestamp_at(int seconds_of_day)
{
    const int hour24 = seconds_of_day / 3600;
    const int hour12 = hour24 % 12 == 0 ? 12 : hour24 % 12;
    char text[40];
    std::snprintf(text, sizeof text, "04-07-2025 @ %02d:%02d:%02d %s EST", hour12, seconds_of_day / 60 % 60,
                  seconds_of_day % 60, hour24 < 12 ? "AM" : "PM");
    return text;
}

} // namespace

std::vector<AlertRecord> sample_day(std::size_t count, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<AlertRecord> alerts;
    alerts.reserve(count);
    std::uniform_int_distribution<int> octet(1, 254);
    // DEFAULT_PORTS must not be empty, since its size less one bounds the draw.
    std::uniform_int_distribution<std::size_t> port_pick(0, DEFAULT_PORTS.size() - 1);
    std::uniform_int_distribution<std::size_t> place_pick(0, PLACES.size() - 1);
    std::uniform_int_distribution<int> kind(0, 99);
    // A pool of repeat offenders beside one-off scanners, as a real day shows.
    std::vector<std::string> regulars;
    for (int i = 0; i < 40; ++i)
        regulars.push_back(std::to_string(octet(rng)) + "." + std::to_string(octet(rng)) + "." +
                           std::to_string(octet(rng)) + "." + std::to_string(octet(rng)));

    for (std::size_t i = 0; i < count; ++i) {
        AlertRecord a;
        // With 4 alerts the times are 0, 21599, 43199 and 64799 s; max only guards the division,
        // because a count of 0 never enters the loop.
        a.timestamp = timestamp_at(static_cast<int>(i * 86399 / std::max<std::size_t>(count, 1)));
        // k from 0 to 5 makes an internal test hit, 6 to 8 a manual block, and 9 to 99 a
        // decoy-port hit; below 60 the source is a regular.
        const int k = kind(rng);
        if (k < 6) {
            a.severity = "LOW (Internal Test)";
            a.threat_type = "Web App Attack / Scan";
            a.src_ip = "127.0.0.1";
            a.target_port = "8080";
            a.location_text = "City: Local Loopback\nISP: Localhost / Private LAN";
            a.fw_status = "[NOT BLOCKED]";
            a.recommendation = "No action required. Internal test connection.";
            a.payload = "GET /api/v1/health-check?probe=simulated_test HTTP/1.1";
        } else {
            const int port = k < 9 ? 0 : DEFAULT_PORTS[port_pick(rng)];
            const Place& place = PLACES[place_pick(rng)];
            // Regulars are taken by index, not drawn, so alert i can only carry regulars[i % 40].
            a.src_ip = k < 60 ? regulars[i % regulars.size()]
                              : std::to_string(octet(rng)) + "." + std::to_string(octet(rng)) + "." +
                                    std::to_string(octet(rng)) + "." + std::to_string(octet(rng));
            a.threat_type = get_threat_type(static_cast<long long>(port));
            // Port 0 is CRITICAL, the five listed service ports are HIGH, and any other decoy port
            // is MEDIUM.
            a.severity = port == 0 ? "CRITICAL"
                         : (port == 22 || port == 23 || port == 445 || port == 3389 || port == 6379) ? "HIGH"
                                                                                                       : "MEDIUM";
            a.target_port = std::to_string(port);
            a.location_text = location_text(place.city, place.country, place.isp);
            a.fw_status = "[AUTO-BLOCKED]";
            a.recommendation = port == 0 ? "IP manually blacklisted in Windows Firewall by SOC Operator."
                                         : "IP auto-blocked in Windows Firewall. Decoy port " + a.target_port + ".";
            a.payload = port == 0 ? "[Manual Administrator Block Action]" : payload_for(port, rng);
        }
        alerts.push_back(std::move(a));
    }
    return alerts;
}

} // namespace vantrel::test
