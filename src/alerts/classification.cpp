/*
 * Turns one decoy event, a JSON object, into a Classification and then into an AlertRecord.
 * classify reads src_ip, target_port, payload and session_log. It picks a threat type from the
 * event's own value, its shell session, its protocol or its port, in that order, and a severity
 * from a similar chain that ends in port rules. The port helpers read any JSON value as a
 * saturating 64-bit port number or as its text form, and the same helpers back get_threat_type,
 * port_number and port_text. make_alert copies the result and picks the location text by branch.
 */
#include "alerts/classification.h"

#include "core/json_text.h"
#include "core/text_util.h"
#include "platform/platform.h"

#include <cmath>
#include <limits>

namespace vantrel {

namespace {

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();

// Parses an optional sign and then digits, after trimming Unicode white space; an empty text, a
// lone sign, or any character that unicode_digit_value rejects gives nullopt. Digits after
// saturation are still checked, so "99999999999999999999x" gives nullopt while
// "99999999999999999999" gives I64_MAX.
std::optional<std::int64_t> number_from_text(std::string_view raw) {
    const std::u32string text = utf8_to_u32(trim_unicode(raw));
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == U'+' || text[i] == U'-')) {
        negative = text[i] == U'-';
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    // Accumulate as a negative number so that the most negative value fits; saturate.
    std::int64_t value = 0;
    bool saturated = false;
    for (; i < text.size(); ++i) {
        const int digit = unicode_digit_value(text[i]);
        if (digit < 0)
            return std::nullopt;
        if (!saturated) {
            // The test value*10 - digit < I64_MIN, rewritten so that nothing overflows. Division
            // truncates toward zero, so with digit 8 the bound is (I64_MIN + 8) / 10 =
            // -922337203685477580, and that value can still take the 8 to reach I64_MIN exactly.
            if (value < (I64_MIN + digit) / 10) {
                saturated = true;
            } else {
                value = value * 10 - digit;
            }
        }
    }
    if (saturated)
        return negative ? I64_MIN : I64_MAX;
    if (negative)
        return value;
    // "9223372036854775808" accumulates to I64_MIN, whose negation does not fit, so it saturates
    // to I64_MAX like any larger value.
    return value == I64_MIN ? I64_MAX : -value;
}

// Unsigned values above I64_MAX, and floats at or beyond ±9.2e18, saturate; the float bound lies
// below 2^63, so the cast that follows stays in range.
template <class Json> std::optional<std::int64_t> port_number_of(const Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned())
        return v.template get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.template get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(I64_MAX) ? I64_MAX : static_cast<std::int64_t>(u);
    }
    if (v.is_number_float()) {
        // Fractions are cut toward zero: 22.9 gives 22 and -0.5 gives 0.
        const double d = std::trunc(v.template get<double>());
        if (d >= 9.2e18)
            return I64_MAX;
        if (d <= -9.2e18)
            return I64_MIN;
        return static_cast<std::int64_t>(d);
    }
    if (v.is_string())
        return number_from_text(v.template get_ref<const std::string&>());
    return std::nullopt; // null, true/false, lists, objects
}

// Texts come out unchanged, so a quoted "22" and the number 22 both give "22".
template <class Json> std::string value_text_of(const Json& v) {
    if (v.is_string())
        return v.template get<std::string>();
    return json_text(v);
}

// text_form appears only in the catch-all, e.g. "Decoy Port Probe (8081)"; port 0 names the manual
// block.
std::string threat_type_for(std::int64_t port, const std::string& text_form) {
    switch (port) {
    case 22:
    case 2222:
        return "SSH Brute-Force";
    case 21:
        return "FTP Probe";
    case 23:
        return "Telnet Session Probe";
    case 80:
    case 8080:
        return "Web App Attack / Scan";
    case 443:
    case 8443:
        return "TLS / HTTPS Probe";
    case 445:
        return "SMB EternalBlue / Share Scan";
    case 1433:
    case 1521:
    case 3306:
    case 5432:
    case 27017:
        return "Database Recon / Exploit";
    case 3389:
    case 33890:
        return "RDP Remote Desktop Probe";
    case 6379:
        return "Redis Unauth Access";
    case 25:
        return "SMTP Mail Relay Probe";
    case 0:
        return "SOC Manual Firewall Blacklist";
    default:
        return "Decoy Port Probe (" + text_form + ")";
    }
}

