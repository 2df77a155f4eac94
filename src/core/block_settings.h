#pragma once

#include "core/ip_address.h"
#include "core/settings.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

inline constexpr std::size_t DEFAULT_MAX_BLOCKED_ADDRESSES = 100000;
inline constexpr std::size_t MIN_MAX_BLOCKED_ADDRESSES = 1000;
inline constexpr std::size_t MAX_MAX_BLOCKED_ADDRESSES = 10000000;

// The operator's blocking settings: `never_block` (addresses and CIDR ranges that are
// never blocked; default none) and `block_duration_minutes` (0, the default, is
// permanent).
struct BlockSettings {
    std::vector<IpRange> never_block;
    std::int64_t duration_minutes = 0;
    // `max_blocked_addresses`: the most standing blocks kept; past it the oldest is lifted to
    // make room for the newest.
    std::size_t max_blocked = DEFAULT_MAX_BLOCKED_ADDRESSES;
    // One per value that could not be used, its line naming the key and the value; the
    // value then counts as absent (a bad never_block entry is left out, the rest kept).
    struct Error {
        std::string key;
        std::string line;
    };
    std::vector<Error> errors;
    // The lines of the errors of one key (the console names only those it acts on).
    std::vector<std::string> errors_of(std::string_view key) const;

    bool is_never_blocked(const IpAddress& address) const;
};

BlockSettings block_settings(const Settings& settings);

// Longest duration taken: ten years.
inline constexpr std::int64_t MAX_BLOCK_DURATION_MINUTES = 10LL * 365 * 24 * 60;

// Writes each error line to stderr once per process (a line already written is not
// repeated when the settings are read again).
void report_block_settings_errors(const BlockSettings& settings);

enum class BlockVerdict {
    block,          // block `address`
    never_block,    // on the never-block list
    exempt,         // IPv6 loopback or link-local: never blocked
    not_an_address, // not an IP literal: nothing can be blocked
};

struct BlockDecision {
    BlockVerdict verdict = BlockVerdict::not_an_address;
    // The address as the firewall gets it: a mapped IPv6 source as its IPv4 address,
    // IPv6 in canonical text. Empty for not_an_address.
    std::string address;
};

BlockDecision decide_block(std::string_view source, const BlockSettings& settings);

} // namespace vantrel
