/*
 * Holds the parts of the platform layer that need no operating-system call: the stored application
 * identity, the texts of the nft scripts and netsh calls, and parsers for what nft, netsh, NFLOG
 * and the Windows firewall log give back. The identity is the one shared state; a mutex guards it
 * so store and read may run on different threads. The nft listing, rule-name, NFLOG and netsh
 * parsers are stateless, while FirewallLogParser keeps its column positions and GrowingFile its
 * read offset and unfinished line between calls. So each instance must see its lines, or the file,
 * in order.
 */
#include "platform/platform.h"

#include "core/ip_address.h"
#include "core/powershell_scripts.h"
#include "platform/platform_internal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <mutex>

namespace vantrel::platform {

namespace {

// Guards `identity`; both the store and the read take it, so a reader never sees a string half
// replaced.
std::mutex identity_lock;
std::string identity;

// Exact, case-sensitive match against stop_instances_names(), fetched again on every call.
bool is_instance_name(std::string_view name) {
    const auto names = stop_instances_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

// Replaces the stored identity under the lock; app_identity returns a copy, so callers never hold
// a reference into the guarded string.
void detail::store_app_identity(std::string id) {
    std::lock_guard lock(identity_lock);
    identity = std::move(id);
}

std::string app_identity() {
    std::lock_guard lock(identity_lock);
    return identity;
}

// Only the text before the first ':' is compared, case-sensitively: "xcb:foo" gives "xcb", while
// "XCB", "vnc" and an empty value give nullopt.
std::optional<std::string> relaunch_platform_plugin(std::string_view value) {
    const std::string_view name = value.substr(0, value.find(':'));
    for (const char* allowed : {"offscreen", "minimal", "xcb", "wayland"}) {
        if (name == allowed) {
            return std::string(name);
        }
    }
    return std::nullopt;
}

// The loop runs while start <= size so the text after the last blank is still taken. For "a  b"
// the empty part between the two blanks is skipped, giving "a", "b". An empty input gives no
// parts, and a trailing blank adds none.
std::vector<std::string> split_parameters(std::string_view parameters) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= parameters.size()) {
        const auto blank = parameters.find(' ', start);
        const auto end = blank == std::string_view::npos ? parameters.size() : blank;
        if (end > start) {
            parts.emplace_back(parameters.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

// "add" of an existing table, set or chain leaves it in place, and the flush that follows keeps a
// rerun from stacking duplicate rules. Priority -10 puts these drops ahead of the scan_watch chain
// at -5.
std::string firewall_table_script() {
    return "add table inet honeypot_vantrel\n"
           "add set inet honeypot_vantrel blocked_v4 { type ipv4_addr; flags timeout; }\n"
           "add set inet honeypot_vantrel blocked_v6 { type ipv6_addr; flags timeout; }\n"
           "add set inet honeypot_vantrel decoy_ports { type inet_service; }\n"
           "add chain inet honeypot_vantrel input { type filter hook input priority -10; policy accept; }\n"
           "flush chain inet honeypot_vantrel input\n"
           "add rule inet honeypot_vantrel input ip saddr @blocked_v4 drop\n"
           "add rule inet honeypot_vantrel input ip6 saddr @blocked_v6 drop\n"
           "add rule inet honeypot_vantrel input tcp dport @decoy_ports accept\n";
}

// Parsed with exceptions off, so malformed text comes back as a discarded value instead of
// throwing. The root must be an object holding an "nftables" array.
std::optional<FirewallBlocks> parse_nft_table_listing(std::string_view json) {
    const auto doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return std::nullopt;
    }
    const auto items = doc.find("nftables");
    if (items == doc.end() || !items->is_array()) {
        return std::nullopt;
    }
    // Only objects naming table honeypot_vantrel in family inet count; entries of other tables in
    // the listing are ignored.
    const auto ours = [](const nlohmann::json& object) {
        const auto table = object.find("table");
        const auto family = object.find("family");
        return table != object.end() && *table == "honeypot_vantrel" && family != object.end() && *family == "inet";
    };
    FirewallBlocks blocks;
    // complete needs both blocked sets seen and, in chain input, a drop rule for each of them.
    bool set_v4 = false, set_v6 = false, rule_v4 = false, rule_v6 = false;
    for (const auto& item : *items) {
        if (!item.is_object()) {
            continue;
        }
        // The decoy_ports set is skipped. A blocked set counts as present even when it has no
        // "elem" array, as an empty set is listed.
        if (const auto set = item.find("set"); set != item.end() && set->is_object() && ours(*set)) {
            const auto name = set->value("name", std::string());
            if (name != "blocked_v4" && name != "blocked_v6") {
                continue;
            }
            (name == "blocked_v4" ? set_v4 : set_v6) = true;
            const auto elements = set->find("elem");
            if (elements == set->end() || !elements->is_array()) {
                continue;
            }
            for (const auto& element : *elements) {
                // A plain element is its value; one with a timeout is {"elem": {"val": ...}}.
                const nlohmann::json* value = &element;
                if (element.is_object()) {
                    const auto inner = element.find("elem");
                    if (inner == element.end() || !inner->is_object() || !inner->contains("val")) {
                        continue;
                    }
                    value = &(*inner)["val"];
                }
                // Values that are not strings are skipped, so only plain addresses reach the
                // result.
                if (value->is_string()) {
                    blocks.addresses.push_back(value->get<std::string>());
                }
            }
        } else if (const auto rule = item.find("rule"); rule != item.end() && rule->is_object() && ours(*rule)) {
            if (rule->value("chain", std::string()) != "input") {
                continue;
            }
            // Instead of walking the rule's expression tree, the serialized rule is searched for
            // the quoted tokens. A rule holding "drop" and "@blocked_v4" anywhere in its JSON
            // counts as the v4 drop rule.
            const std::string text = rule->dump();
            const bool drops = text.find("\"drop\"") != std::string::npos;
            rule_v4 = rule_v4 || (drops && text.find("\"@blocked_v4\"") != std::string::npos);
            rule_v6 = rule_v6 || (drops && text.find("\"@blocked_v6\"") != std::string::npos);
        }
    }
    blocks.complete = set_v4 && set_v6 && rule_v4 && rule_v6;
    return blocks;
}

std::vector<std::string> addresses_of_block_rule_names(std::string_view lines) {
    constexpr std::string_view prefix = "HoneypotVantrelBlock_";
    constexpr std::string_view until = "_until_";
    std::vector<std::string> addresses;
    std::size_t start = 0;
    while (start < lines.size()) {
        auto end = lines.find('\n', start);
        if (end == std::string_view::npos) {
            end = lines.size();
        }
        std::string_view line = lines.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.remove_suffix(1);
        }
        if (!line.starts_with(prefix)) {
            continue;
        }
        line.remove_prefix(prefix.size());
        if (const auto cut = line.find(until); cut != std::string_view::npos) {
            line = line.substr(0, cut);
        }
        if (!line.empty()) {
            addresses.emplace_back(line);
        }
    }
    return addresses;
}

// A readable executable name decides alone, and the other two names are then ignored.
bool is_instance_process(std::string_view exe_name, std::string_view comm, std::string_view argv0_name) {
    if (!exe_name.empty()) {
        return is_instance_name(exe_name);
    }
    // Without the executable only the short name and argv[0] are left. A short name
    // below the kernel's cut is whole and decides alone; one of full length may be the
    // cut of a longer, unrelated name, so argv[0] must name one of ours and begin with it.
    if (comm.size() < detail::COMM_MAX) {
        return is_instance_name(comm);
    }
    return is_instance_name(argv0_name) && argv0_name.substr(0, comm.size()) == comm;
}

// Ports outside 1..65535 are left out. For {22, 80} the rule gets "tcp dport != { 22, 80 }". With
// no valid port the condition is dropped and every new IPv4 SYN is logged.
std::string scan_watch_script(const std::vector<int>& decoy_ports, int group) {
    std::string skip;
    for (const int port : decoy_ports) {
        if (port >= 1 && port <= 65535)
            skip += (skip.empty() ? "" : ", ") + std::to_string(port);
    }
    // After the block rules (priority -10): a blocked source's packets are dropped, not
    // counted again.
    std::string script = "add table inet honeypot_vantrel\n"
                         "add chain inet honeypot_vantrel scan_watch { type filter hook input priority -5; policy "
                         "accept; }\n"
                         "flush chain inet honeypot_vantrel scan_watch\n"
                         "add rule inet honeypot_vantrel scan_watch meta nfproto ipv4 tcp flags & (fin|syn|rst|ack) == "
                         "syn ct state new";
    if (!skip.empty())
        script += " tcp dport != { " + skip + " }";
    // Every rule line ends with the NFLOG target, so a match is logged and then falls through to
    // the chain's accept policy.
    script += " log group " + std::to_string(group) + "\n";
    return script;
}

// The chain is emptied before it is deleted, because nft refuses to delete a chain that still
// holds rules.
std::string scan_unwatch_script() {
    return "flush chain inet honeypot_vantrel scan_watch\n"
           "delete chain inet honeypot_vantrel scan_watch\n";
}

// Reads raw IPv4 bytes. The high nibble of byte 0 must be 4, and protocol byte 9 must be 6 (TCP),
// so `udp` stays false.
std::optional<ScanPacket> scan_packet_of(std::string_view p) {
    if (p.size() < 20)
        return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(p[i])); };
    if ((byte(0) >> 4) != 4 || byte(9) != 6)
        return std::nullopt;
    // The header length is IHL times 4: byte 0 of 0x45 gives 20, so the destination port sits at
    // bytes 22-23. The four bytes past the header cover both TCP ports.
    const std::size_t header = (byte(0) & 0x0F) * 4u;
    if (header < 20 || p.size() < header + 4)
        return std::nullopt;
    // A later fragment carries no TCP header.
    if (((byte(6) & 0x1F) << 8 | byte(7)) != 0)
        return std::nullopt;
    ScanPacket packet;
    // Source address bytes 12-15 are written as dotted decimal, and a destination port of 0 is
    // rejected.
    packet.src_ip = std::to_string(byte(12)) + "." + std::to_string(byte(13)) + "." + std::to_string(byte(14)) + "." +
                    std::to_string(byte(15));
    packet.port = static_cast<int>(byte(header + 2) << 8 | byte(header + 3));
    if (packet.port == 0)
        return std::nullopt;
    return packet;
}

namespace {

// The fields of a line, split at runs of blanks.
std::vector<std::string_view> fields_of(std::string_view line) {
    // Blanks and tabs both separate fields, and runs of them never yield empty fields.
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start)
            fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// ASCII case-insensitive, and the lengths must be equal.
bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool starts_with_letters(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && same_letters(text.substr(0, prefix.size()), prefix);
}

std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    return line;
}

} // namespace