// A value with no port number is treated as port 0, so null, true or "ssh" yield the manual-block
// type.
template <class Json> std::string threat_type_of(const Json& v) {
    const auto number = port_number_of(v);
    if (!number)
        return threat_type_for(0, {});
    return threat_type_for(*number, value_text_of(v));
}

// A decoy's shell session behind an accepted login says more than its port: that someone
// got in and typed, and above all that they tried to fetch something to run.
enum class SessionKind { none, shell, download };

// A non-empty downloads list outranks commands; a commands list, even an empty one, marks a shell.
SessionKind session_kind(const nlohmann::json& event) {
    const auto downloads = event.find("downloads");
    if (downloads != event.end() && downloads->is_array() && !downloads->empty())
        return SessionKind::download;
    const auto commands = event.find("commands");
    if (commands != event.end() && commands->is_array())
        return SessionKind::shell;
    return SessionKind::none;
}

// The decoys that name their protocol where the port alone says too little: the UDP decoys
// and the port-scan sensor. Nothing for the rest, whose port decides as before.
template <class Json> std::optional<std::string> threat_type_by_protocol(const Json& event) {
    const auto it = event.find("protocol");
    if (it == event.end() || !it->is_string())
        return std::nullopt;
    const auto& protocol = it->template get_ref<const std::string&>();
    if (protocol == "snmp")
        return "SNMP Probe";
    if (protocol == "sip")
        return "SIP Scan";
    if (protocol == "dns")
        return "DNS Probe";
    if (protocol == "ssdp")
        return "SSDP Probe";
    if (protocol == "memcached-udp")
        return "Memcached Amplification Probe";
    if (protocol == "ntp") {
        // Control and private requests are how amplifiers are found; a time request is not.
        const auto modes = event.find("modes");
        bool amplification = false;
        // Any mode 6 or 7 in the list is enough; a missing modes, or one that is not a list, gives
        // the plain NTP type.
        if (modes != event.end() && modes->is_array()) {
            for (const auto& mode : *modes)
                amplification = amplification || mode == 6 || mode == 7;
        }
        return amplification ? "NTP Amplification Probe" : "NTP Probe";
    }
    if (protocol == "port-scan")
        return "Port Scan";
    return std::nullopt;
}

// A port scan's severity by how many ports it touched within its minute.
std::string port_scan_severity(const nlohmann::json& event) {
    const auto count = event.find("port_count");
    // A missing or non-integer port_count counts as 0: 99 ports give MEDIUM, 100 give HIGH and
    // 1000 give CRITICAL.
    const std::int64_t n = count != event.end() && count->is_number_integer() ? count->get<std::int64_t>() : 0;
    return n >= 1000 ? "CRITICAL" : n >= 100 ? "HIGH" : "MEDIUM";
}

bool is_high_port(std::int64_t port) {
    return port == 22 || port == 23 || port == 445 || port == 3389 || port == 6379;
}

} // namespace

std::string get_threat_type(const nlohmann::json& port_value) {
    return threat_type_of(port_value);
}
std::string get_threat_type(const nlohmann::ordered_json& port_value) {
    return threat_type_of(port_value);
}
std::string get_threat_type(long long port) {
    // The decimal text of the number becomes the catch-all's text form.
    return threat_type_for(port, std::to_string(port));
}

std::optional<std::int64_t> port_number(const nlohmann::json& port_value) {
    return port_number_of(port_value);
}
std::string port_text(const nlohmann::json& port_value) {
    return value_text_of(port_value);
}
std::string value_text(const nlohmann::json& value) {
    return value_text_of(value);
}

bool is_internal_source(std::string_view address) {
    // Compares text only, so a text starting with "10." matches whatever follows it.
    return address == "127.0.0.1" || address == "::1" || address.starts_with("192.168.") || address.starts_with("10.");
}

std::string location_text(std::string_view city, std::string_view country, std::string_view isp) {
    std::string out = "City: ";
    out.append(city).append(", ").append(country).append("\nISP: ").append(isp);
    return out;
}

