#pragma once

#include "core/result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The operating-system seam. One implementation file per OS (platform_win.cpp,
// platform_linux.cpp); nothing above this module tests for the OS.
namespace vantrel::platform {

std::filesystem::path executable_path();
long long current_pid();

// Application identity for the shell / desktop; failures ignored.
void set_app_identity(std::string_view id);

// Windows: IsUserAnAdmin() != 0. Linux: effective uid 0.
bool is_admin();

// Windows: ShellExecuteW(nullptr, "runas", exe, parameters, nullptr, SW_SHOWNORMAL).
// Linux: pkexec env <display vars> <exe> <parameters split at blanks>.
// Result is informational only; callers exit 0 whatever it says.
Status relaunch_elevated(const std::string& parameters);

// Starts "powershell -Command <script>" found by PATH, no window, output discarded,
// waits without a limit, ignores the exit code. Failure only when it cannot start.
Status run_powershell(const std::string& script);

// Runs a program found by PATH with an argument vector (never a shell), output
// discarded, optional text on its standard input; waits for it. Failure only when it
// cannot start. `exit_code` receives the child's exit status when given.
Status run_program(const std::vector<std::string>& argv, const std::string& stdin_text = {},
                   int* exit_code = nullptr);

// Firewall. Windows: the allow/block PowerShell scripts. Linux: our own nftables table
// "inet honeypot_vantrel". block_source runs nothing for a non-literal address and
// reports success (there is nothing to block).
Status allow_decoy_port(int port);
Status block_source(std::string_view address);

// Stops every other process of the stop script's names, sparing our own pid; waits.
Status stop_other_instances();

} // namespace vantrel::platform