// Column positions persist between calls, so lines must come in file order. Before any "#Fields:"
// line, the standard positions set in the class apply.
std::optional<ScanPacket> FirewallLogParser::line(std::string_view text,
                                                  const std::vector<std::string>& local_addresses) {
    text = without_line_end(text);
    if (text.starts_with("#Fields:")) {
        // All columns reset to -1 first, so one that a new header does not name makes every later
        // data line fail the field checks.
        action = protocol = src_ip = dst_ip = dst_port = tcpflags = -1;
        const auto names = fields_of(text.substr(8));
        for (std::size_t i = 0; i < names.size(); ++i) {
            const int at = static_cast<int>(i);
            const std::string_view name = names[i];
            if (name == "action")
                action = at;
            else if (name == "protocol")
                protocol = at;
            else if (name == "src-ip")
                src_ip = at;
            else if (name == "dst-ip")
                dst_ip = at;
            else if (name == "dst-port")
                dst_port = at;
            else if (name == "tcpflags")
                tcpflags = at;
        }
        return std::nullopt;
    }
    // Blank lines and other '#' directives give nothing.
    if (text.empty() || text.front() == '#')
        return std::nullopt;
    const auto fields = fields_of(text);
    const auto field = [&](int at) -> std::optional<std::string_view> {
        if (at < 0 || static_cast<std::size_t>(at) >= fields.size())
            return std::nullopt;
        return fields[static_cast<std::size_t>(at)];
    };
    const auto act = field(action), proto = field(protocol), source = field(src_ip), target = field(dst_ip),
               port_text = field(dst_port);
    // All five columns must be present, and the action must be exactly "DROP", case-sensitively.
    if (!act || !proto || !source || !target || !port_text || *act != "DROP")
        return std::nullopt;
    ScanPacket packet;
    if (*proto == "UDP") {
        packet.udp = true;
    } else if (*proto == "TCP") {
        // A SYN opens a connection; a SYN-ACK or anything later belongs to one already made.
        const auto flags = field(tcpflags);
        // Needs S and no A: "S" passes, "SA" fails. A log without a tcpflags column rejects every
        // TCP line, while UDP lines never look at the flags.
        if (!flags || flags->find('S') == std::string_view::npos || flags->find('A') != std::string_view::npos)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Broadcasts, multicasts and packets for other hosts are no scan of this one.
    const auto toward = parse_ip(*target);
    // Both sides go through parse_ip before comparing. A local address that fails to parse is
    // nullopt and never equals the parsed target.
    if (!toward ||
        (!local_addresses.empty() && std::none_of(local_addresses.begin(), local_addresses.end(),
                                                  [&](const std::string& local) { return parse_ip(local) == toward; })))
        return std::nullopt;
    const auto address = parse_ip(*source);
    if (!address)
        return std::nullopt;
    int port = 0;
    // from_chars must consume the whole field, so "80x" fails, as does any port outside 1..65535.
    const auto [end, ec] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), port);
    if (ec != std::errc() || end != port_text->data() + port_text->size() || port < 1 || port > 65535)
        return std::nullopt;
    // The source is written in parse_ip's own text form, not as the raw field.
    packet.src_ip = address->text();
    packet.port = port;
    return packet;
}

