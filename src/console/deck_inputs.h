#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace vantrel::console {

// What the port field asks for: a port, or the text of the warning to show.
struct PortRejected {
    std::string message;
};
using PortFieldResult = std::variant<int, PortRejected>;

inline constexpr const char* PORT_NOT_A_NUMBER = "Please enter a valid port number (1-65535).";
inline constexpr const char* PORT_OUT_OF_RANGE = "Port number must be between 1 and 65535.";

// Trimmed of Unicode white space; digits 0-9 only (leading zeros allowed); 1..65535.
PortFieldResult parse_port_field(std::string_view utf8);

// Exactly four dotted decimal numbers 0..255 written with the digits 0-9, no leading zeros.
// `utf8` is the already trimmed text.
bool is_valid_block_address(std::string_view utf8);

// Empty, or starting with "http://" or "https://" (case-sensitive). `utf8` is already trimmed.
bool is_acceptable_webhook(std::string_view utf8);

} // namespace vantrel::console
