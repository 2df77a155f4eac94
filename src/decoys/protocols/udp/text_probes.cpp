/*
 * Two recorders for text-style UDP probes, neither of which answers. ssdp_datagram checks for a
 * request line ending in HTTP/1.1, then takes the search target, MAN, MX and agent headers from up
 * to 64 following lines. memcached_udp_datagram skips the 8-byte frame header and records the
 * request ID and the first command line. Each adds one summary line to the transcript.
 */
#include "decoys/protocols/udp/text_probes.h"

#include "decoys/protocols/common.h"

namespace vantrel::decoys::udp {

namespace {

// Strips spaces and tabs at both ends, plus the trailing '\r' left when CRLF lines are split on
// '\n'.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Caps the header lines examined per datagram. Lines without a colon are counted too.
constexpr std::size_t MAX_LINES = 64;

} // namespace

DatagramOutcome ssdp_datagram(std::string_view d) {
    DatagramOutcome out;
    auto& record = out.record;
    record.protocol = "ssdp";
    const auto first_end = d.find('\n');
    const std::string_view first = trim(d.substr(0, first_end));
    const auto space = first.find(' ');
    const std::string method(first.substr(0, space));
    // "M-SEARCH * HTTP/1.1" gives method M-SEARCH. A first line with no space becomes the method
    // in full, and it is still accepted if it ends in HTTP/1.1.
    if (method.empty() || !first.ends_with("HTTP/1.1")) {
        record.transcript.add("not an SSDP request (" + std::to_string(d.size()) + " bytes)");
        return out;
    }
    record.extra["method"] = method;
    std::string account = method;
    std::string_view rest = first_end == std::string_view::npos ? std::string_view{} : d.substr(first_end + 1);
    for (std::size_t n = 0; !rest.empty() && n < MAX_LINES; ++n) {
        const auto end = rest.find('\n');
        const std::string_view line = trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        // Names are compared upper-cased, so "st:" and "ST:" both match.
        const std::string name = upper_ascii(trim(line.substr(0, colon)));
        const std::string value(trim(line.substr(colon + 1)));
        // ST from searches and NT from notifications share one field, where a later one overwrites
        // an earlier. Each one is still appended to the transcript.
        if (name == "ST" || name == "NT") {
            record.extra["st"] = value;
            account += " " + value;
        } else if (name == "MAN") {
            record.extra["man"] = value;
        } else if (name == "MX") {
            record.extra["mx"] = value;
        } else if (name == "USER-AGENT" || name == "SERVER") {
            // User-Agent and Server both set the client, so the last one seen wins.
            record.client = value;
            account += " | " + value;
        }
    }
    record.transcript.add(account);
    return out;
}

DatagramOutcome memcached_udp_datagram(std::string_view d) {
    DatagramOutcome out;
    auto& record = out.record;
    record.protocol = "memcached-udp";
    if (d.size() < 8) {
        record.transcript.add("short datagram (" + std::to_string(d.size()) + " bytes)");
        return out;
    }
    // Bytes 0-1 of the memcached UDP frame header hold the request ID. The remaining six header
    // bytes are not read.
    record.extra["request_id"] = read_be16(d, 0);
    const std::string_view body = d.substr(8);
    // Only the text up to the first newline is kept, so "stats\r\nget k" records "stats".
    const std::string_view command = trim(body.substr(0, body.find('\n')));
    record.extra["request"] = std::string(command);
    record.transcript.add(command.empty() ? std::string("empty request") : std::string(command));
    return out;
}

} // namespace vantrel::decoys::udp
