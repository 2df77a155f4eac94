// The block list file and never_block entries as raw bytes: parsing never fails hard, a
// parsed list writes and reads back to the same entries, and an address or range that
// parses keeps its meaning through its own text.
#include "core/block_list.h"
#include "core/ip_address.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto parsed = vantrel::parse_block_list(text); parsed.ok()) {
        const auto again = vantrel::parse_block_list(vantrel::block_list_text(parsed.value->entries));
        if (!again.ok() || !again.value->rejected.empty() || again.value->entries.size() != parsed.value->entries.size())
            __builtin_trap();
        for (std::size_t i = 0; i < parsed.value->entries.size(); ++i) {
            const auto& a = parsed.value->entries[i];
            const auto& b = again.value->entries[i];
            if (a.address != b.address || a.first_blocked != b.first_blocked || a.expires != b.expires ||
                a.reason != b.reason || a.port != b.port)
                __builtin_trap();
        }
    }

    if (const auto range = vantrel::parse_ip_range(text); range.ok()) {
        // A mapped address counts as the IPv4 address it carries, which no IPv6 range holds:
        // a range written around one ("::ffff:a.b.c.d/n", n < 96) does not hold its own base.
        const auto& base = range.value->base;
        const bool base_counts_as_ipv4 = base.v6 && !(vantrel::unmapped(base) == base);
        if (!base_counts_as_ipv4 && !range.value->contains(base)) __builtin_trap();
        if (range.value->prefix < 0 || range.value->prefix > range.value->base.bit_count()) __builtin_trap();
    }
    if (const auto address = vantrel::parse_ip(text)) {
        const auto same = vantrel::parse_ip(address->text());
        if (!same || !(*same == *address)) __builtin_trap();
    }
    return 0;
}
