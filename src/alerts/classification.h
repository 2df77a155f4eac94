#pragma once

#include "core/alert_record.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// Threat type of a port value (any JSON value). A value without a port number counts as
// port 0; the catch-all names the value's text form, not its number. Never fails.
std::string get_threat_type(const nlohmann::json& port_value);
std::string get_threat_type(const nlohmann::ordered_json& port_value);
std::string get_threat_type(long long port);

// Port number of a port value: a whole number itself, a fraction cut toward zero, a text
// of an optional sign and decimal digits (white space around it trimmed); nothing else.
// Values beyond the 64-bit range saturate (they match no known port either way).
std::optional<std::int64_t> port_number(const nlohmann::json& port_value);

// Text form of a port value: whole numbers in decimal, texts unchanged; see value_text.
std::string port_text(const nlohmann::json& port_value);

// The text an event's value stands for in an alert: a text unchanged, anything else
// (hand-written lines only) as its one-line JSON text, e.g. 22.5, true, null, [1, 2].
std::string value_text(const nlohmann::json& value);

// "127.0.0.1", "::1", or a text beginning with "192.168." or "10.". Text test only (IPv6
// link-local sources are never blocked all the same: see the source blocker).
bool is_internal_source(std::string_view address);

enum class AlertBranch { internal_test, blocking };

// What the rules make of one event, before the lookup and the block of the blocking branch.
struct Classification {
    std::string severity;
    std::string threat_type;
    std::string src_ip;
    std::string target_port; // text form of the port value
    std::string payload;
    AlertBranch branch = AlertBranch::blocking;
    std::string fw_status;
    std::string recommendation;
    // Internal-test branch: the fixed two-line text. Blocking branch: empty; the watcher
    // fills it from the geolocation lookup and blocks src_ip.
    std::string location_text;
    // The event's shell session recording, when it names one.
    std::string session_log;

    bool needs_lookup_and_block() const { return branch == AlertBranch::blocking; }
};

// Applies the rules to one event (a JSON object). nullopt where no alert can be made:
// src_ip present but not a text, or the port-based severity rules reached with a port
// value that has no port number.
std::optional<Classification> classify(const nlohmann::json& event);

// "City: <city>, <country>\nISP: <isp>"
std::string location_text(std::string_view city, std::string_view country, std::string_view isp);

inline constexpr const char* INTERNAL_LOCATION_TEXT = "City: Local Loopback\nISP: Localhost / Private LAN";
inline constexpr const char* FW_AUTO_BLOCKED = "[AUTO-BLOCKED]";
inline constexpr const char* FW_NOT_BLOCKED = "[NOT BLOCKED]";
// The blocking branch's block did not take effect (no firewall tool, a refused rule, no
// address to block): the alert is kept and says so.
inline constexpr const char* FW_BLOCK_FAILED = "[BLOCK FAILED]";

// The finished record; `location` is used in the blocking branch only.
AlertRecord make_alert(const Classification& c, std::string timestamp, std::string location = {});

} // namespace vantrel