// Threat type and severity are chosen by separate chains: a carried threat_type does not stop the
// session, scan or port rules from setting the severity.
std::optional<Classification> classify(const nlohmann::json& event) {
    if (!event.is_object())
        return std::nullopt;
    Classification c;

    const auto src = event.find("src_ip");
    if (src == event.end())
        c.src_ip = "0.0.0.0";
    else if (src->is_string())
        c.src_ip = src->get<std::string>();
    else
        return std::nullopt;

    // A missing target_port acts as the number 0. That gives the port text "0", the manual-block
    // type, and CRITICAL severity unless an earlier rule decides.
    static const nlohmann::json ZERO = 0;
    const auto port_it = event.find("target_port");
    const nlohmann::json& port = port_it == event.end() ? ZERO : *port_it;
    c.target_port = value_text_of(port);

    const auto payload = event.find("payload");
    // A missing payload gives "[Empty Connection]"; a present value that is not a text becomes its
    // JSON text.
    c.payload = payload == event.end() ? std::string("[Empty Connection]") : value_text_of(*payload);
    if (const auto log = event.find("session_log"); log != event.end() && log->is_string())
        c.session_log = log->get<std::string>();

    const SessionKind session = session_kind(event);
    const auto carried_type = event.find("threat_type");
    const auto by_protocol = threat_type_by_protocol(event);
    const bool port_scan = by_protocol && *by_protocol == "Port Scan";
    // Null or an empty text counts as no carried type; any other value, even a number, is used as
    // its text.
    if (carried_type == event.end() || carried_type->is_null() ||
        (carried_type->is_string() && carried_type->get_ref<const std::string&>().empty()))
        c.threat_type = session == SessionKind::download ? std::string("Malware download")
                        : session == SessionKind::shell  ? std::string("Shell session")
                        : by_protocol                    ? *by_protocol
                                                         : threat_type_of(port);
    else
        c.threat_type = value_text_of(*carried_type);

    const bool internal = is_internal_source(c.src_ip);
    const auto carried_severity = event.find("severity");
    // A carried severity is taken as its text, whatever its value, ahead of the internal, session,
    // scan and port rules.
    if (carried_severity != event.end()) {
        c.severity = value_text_of(*carried_severity);
    } else if (internal) {
        c.severity = "LOW (Internal Test)";
    } else if (session != SessionKind::none) {
        c.severity = session == SessionKind::download ? "CRITICAL" : "HIGH";
    } else if (port_scan) {
        c.severity = port_scan_severity(event);
    } else {
        const auto number = port_number_of(port);
        // Only this last rule needs a port number, so an event with a carried severity, a session
        // or a port scan never fails on a bad port.
        if (!number)
            return std::nullopt;
        c.severity = *number == 0 ? "CRITICAL" : is_high_port(*number) ? "HIGH" : "MEDIUM";
    }

    // Both tests are needed: an internal source whose carried severity lacks "Internal Test" takes
    // the blocking branch.
    if (internal && c.severity.find("Internal Test") != std::string::npos) {
        c.branch = AlertBranch::internal_test;
        c.fw_status = FW_NOT_BLOCKED;
        c.recommendation = "No action required. Internal test connection.";
        c.location_text = INTERNAL_LOCATION_TEXT;
    } else {
        c.branch = AlertBranch::blocking;
        c.fw_status = FW_AUTO_BLOCKED;
        // The number zero itself, not the text "0": only the manual block writes port 0.
        if (port.is_number() && port.get<double>() == 0.0)
            c.recommendation = platform::firewall_wording().manual_block;
        else if (port_scan)
            c.recommendation = std::string(platform::firewall_wording().auto_block) + " Port scan of " +
                               value_text_of(event.value("port_count", nlohmann::json(0))) + " ports.";
        else
            c.recommendation =
                std::string(platform::firewall_wording().auto_block) + " Decoy port " + c.target_port + ".";
    }
    return c;
}

AlertRecord make_alert(const Classification& c, std::string timestamp, std::string location) {
    // Copies every field one by one; only the timestamp and the blocking branch's location are
    // moved in.
    AlertRecord a;
    a.timestamp = std::move(timestamp);
    a.severity = c.severity;
    a.threat_type = c.threat_type;
    a.src_ip = c.src_ip;
    a.target_port = c.target_port;
    a.location_text = c.branch == AlertBranch::internal_test ? c.location_text : std::move(location);
    a.fw_status = c.fw_status;
    a.recommendation = c.recommendation;
    a.payload = c.payload;
    a.session_log = c.session_log;
    return a;
}

} // namespace vantrel
