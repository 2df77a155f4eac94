/*
 * Converts IP text into a 16-byte IpAddress and back, and tests addresses against CIDR ranges.
 * parse_ip first validates the text with is_ip_literal, so the byte converters ipv4_bytes and
 * ipv6_bytes assume well-formed input and do no checks of their own. text() writes IPv6 in
 * compressed lower-case form. is_mapped and unmapped let an IPv4-mapped IPv6 address be treated as
 * plain IPv4, and both IpRange::contains and parse_ip_range rely on that. parse_ip_range reports
 * each failure as Result text that quotes the input.
 */
#include "core/ip_address.h"

#include "core/powershell_scripts.h"

#include <charconv>
#include <vector>

namespace vantrel {

namespace {

// Returns the value of one hex digit, or -1 for any other character; callers pass only digits that
// is_ip_literal has already checked.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `text` is already a valid dotted-decimal literal.
std::array<std::uint8_t, 4> ipv4_bytes(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    int part = 0, value = 0;
    for (char c : text) {
        if (c == '.') {
            out[part++] = static_cast<std::uint8_t>(value);
            value = 0;
        } else {
            value = value * 10 + (c - '0');
        }
    }
    out[part] = static_cast<std::uint8_t>(value);
    return out;
}

// `text` is already a valid IPv6 literal (is_ip_literal): groups of up to four hex
// digits, at most one "::", an optional dotted-decimal tail.
std::array<std::uint8_t, 16> ipv6_bytes(std::string_view text) {
    // Groups before a "::" go to head and groups after it go to tail, so when they are laid out
    // the gap between them stays zero.
    std::vector<std::uint16_t> head, tail;
    std::vector<std::uint16_t>* groups = &head;
    std::size_t i = 0;
    // A leading "::" means there are no head groups, and parsing resumes after the two colons.
    if (text.starts_with("::")) {
        groups = &tail;
        i = 2;
    }
    while (i < text.size()) {
        std::size_t end = text.find(':', i);
        const std::string_view part = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        if (part.find('.') != std::string_view::npos) {
            const auto v4 = ipv4_bytes(part);
            groups->push_back(static_cast<std::uint16_t>(v4[0] << 8 | v4[1]));
            groups->push_back(static_cast<std::uint16_t>(v4[2] << 8 | v4[3]));
        } else {
            std::uint16_t value = 0;
            // Shifts in one nibble per digit; e.g. "db8" gives 0x0db8.
            for (char c : part) value = static_cast<std::uint16_t>(value << 4 | hex_value(c));
            groups->push_back(value);
        }
        if (end == std::string_view::npos) break;
        // A colon right after this one is the "::", and from here on groups go to tail.
        if (end + 1 < text.size() && text[end + 1] == ':') {
            groups = &tail;
            i = end + 2;
        } else {
            i = end + 1;
        }
    }
    std::array<std::uint8_t, 16> out{};
    std::size_t g = 0;
    for (auto v : head) {
        out[2 * g] = static_cast<std::uint8_t>(v >> 8);
        out[2 * g + 1] = static_cast<std::uint8_t>(v);
        ++g;
    }
    // Tail groups are right-aligned among the eight; e.g. "fe80::1" has head {0xfe80} and tail
    // {1}, so g starts at 7 and groups 1-6 stay zero. Without "::", tail is empty and this loop
    // does nothing.
    g = 8 - tail.size();
    for (auto v : tail) {
        out[2 * g] = static_cast<std::uint8_t>(v >> 8);
        out[2 * g + 1] = static_cast<std::uint8_t>(v);
        ++g;
    }
    return out;
}

// Matches ::ffff:a.b.c.d, which is ten zero bytes and then two 0xff bytes; an IPv4 value never
// matches.
bool is_mapped(const IpAddress& a) {
    if (!a.v6) return false;
    for (int i = 0; i < 10; ++i)
        if (a.bytes[i] != 0) return false;
    return a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

} // namespace

std::string IpAddress::text() const {
    if (!v6) {
        return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
               std::to_string(bytes[3]);
    }
    std::array<unsigned, 8> groups{};
    for (int g = 0; g < 8; ++g) groups[g] = static_cast<unsigned>(bytes[2 * g] << 8 | bytes[2 * g + 1]);
    // The longest run of zero groups (the first when tied), when it is two or longer.
    int best_start = -1, best_len = 0;
    // Scans each run of zero groups. The strict > keeps the earlier of two equal runs, so
    // 1:0:0:2:0:0:3:4 compresses the first run.
    for (int g = 0; g < 8;) {
        if (groups[g] != 0) {
            ++g;
            continue;
        }
        int end = g;
        while (end < 8 && groups[end] == 0) ++end;
        if (end - g > best_len) {
            best_start = g;
            best_len = end - g;
        }
        g = end;
    }
    // A single zero group is written as "0", not as "::".
    if (best_len < 2) best_start = -1;
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (int g = 0; g < 8; ++g) {
        if (g == best_start) {
            out += "::";
            // Skips the rest of the run, and the loop's ++g then lands on the group after it.
            g += best_len - 1;
            continue;
        }
        // A colon separates groups, except at the start and right after "::", which already ends
        // in one.
        if (!out.empty() && out.back() != ':') out += ':';
        char buffer[4];
        int n = 0;
        unsigned v = groups[g];
        // Digits come out lowest first and are written back reversed. The do-while makes a zero
        // group "0" and drops leading zeros; e.g. 0x0db8 becomes "db8".
        do {
            buffer[n++] = HEX[v & 0xf];
            v >>= 4;
        } while (v);
        while (n) out += buffer[--n];
    }
    return out;
}

std::optional<IpAddress> parse_ip(std::string_view text) {
    if (!is_ip_literal(text)) return std::nullopt;
    IpAddress a;
    // IPv4 leaves v6 false and the last twelve bytes zero, so two parses of one address compare
    // equal with the defaulted ==.
    if (is_ipv4_literal(text)) {
        const auto v4 = ipv4_bytes(text);
        std::copy(v4.begin(), v4.end(), a.bytes.begin());
    } else {
        a.v6 = true;
        a.bytes = ipv6_bytes(text);
    }
    return a;
}

IpAddress unmapped(const IpAddress& address) {
    if (!is_mapped(address)) return address;
    IpAddress v4;
    // The IPv4 address is the last four bytes of the mapped form.
    std::copy(address.bytes.begin() + 12, address.bytes.end(), v4.bytes.begin());
    return v4;
}

bool is_ipv6_loopback_or_link_local(const IpAddress& a) {
    if (!a.v6) return false;
    // fe80::/10 means the first byte is 0xfe and the top two bits of the second byte are 10, so
    // second bytes 0x80-0xbf match.
    if (a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80) return true;
    // Otherwise only ::1 matches: fifteen zero bytes and a final 1.
    for (int i = 0; i < 15; ++i)
        if (a.bytes[i] != 0) return false;
    return a.bytes[15] == 1;
}

bool IpRange::contains(const IpAddress& candidate) const {
    // A mapped candidate is compared as IPv4, matching how parse_ip_range stores mapped ranges.
    const IpAddress address = unmapped(candidate);
    if (address.v6 != base.v6) return false;
    // Whole bytes of the prefix must match exactly, then the top rest bits of the next byte; e.g.
    // prefix 20 checks bytes 0-1 exactly and byte 2 under mask 0xf0. Prefix 0 matches any address
    // of the same family.
    const int full = prefix / 8;
    for (int i = 0; i < full; ++i)
        if (address.bytes[i] != base.bytes[i]) return false;
    const int rest = prefix % 8;
    // Returning here also keeps bytes[full] from being read when the prefix is full length, where
    // full would be 4 or 16.
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (address.bytes[full] & mask) == (base.bytes[full] & mask);
}

Result<IpRange> parse_ip_range(std::string_view text) {
    std::string shown;
    shown.reserve(text.size() + 2);
    // Wraps the input in quotes for the error messages.
    shown.append(1, '"').append(text).append(1, '"');
    const auto slash = text.find('/');
    // With no slash, substr(0, npos) is the whole text.
    const auto address = parse_ip(text.substr(0, slash));
    if (!address)
        return Result<IpRange>::failure(shown + " is not an IPv4 or IPv6 address or a CIDR range");
    // A bare address starts as a range of one, with prefix 32 or 128.
    IpRange range{*address, address->bit_count()};
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        int prefix = -1;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        const bool all_digits = !digits.empty() && digits.size() <= 3 &&
                                digits.find_first_not_of("0123456789") == std::string_view::npos;
        if (!all_digits || ec != std::errc() || end != digits.data() + digits.size() || prefix > range.prefix)
            return Result<IpRange>::failure(shown + " has a prefix length outside 0-" +
                                            std::to_string(range.prefix));
        range.prefix = prefix;
    }
    if (is_mapped(range.base) && range.prefix >= 96) {
        range.base = unmapped(range.base);
        range.prefix -= 96;
    }
    return Result<IpRange>::success(range);
}

} // namespace vantrel
