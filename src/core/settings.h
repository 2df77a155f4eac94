#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace vantrel {

// Settings keep their keys in file order; keys added later go after them.
using Settings = nlohmann::ordered_json;

// Never fails: a missing, unreadable, non-UTF-8, non-JSON or BOM-prefixed file,
// or JSON that is not an object, gives the default map {"webhook_url": ""}.
Settings load_config();
Settings default_config();

// Writes the map as 4-space indented, CR LF, pure-ASCII JSON with no line end after
// the last brace. The file is replaced atomically; an existing file that could not be
// read as settings is first kept as "honeypot_config.json.bak". Owner-only on POSIX.
bool save_config(const Settings& settings);

// The text value of a key, or nullopt when absent or not a text.
std::optional<std::string> setting_text(const Settings& settings, const char* key);

// A whole-number key of the operator's, the one reader every such key goes through: a JSON
// integer, a JSON number with nothing after the point (30.0), or a text of decimal digits
// ("30"). Absent or null gives `fallback` and no error. Anything else that is not a whole
// number in [0, maximum] gives `fallback` and an error line; a number below `minimum` gives
// `minimum` and an error line. The line names the key and the value as written.
struct WholeNumberSetting {
    std::uint64_t value = 0;
    std::string error; // empty when the value was taken as written (or absent)
};
WholeNumberSetting whole_number_setting(const Settings& settings, const char* key, std::uint64_t fallback,
                                        std::uint64_t minimum = 0,
                                        std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max());

// whole_number_setting with its error line, if any, written to stderr.
std::uint64_t setting_count(const Settings& settings, const char* key, std::uint64_t fallback,
                            std::uint64_t minimum = 0,
                            std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max());

// An on/off key of the operator's: JSON true or false. Absent or null gives `fallback` and no
// error; anything else gives `fallback` and an error line naming the key and the value.
struct SwitchSetting {
    bool value = false;
    std::string error; // empty when the value was taken as written (or absent)
};
SwitchSetting switch_setting(const Settings& settings, const char* key, bool fallback);

// switch_setting with its error line, if any, written to stderr.
bool setting_switch(const Settings& settings, const char* key, bool fallback);

} // namespace vantrel
