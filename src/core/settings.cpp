/*
 * Loads, checks and saves the operator's JSON settings file, and reads single keys from the parsed
 * map. Loading falls back to the default map on any problem, so callers always get an object.
 * Saving writes an owner-only temporary file and renames it over the target, first copying aside
 * an existing file that does not parse. whole_number_setting and switch_setting return a value and
 * an error line; setting_count and setting_switch wrap them and print that line to stderr.
 */
#include "core/settings.h"

#include "core/app_files.h"
#include "core/file_io.h"
#include "core/json_text.h"
#include "core/text_util.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

namespace vantrel {
namespace {

// Never through a link: the settings file is ours, beside the executable.
std::optional<std::string> read_bytes(const std::filesystem::path& p) {
    return file_io::read_regular_file(p);
}

std::optional<Settings> parse_settings(const std::string& bytes) {
    // A file starting with the UTF-8 byte-order mark is refused rather than stripped, and bytes
    // that are not valid UTF-8 are refused before the JSON parser sees them.
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return std::nullopt;
    if (!is_valid_utf8(bytes))
        return std::nullopt;
    // Parses with no callback and no exceptions: a syntax error gives a discarded value instead of
    // a throw, and it is checked next together with a non-object top level such as an array.
    Settings parsed = Settings::parse(bytes, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

} // namespace

Settings default_config() {
    Settings s = Settings::object();
    s["webhook_url"] = "";
    return s;
}

Settings load_config() {
    try {
        std::error_code ec;
        if (!std::filesystem::exists(CONFIG_FILE(), ec))
            return default_config();
        // The file may hold the dashboard password and the webhook address: others may
        // neither read nor change it.
        if (file_io::tighten_to_owner_only(CONFIG_FILE())) {
            std::fputs("Honeypot Vantrel: honeypot_config.json could be read or changed by other accounts; "
                       "it is now readable and writable by its owner only\n",
                       stderr);
        }
        auto bytes = read_bytes(CONFIG_FILE());
        if (!bytes)
            return default_config();
        auto parsed = parse_settings(*bytes);
        return parsed ? *parsed : default_config();
    } catch (...) {
        return default_config();
    }
}

std::optional<std::string> setting_text(const Settings& settings, const char* key) {
    if (!settings.is_object())
        return std::nullopt;
    auto it = settings.find(key);
    if (it == settings.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

WholeNumberSetting whole_number_setting(const Settings& settings, const char* key, std::uint64_t fallback,
                                        std::uint64_t minimum, std::uint64_t maximum) {
    if (!settings.is_object())
        return {fallback, {}};
    const auto it = settings.find(key);
    if (it == settings.end() || it->is_null())
        return {fallback, {}};

    // Each JSON kind is converted on its own terms. A kind that yields nothing (bool, array,
    // object, negative integer, fractional or out-of-range float, non-digit text) leaves `value`
    // empty and takes the fallback branch below.
    std::optional<std::uint64_t> value;
    if (it->is_number_unsigned()) {
        value = it->get<std::uint64_t>();
    } else if (it->is_number_integer()) {
        if (it->get<std::int64_t>() >= 0)
            value = static_cast<std::uint64_t>(it->get<std::int64_t>());
    } else if (it->is_number_float()) {
        // 2^64 itself is a double the cast cannot hold; every whole double below it fits.
        const double v = it->get<double>();
        // For example 30.0 gives 30, while 30.5 and -1.0 give nothing.
        if (v >= 0 && v < 18446744073709551616.0 && std::trunc(v) == v)
            value = static_cast<std::uint64_t>(v);
    } else if (it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        std::uint64_t parsed = 0;
        // For an unsigned target from_chars rejects a sign, leading spaces and overflow, and the
        // end check rejects trailing text: "30" gives 30, but "+30", "30 " and "30x" give nothing.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (!text.empty() && ec == std::errc() && end == text.data() + text.size())
            value = parsed;
    }
    // Unusable and too-large values both give the fallback, not `maximum`; only a value below
    // `minimum` is clamped. The value is dumped as compact, ASCII-escaped JSON with bad UTF-8
    // replaced, so the line stays printable. Example: key "x", value 500, minimum 0, maximum 100,
    // fallback 20 gives 20 and "x: 500 is not a whole number from 0 to 100; using 20".
    if (!value || *value > maximum)
        return {fallback, std::string(key) + ": " + it->dump(-1, ' ', true, Settings::error_handler_t::replace) +
                              " is not a whole number from " + std::to_string(minimum) + " to " +
                              std::to_string(maximum) + "; using " + std::to_string(fallback)};
    if (*value < minimum)
        return {minimum, std::string(key) + ": " + it->dump(-1, ' ', true, Settings::error_handler_t::replace) +
                             " is below the least, " + std::to_string(minimum) + "; using " + std::to_string(minimum)};
    return {*value, {}};
}

std::uint64_t setting_count(const Settings& settings, const char* key, std::uint64_t fallback, std::uint64_t minimum,
                            std::uint64_t maximum) {
    const WholeNumberSetting read = whole_number_setting(settings, key, fallback, minimum, maximum);
    if (!read.error.empty())
        std::fprintf(stderr, "honeypot_config.json: %s\n", read.error.c_str());
    return read.value;
}

SwitchSetting switch_setting(const Settings& settings, const char* key, bool fallback) {
    if (!settings.is_object())
        return {fallback, {}};
    const auto it = settings.find(key);
    if (it == settings.end() || it->is_null())
        return {fallback, {}};
    if (it->is_boolean())
        return {it->get<bool>(), {}};
    // Numbers and texts such as 1 or "true" are not coerced; they give the fallback and an error
    // line.
    return {fallback, std::string(key) + ": " + it->dump(-1, ' ', true, Settings::error_handler_t::replace) +
                          " is neither true nor false; using " + (fallback ? "true" : "false")};
}

bool setting_switch(const Settings& settings, const char* key, bool fallback) {
    const SwitchSetting read = switch_setting(settings, key, fallback);
    if (!read.error.empty())
        std::fprintf(stderr, "honeypot_config.json: %s\n", read.error.c_str());
    return read.value;
}

bool save_config(const Settings& settings) {
    try {
        const auto target = CONFIG_FILE();
        std::error_code ec;
        // Keep the operator's bytes when the file we are about to replace could not be read
        // as settings: the map we write holds only what that failed read gave.
        if (std::filesystem::exists(target, ec)) {
            auto bytes = read_bytes(target);
            // Only bytes that were read but do not parse are copied aside. If that copy cannot be
            // written, the save stops before the target is touched.
            if (bytes && !parse_settings(*bytes)) {
                auto bak = target;
                bak += ".bak";
                if (!file_io::write_new_file(bak, *bytes, file_io::OWNER_ONLY_MODE))
                    return false;
            }
        }
        const std::string text = json_text_indented(settings, 4, "\r\n");
        auto tmp = target;
        tmp += ".tmp";
        // The file may hold the dashboard password: owner-only before anything is written,
        // and made anew, so a link planted under the temporary name is never written through.
        if (!file_io::write_new_file(tmp, text, file_io::OWNER_ONLY_MODE))
            return false;
        std::filesystem::rename(tmp, target, ec);
        if (ec) {
            // On a failed rename the temporary file is removed and the previous file stays as it
            // was.
            std::filesystem::remove(tmp, ec);
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace vantrel
