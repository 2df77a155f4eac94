#include "core/block_settings.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>

namespace vantrel {

namespace {

void add_never_block_entry(BlockSettings& out, std::string_view entry) {
    auto range = parse_ip_range(entry);
    if (range)
        out.never_block.push_back(*range.value);
    else
        out.errors.push_back("never_block: " + range.error + "; entry ignored");
}

// A text may list several entries, separated by commas or blanks.
void add_never_block_text(BlockSettings& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto start = text.find_first_not_of(", \t", i);
        if (start == std::string_view::npos) break;
        const auto end = text.find_first_of(", \t", start);
        add_never_block_entry(out, text.substr(start, end == std::string_view::npos ? end : end - start));
        i = end == std::string_view::npos ? text.size() : end;
    }
}

} // namespace

bool BlockSettings::is_never_blocked(const IpAddress& address) const {
    for (const auto& range : never_block)
        if (range.contains(address)) return true;
    return false;
}

namespace {

// A whole number from 0 to `most` (written as an integer or as a float with nothing after
// the point), or nothing.
std::optional<std::uint64_t> whole_number(const Settings& value, std::uint64_t most) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        return v <= most ? std::optional(v) : std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        return v >= 0 && static_cast<std::uint64_t>(v) <= most ? std::optional(static_cast<std::uint64_t>(v))
                                                              : std::nullopt;
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (v >= 0 && v <= static_cast<double>(most) && std::trunc(v) == v) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

} // namespace

BlockSettings block_settings(const Settings& settings) {
    BlockSettings out;
    if (!settings.is_object()) return out;

    if (auto it = settings.find("never_block"); it != settings.end() && !it->is_null()) {
        if (it->is_string()) {
            add_never_block_text(out, it->get_ref<const std::string&>());
        } else if (it->is_array()) {
            for (const auto& entry : *it) {
                if (entry.is_string())
                    add_never_block_text(out, entry.get_ref<const std::string&>());
                else
                    out.errors.push_back("never_block: " + entry.dump() + " is not a text; entry ignored");
            }
        } else {
            out.errors.push_back("never_block: must be a list of addresses and CIDR ranges; using an empty list");
        }
    }

    if (auto it = settings.find("block_duration_minutes"); it != settings.end() && !it->is_null()) {
        if (const auto minutes = whole_number(*it, static_cast<std::uint64_t>(MAX_BLOCK_DURATION_MINUTES)))
            out.duration_minutes = static_cast<std::int64_t>(*minutes);
        else
            out.errors.push_back("block_duration_minutes: " + it->dump() + " is not a whole number of minutes from 0 to " +
                                 std::to_string(MAX_BLOCK_DURATION_MINUTES) + "; using 0 (permanent)");
    }

    if (auto it = settings.find("max_blocked_addresses"); it != settings.end() && !it->is_null()) {
        const auto count = whole_number(*it, MAX_MAX_BLOCKED_ADDRESSES);
        if (!count) {
            out.errors.push_back("max_blocked_addresses: " + it->dump() + " is not a whole number from " +
                                 std::to_string(MIN_MAX_BLOCKED_ADDRESSES) + " to " +
                                 std::to_string(MAX_MAX_BLOCKED_ADDRESSES) + "; using " +
                                 std::to_string(DEFAULT_MAX_BLOCKED_ADDRESSES));
        } else if (*count < MIN_MAX_BLOCKED_ADDRESSES) {
            out.max_blocked = MIN_MAX_BLOCKED_ADDRESSES;
            out.errors.push_back("max_blocked_addresses: " + it->dump() + " is below the least, " +
                                 std::to_string(MIN_MAX_BLOCKED_ADDRESSES) + "; using " +
                                 std::to_string(MIN_MAX_BLOCKED_ADDRESSES));
        } else {
            out.max_blocked = static_cast<std::size_t>(*count);
        }
    }
    return out;
}

void report_block_settings_errors(const BlockSettings& settings) {
    static std::mutex lock;
    static std::set<std::string> reported;
    std::lock_guard guard(lock);
    for (const auto& line : settings.errors) {
        if (reported.insert(line).second) std::fprintf(stderr, "HoneypotVantrel: settings: %s\n", line.c_str());
    }
}

BlockDecision decide_block(std::string_view source, const BlockSettings& settings) {
    const auto parsed = parse_ip(source);
    if (!parsed) return {BlockVerdict::not_an_address, {}};
    const IpAddress address = unmapped(*parsed);
    BlockDecision decision{BlockVerdict::block, address.text()};
    if (is_ipv6_loopback_or_link_local(address))
        decision.verdict = BlockVerdict::exempt;
    else if (settings.is_never_blocked(address))
        decision.verdict = BlockVerdict::never_block;
    return decision;
}

} // namespace vantrel
