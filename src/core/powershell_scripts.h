#pragma once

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

// Process names that the stop script stops (in script order).
std::vector<std::string> stop_instances_names();

// True for an IPv4 dotted-decimal or IPv6 standard-text literal without zone index.
bool is_ip_literal(std::string_view address);
bool is_ipv4_literal(std::string_view address);

// Windows command-line quoting of one argument (CommandLineToArgvW rules).
std::string quote_windows_arg(std::string_view arg);
std::string windows_command_line(const std::vector<std::string>& argv);

} // namespace vantrel
