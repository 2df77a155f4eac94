#pragma once

#include "core/eastern_time.h"
#include "core/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// One source blocked at the firewall, as kept in "blocked_addresses.json" beside the
// executable. Times are UTC.
struct BlockEntry {
    std::string address;            // as the firewall got it (canonical text)
    TimePoint first_blocked{};
    std::optional<TimePoint> expires; // none: permanent
    std::string reason;             // the alert's threat type
    std::string port;               // the decoy port's text form

    bool expired_at(TimePoint now) const { return expires && *expires <= now; }
};

std::filesystem::path BLOCK_LIST_FILE(); // APP_DIR / "blocked_addresses.json"

// "2026-12-15T08:30:00Z"; parse gives nullopt for anything else.
std::string utc_text(TimePoint t);
std::optional<TimePoint> parse_utc_text(std::string_view text);

// The file's text: a JSON array, one entry object per line (members address,
// first_blocked, expires (null when permanent), reason, port), CR LF line ends.
std::string block_list_text(const std::vector<BlockEntry>& entries);

// Entries of the file's text. A text that is not a JSON array fails; an entry without a
// usable address or first_blocked time, or with an expiry that is no time, is left out and
// named in `rejected` (its position from 1, its text cut short, and why).
struct ParsedBlockList {
    std::vector<BlockEntry> entries;
    std::vector<std::string> rejected;
};
Result<ParsedBlockList> parse_block_list(std::string_view text);

// A missing file is an empty list. Failure when the file cannot be read (a symbolic link
// in its place is not followed) or parsed.
Result<ParsedBlockList> read_block_list(const std::filesystem::path& path);

// Replaces the file atomically (a temporary file beside it, then a rename), readable and
// writable by its owner only on POSIX.
Status write_block_list(const std::filesystem::path& path, const std::vector<BlockEntry>& entries);

} // namespace vantrel