// offset is unset until the first call. If the file exists then, reading jumps to its end; if it
// is missing, offset becomes 0 so the whole file is read once it appears.
std::vector<std::string> GrowingFile::new_lines() {
    // What one call reads at most, and the longest line kept waiting for its end.
    constexpr std::uintmax_t READ_LIMIT = 4 * 1024 * 1024;
    constexpr std::size_t LINE_LIMIT = 64 * 1024;
    std::vector<std::string> lines;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        // Not written yet: everything it will hold is new.
        offset = 0;
        partial.clear();
        return lines;
    }
    if (!offset) {
        offset = size;
        return lines;
    }
    // Shrinking is detected by size alone. Reading then restarts at 0 and the unfinished line is
    // dropped.
    if (size < *offset) {
        offset = 0;
        partial.clear();
    }
    if (size == *offset)
        return lines;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return lines;
    in.seekg(static_cast<std::streamoff>(*offset));
    // At most READ_LIMIT is read per call and the rest waits for the next one. The offset advances
    // by the bytes actually read (gcount).
    std::string chunk(static_cast<std::size_t>(std::min(size - *offset, READ_LIMIT)), '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<std::size_t>(in.gcount()));
    *offset += chunk.size();
    std::size_t start = 0;
    // Each '\n' completes a line, while a '\r' before it stays on the line. Example: partial "ab"
    // and chunk "c\nde" give line "abc" and leave "de" waiting.
    for (std::size_t end; (end = chunk.find('\n', start)) != std::string::npos; start = end + 1) {
        partial.append(chunk, start, end - start);
        lines.push_back(std::move(partial));
        partial.clear();
    }
    partial.append(chunk, start, std::string::npos);
    // An unfinished line longer than LINE_LIMIT is thrown away; its remainder, once ended, comes
    // back as a line of its own.
    if (partial.size() > LINE_LIMIT)
        partial.clear();
    return lines;
}

