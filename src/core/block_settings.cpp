/*
 * Turns the operator's settings object into BlockSettings and decides, for one source text,
 * whether it should be blocked. block_settings collects the never_block entries (one text or a
 * list of texts, each split on commas and blanks) and two bounded whole numbers. Each unusable
 * value is recorded as an error while the rest are kept. report_block_settings_errors prints those
 * errors, and decide_block checks a source against the never_block ranges.
 */
#include "core/block_settings.h"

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
        out.errors.push_back({"never_block", "never_block: " + range.error + "; entry ignored"});
}

// A text may list several entries, separated by commas or blanks.
void add_never_block_text(BlockSettings& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto start = text.find_first_not_of(", \t", i);
        if (start == std::string_view::npos)
            break;
        const auto end = text.find_first_of(", \t", start);
        // When no separator follows, npos is passed as the length, so substr takes the rest of the
        // text.
        add_never_block_entry(out, text.substr(start, end == std::string_view::npos ? end : end - start));
        i = end == std::string_view::npos ? text.size() : end;
    }
}

} // namespace

std::vector<std::string> BlockSettings::errors_of(std::string_view key) const {
    std::vector<std::string> lines;
    for (const auto& error : errors)
        if (error.key == key)
            lines.push_back(error.line);
    return lines;
}

bool BlockSettings::is_never_blocked(const IpAddress& address) const {
    for (const auto& range : never_block)
        if (range.contains(address))
            return true;
    return false;
}

BlockSettings block_settings(const Settings& settings) {
    BlockSettings out;
    // A settings value that is not an object yields the defaults and no errors.
    if (!settings.is_object())
        return out;

    // A null never_block counts as absent and records no error.
    if (auto it = settings.find("never_block"); it != settings.end() && !it->is_null()) {
        if (it->is_string()) {
            add_never_block_text(out, it->get_ref<const std::string&>());
        } else if (it->is_array()) {
            for (const auto& entry : *it) {
                if (entry.is_string())
                    add_never_block_text(out, entry.get_ref<const std::string&>());
                else
                    out.errors.push_back(
                        {"never_block", "never_block: " + entry.dump() + " is not a text; entry ignored"});
            }
        } else {
            out.errors.push_back(
                {"never_block", "never_block: must be a list of addresses and CIDR ranges; using an empty list"});
        }
    }

    const auto duration = whole_number_setting(settings, "block_duration_minutes", 0, 0,
                                               static_cast<std::uint64_t>(MAX_BLOCK_DURATION_MINUTES));
    // The value is taken whether or not an error came with it; the error is only recorded.
    out.duration_minutes = static_cast<std::int64_t>(duration.value);
    if (!duration.error.empty())
        out.errors.push_back({"block_duration_minutes", duration.error});

    const auto cap = whole_number_setting(settings, "max_blocked_addresses", DEFAULT_MAX_BLOCKED_ADDRESSES,
                                          MIN_MAX_BLOCKED_ADDRESSES, MAX_MAX_BLOCKED_ADDRESSES);
    out.max_blocked = static_cast<std::size_t>(cap.value);
    if (!cap.error.empty())
        out.errors.push_back({"max_blocked_addresses", cap.error});
    return out;
}

void report_block_settings_errors(const BlockSettings& settings) {
    static std::mutex lock;
    static std::set<std::string> reported;
    std::lock_guard guard(lock);
    for (const auto& error : settings.errors) {
        // Duplicates are found by line text alone, across all keys. The static set lasts for the
        // whole process, so a line is printed at most once however often settings are reread. The
        // mutex keeps two threads from both printing the same new line.
        if (reported.insert(error.line).second)
            std::fprintf(stderr, "HoneypotVantrel: settings: %s\n", error.line.c_str());
    }
}

BlockDecision decide_block(std::string_view source, const BlockSettings& settings) {
    const auto parsed = parse_ip(source);
    if (!parsed)
        return {BlockVerdict::not_an_address, {}};
    const IpAddress address = unmapped(*parsed);
    BlockDecision decision{BlockVerdict::block, address.text()};
    if (is_ipv6_loopback_or_link_local(address))
        decision.verdict = BlockVerdict::exempt;
    else if (settings.is_never_blocked(address))
        decision.verdict = BlockVerdict::never_block;
    return decision;
}

} // namespace vantrel
