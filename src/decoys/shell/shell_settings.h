#pragma once

#include "core/settings.h"
#include "decoys/shell/shell.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// `shell_logins`: which logins the Telnet and SSH decoys let into the emulated shell, and
// the bounds of a shell session. Absent: every login is refused, as always.
//
//   "shell_logins": {
//       "pairs": [["root", "admin"], ["admin", "1234"]],  // user and password, exactly
//       "root_any_from_attempt": 3,   // "root" with any password from the connection's 3rd attempt on
//       "session_seconds": 300, "commands": 100, "output_bytes": 65536,
//       "sessions_per_source": 2, "sessions_total": 32,
//       "quarantine_file_bytes": 8388608, "quarantine_total_bytes": 268435456
//   }
//
// `fetch_downloads`: `true` fetches the files wget and curl name into the quarantine;
// `{"seconds": 30, "private_addresses": false}` sets the time cap per fetch, and whether
// loopback, private and the host's own addresses may be fetched (tests only). Absent or
// false: nothing is ever fetched.
namespace vantrel::decoys::shell {

struct ShellLoginRule {
    std::vector<std::pair<std::string, std::string>> pairs;
    int root_any_from_attempt = 0; // 0: no such rule

    // `attempt`: the attempt's number within its connection, from 1.
    bool accepts(std::string_view user, std::string_view password, int attempt) const;
};

struct FetchSettings {
    bool enabled = false;
    std::chrono::seconds time_limit{30};
    bool private_addresses = false;
};

struct ShellSettings {
    bool enabled = false;
    ShellLoginRule logins;
    ShellLimits limits;
    std::size_t sessions_per_source = 2;
    std::size_t sessions_total = 32;
    std::uint64_t quarantine_file_bytes = 8 * 1024 * 1024;
    std::uint64_t quarantine_total_bytes = 256 * 1024 * 1024;
    FetchSettings fetch;
};

// Reads `shell_logins`. Absent gives a disabled shell silently; a value that is not an
// object gives one line on stderr and a disabled shell; a bad member gives one line on
// stderr and that member's default.
ShellSettings shell_settings(const Settings& settings);

} // namespace vantrel::decoys::shell
