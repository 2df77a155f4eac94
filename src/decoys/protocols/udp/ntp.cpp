/*
 * Reads the version and mode from the first byte of an NTP datagram and records mode 6 control and
 * mode 7 private requests by name, using two lookup tables. Only a well-formed mode 3 client
 * request gets a reply: a 48-byte packet assembled field by field. Its timestamps come from
 * put_timestamp, computed from the caller's `now`. Each datagram adds one summary line to the
 * transcript. The mode and any request go into single-element lists in the record's extra fields.
 */
#include "decoys/protocols/udp/ntp.h"

#include "decoys/protocols/common.h"

#include <cstdint>

namespace vantrel::decoys::udp {

namespace {

// Size of an NTP header without extensions. Shorter mode 3 requests get no reply. This size also
// guarantees that bytes 40-47, the client's transmit timestamp copied into the reply, exist.
constexpr std::size_t NTP_PACKET = 48;
// Seconds from 1900 (NTP's era 0) to 1970.
constexpr std::uint64_t UNIX_TO_NTP = 2208988800ULL;

// Maps a mode 7 request code (byte 3) to a label. Codes not listed give nullptr, and the caller
// falls back to "request N".
const char* private_request(int code) {
    switch (code) {
    case 42:
        return "monlist";
    case 20:
        return "monlist (old)";
    case 0:
        return "peer list";
    case 1:
        return "peer list summary";
    case 4:
        return "sys info";
    case 6:
        return "sys stats";
    case 10:
        return "io stats";
    case 11:
        return "mem stats";
    default:
        return nullptr;
    }
}

// Maps a mode 6 opcode (the low five bits of byte 1) to a label. Codes not listed, such as 7, give
// nullptr, and the caller falls back to "opcode N".
const char* control_request(int opcode) {
    switch (opcode) {
    case 1:
        return "readstat";
    case 2:
        return "readvar";
    case 3:
        return "writevar";
    case 4:
        return "readclock";
    case 5:
        return "writeclock";
    case 6:
        return "settrap";
    case 8:
        return "configure";
    case 9:
        return "saveconfig";
    case 10:
        return "read_mru";
    case 11:
        return "read_ordlist";
    case 12:
        return "req_nonce";
    case 31:
        return "unsettrap";
    default:
        return nullptr;
    }
}

// Appends a 64-bit NTP timestamp: 32 bits of seconds since 1900, then a 32-bit binary fraction.
// The fraction is nanoseconds scaled by 2^32 / 1e9, so 500,000,000 ns gives 0x80000000. The
// seconds are cut to 32 bits and wrap at the end of NTP era 0.
void put_timestamp(std::string& out, std::chrono::system_clock::time_point t) {
    const auto since = t.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto fraction = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    put_be32(out, static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds.count()) + UNIX_TO_NTP));
    put_be32(out, static_cast<std::uint32_t>((static_cast<std::uint64_t>(fraction) << 32) / 1'000'000'000ULL));
}

} // namespace

DatagramOutcome ntp_datagram(std::string_view d, std::chrono::system_clock::time_point now) {
    DatagramOutcome out;
    auto& record = out.record;
    record.protocol = "ntp";
    if (d.empty()) {
        record.transcript.add("empty datagram");
        return out;
    }
    // Byte 0 packs the leap indicator (bits 6-7), the version (bits 3-5) and the mode (bits 0-2).
    // For example, 0x23 gives version 4, mode 3.
    const auto first = static_cast<unsigned char>(d[0]);
    const int version = (first >> 3) & 7;
    const int mode = first & 7;
    // Lists, so that a window of mixed requests keeps every mode and request it saw.
    record.extra["modes"] = nlohmann::ordered_json::array({mode});
    record.extra["version"] = version;
    std::string account = "NTPv" + std::to_string(version) + " mode " + std::to_string(mode);
    if (mode == 7) {
        // Mode 7 needs bytes 2 and 3 (implementation and request code). A shorter datagram records
        // only its mode and version.
        if (d.size() >= 4) {
            const int implementation = static_cast<unsigned char>(d[2]);
            const int code = static_cast<unsigned char>(d[3]);
            const char* name = private_request(code);
            const std::string request = name ? name : "request " + std::to_string(code);
            record.extra["requests"] = nlohmann::ordered_json::array({request});
            record.extra["implementation"] = implementation;
            account += " private " + request;
        }
    } else if (mode == 6) {
        if (d.size() >= 2) {
            // The mask keeps the opcode and drops the response, error and more bits. For example,
            // byte 1 of 0x02 or 0x82 gives opcode 2, readvar.
            const int opcode = static_cast<unsigned char>(d[1]) & 0x1F;
            const char* name = control_request(opcode);
            const std::string request = name ? name : "opcode " + std::to_string(opcode);
            record.extra["requests"] = nlohmann::ordered_json::array({request});
            account += " control " + request;
            // The variables asked for follow the 12-byte header, count in bytes 10-11.
            if (d.size() > 12) {
                // The count can claim more bytes than arrived, so the slice is clamped to what
                // follows the header. For example, count 100 in a 20-byte datagram gives the 8
                // bytes at offsets 12-19.
                const std::size_t count = read_be16(d, 10);
                const std::string_view names = d.substr(12, std::min(count, d.size() - 12));
                if (!names.empty()) {
                    record.extra["variables"] = std::string(names);
                    account += " " + std::string(names);
                }
            }
        }
    } else if (mode == 3) {
        account += " client request";
    }
    record.transcript.add(account);
    // Only mode 3, with a full 48-byte packet and a version from 1 to 4, gets an answer. Every
    // other case returns just the record.
    if (mode != 3 || d.size() < NTP_PACKET || version < 1 || version > 4)
        return out;

    std::string a;
    a += static_cast<char>((version << 3) | 4); // no leap warning, the client's version, server
    a += static_cast<char>(2);                  // stratum 2
    a += d[2];                                  // the client's poll
    a += static_cast<char>(-24);                // precision: about 60 ns
    put_be32(a, 0x00000260);                    // root delay: 9.3 ms
    put_be32(a, 0x00000410);                    // root dispersion: 15.9 ms
    put_be32(a, 0xB9FD6A31);                    // reference: the upstream server's address
    // The reference timestamp is set 37 seconds before `now`. The receive and transmit timestamps
    // below both use `now`.
    put_timestamp(a, now - std::chrono::seconds(37));
    // Echoing bytes 40-47 as the origin timestamp lets the client match this reply to its request.
    // The size check above guarantees these bytes exist.
    a.append(d.substr(40, 8)); // origin: the client's transmit time
    put_timestamp(a, now);
    put_timestamp(a, now);
    out.answer = std::move(a);
    return out;
}

} // namespace vantrel::decoys::udp
