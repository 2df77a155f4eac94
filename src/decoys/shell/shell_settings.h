#pragma once

#include "core/settings.h"
#include "decoys/shell/shell.h"

#include <cstddef>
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
//       "sessions_per_source": 2, "sessions_total": 32
//   }
namespace vantrel::decoys::shell {

struct ShellLoginRule {
    std::vector<std::pair<std::string, std::string>> pairs;
    int root_any_from_attempt = 0; // 0: no such rule

    // `attempt`: the attempt's number within its connection, from 1.
    bool accepts(std::string_view user, std::string_view password, int attempt) const;
};

struct ShellSettings {
    bool enabled = false;
    ShellLoginRule logins;
    ShellLimits limits;
    std::size_t sessions_per_source = 2;
    std::size_t sessions_total = 32;
};

// Reads `shell_logins`. Absent gives a disabled shell silently; a value that is not an
// object gives one line on stderr and a disabled shell; a bad member gives one line on
// stderr and that member's default.
ShellSettings shell_settings(const Settings& settings);

} // namespace vantrel::decoys::shell
