#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// The two process names of the script host under which an unpackaged copy of the
// program runs. Only our own builds carry these names.
inline constexpr const char* SCRIPT_HOST_CONSOLE_NAME = "HoneypotVantrelHost";
inline constexpr const char* SCRIPT_HOST_WINDOWLESS_NAME = "HoneypotVantrelHostW";

std::string allow_rule_script(int port);
// nullopt unless `address` is an IPv4 dotted-decimal or IPv6 (no zone) literal.
std::optional<std::string> block_rule_script(std::string_view address);
std::string stop_instances_script(long long own_pid);

// Expiring blocks on Windows. The rule's display name carries its expiry as UTC digits,
// "HoneypotVantrelBlock_<A>_until_<YYYYMMDDhhmmss>"; the sweep removes every such rule
// whose expiry is before `now_digits` (same 14-digit form). All take validated literals
// only: nullopt for anything else.
std::string expiry_digits(std::chrono::system_clock::time_point utc);
std::optional<std::string> block_rule_script(std::string_view address, std::string_view expiry_digits);
std::string expiry_sweep_script(std::string_view now_digits);
// Removes the address's permanent rule and any expiring one.
std::optional<std::string> unblock_rule_script(std::string_view address);
std::string unblock_all_script();
// The rule made only when no rule of that display name exists yet (restoring at start
// must not pile up duplicates of rules that survived a reboot). Empty expiry: permanent.
std::optional<std::string> restore_rule_script(std::string_view address, std::string_view expiry_digits);

// Process names that the stop script stops (in script order).
std::vector<std::string> stop_instances_names();

// True for an IPv4 dotted-decimal or IPv6 standard-text literal without zone index.
bool is_ip_literal(std::string_view address);
bool is_ipv4_literal(std::string_view address);

// Windows command-line quoting of one argument (CommandLineToArgvW rules).
std::string quote_windows_arg(std::string_view arg);
std::string windows_command_line(const std::vector<std::string>& argv);

} // namespace vantrel
