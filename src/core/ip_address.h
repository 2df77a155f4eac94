#pragma once

#include "core/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// An IPv4 or IPv6 address as bytes. IPv4 uses the first four bytes.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};

    int bit_count() const { return v6 ? 128 : 32; }
    // IPv4 dotted decimal; IPv6 in its canonical text (lower case, the longest run of two
    // or more zero groups as "::"). Two spellings of one address give one text.
    std::string text() const;
    bool operator==(const IpAddress&) const = default;
};

// The literals the firewall accepts (is_ip_literal); nullopt for anything else.
std::optional<IpAddress> parse_ip(std::string_view text);

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it carries; any
// other address unchanged.
IpAddress unmapped(const IpAddress& address);

// ::1 and fe80::/10.
bool is_ipv6_loopback_or_link_local(const IpAddress& address);

// An address with a prefix length: "a.b.c.d", "a.b.c.d/n" (0..32), an IPv6 literal,
// "x::y/n" (0..128). A bare address is a range of one. Bits past the prefix are ignored.
// A mapped IPv6 range of prefix 96 or more is kept as the IPv4 range it covers.
struct IpRange {
    IpAddress base;
    int prefix = 0;

    bool contains(const IpAddress& address) const;
};

// The range, or the reason the text is not one (for the operator, naming the text).
Result<IpRange> parse_ip_range(std::string_view text);

} // namespace vantrel