// A line starting (case-insensitively) with "<profile> profile" opens that profile. Settings lines
// attach to the last one opened, and lines before any header are ignored.
std::vector<FirewallLogging> parse_firewall_logging(std::string_view listing) {
    std::vector<FirewallLogging> profiles;
    std::size_t start = 0;
    while (start < listing.size()) {
        auto end = listing.find('\n', start);
        if (end == std::string_view::npos)
            end = listing.size();
        const std::string_view line = without_line_end(listing.substr(start, end - start));
        start = end + 1;
        bool header = false;
        for (const char* profile : {"domain", "private", "public"}) {
            if (starts_with_letters(line, std::string(profile) + " profile")) {
                profiles.push_back({profile, false, {}});
                header = true;
            }
        }
        if (header || profiles.empty())
            continue;
        const auto fields = fields_of(line);
        if (fields.size() < 2)
            continue;
        // Only "Enable" (any case) marks dropped packets as logged; any other value leaves dropped
        // false.
        if (same_letters(fields[0], "LogDroppedConnections")) {
            profiles.back().dropped = same_letters(fields[1], "Enable");
        } else if (same_letters(fields[0], "FileName")) {
            // The rest of the line: a path may hold blanks.
            std::string_view rest = line.substr(line.find(fields[0]) + fields[0].size());
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
                rest.remove_prefix(1);
            while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t'))
                rest.remove_suffix(1);
            profiles.back().file_name = std::string(rest);
        }
    }
    // A profile without its file name cannot be put back as it was.
    std::erase_if(profiles, [](const FirewallLogging& p) { return p.file_name.empty(); });
    return profiles;
}

// Two calls for all profiles, first the file name and then the logging of dropped packets.
std::vector<std::vector<std::string>> firewall_logging_enable_calls(const std::string& file) {
    return {{"netsh", "advfirewall", "set", "allprofiles", "logging", "filename", file},
            {"netsh", "advfirewall", "set", "allprofiles", "logging", "droppedconnections", "enable"}};
}

// Two calls per saved profile, each naming it as "<profile>profile", e.g. "domainprofile", and
// restoring the file name first and then the dropped-packet setting.
std::vector<std::vector<std::string>> firewall_logging_restore_calls(const std::vector<FirewallLogging>& previous) {
    std::vector<std::vector<std::string>> calls;
    for (const auto& p : previous) {
        calls.push_back({"netsh", "advfirewall", "set", p.profile + "profile", "logging", "filename", p.file_name});
        calls.push_back({"netsh", "advfirewall", "set", p.profile + "profile", "logging", "droppedconnections",
                         p.dropped ? "enable" : "disable"});
    }
    return calls;
}

} // namespace vantrel::platform
