#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vantrel {

// The one JSON text writer of the program: ", " between members, ": " after keys,
// every character outside printable ASCII as \uXXXX (lower-case hex, surrogate pairs
// above U+FFFF), \b \f \n \r \t, "/" unescaped. Invalid UTF-8 in a string is written
// as U+FFFD. Works for json and ordered_json.
std::string json_text(const nlohmann::ordered_json& value);
std::string json_text(const nlohmann::json& value);

// Indented form (settings file): each member on its own line, `indent` spaces per
// level, `newline` between lines, none after the closing brace; "{}" / "[]" when empty.
std::string json_text_indented(const nlohmann::ordered_json& value, int indent = 4,
                               std::string_view newline = "\r\n");

// Appends the quoted, escaped form of a UTF-8 text. For writers that build JSON by
// hand for speed (the dashboard feed).
void append_json_string(std::string& out, std::string_view utf8);

} // namespace vantrel
