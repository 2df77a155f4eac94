/*
 * Turns the `shell_logins` and `fetch_downloads` settings into ShellSettings, and decides which
 * logins pass. Each number goes through whole_number_setting with its default and range, a problem
 * becomes one line on stderr, and reading carries on with the value given back, so a faulty member
 * costs only that member. accepts tries the root-from-attempt rule first, then the exact user and
 * password pairs.
 */
#include "decoys/shell/shell_settings.h"

#include <iostream>

namespace vantrel::decoys::shell {

namespace {

// The prefix of every error line about shell_logins.
constexpr const char* WHERE = "honeypot_config.json: shell_logins";

// A whole-number member read as every whole-number key is; its error line names it.
std::uint64_t member(const Settings& object, const char* key, std::uint64_t fallback, std::uint64_t minimum,
                     std::uint64_t maximum) {
    // The error is printed with WHERE in front, e.g. "honeypot_config.json: shell_logins." then
    // the reader's text; read.value is returned whether or not an error was printed.
    const WholeNumberSetting read = whole_number_setting(object, key, fallback, minimum, maximum);
    if (!read.error.empty())
        std::cerr << WHERE << "." << read.error << "\n";
    return read.value;
}

// Reads fetch_downloads from the top level of the settings, beside shell_logins, not inside it.
FetchSettings fetch_settings(const Settings& settings) {
    FetchSettings out;
    const auto found = settings.find("fetch_downloads");
    // Absent or false leaves fetching off; true turns it on with the defaults of 30 seconds and no
    // private addresses.
    if (found == settings.end() || (found->is_boolean() && !found->get<bool>()))
        return out;
    if (found->is_boolean()) {
        out.enabled = true;
        return out;
    }
    if (!found->is_object()) {
        std::cerr << "honeypot_config.json: fetch_downloads must be true, false or an object such as "
                     "{\"seconds\": 30}; nothing is fetched\n";
        return out;
    }
    out.enabled = true;
    // The time cap per fetch lies between 1 and 600 seconds, 30 when absent.
    const WholeNumberSetting seconds = whole_number_setting(*found, "seconds", 30, 1, 600);
    if (!seconds.error.empty())
        std::cerr << "honeypot_config.json: fetch_downloads." << seconds.error << "\n";
    out.time_limit = std::chrono::seconds(seconds.value);
    // private_addresses stays false unless a boolean is given; any other kind is reported and
    // ignored.
    if (found->contains("private_addresses")) {
        if ((*found)["private_addresses"].is_boolean())
            out.private_addresses = (*found)["private_addresses"].get<bool>();
        else
            std::cerr << "honeypot_config.json: fetch_downloads.private_addresses must be true or false; "
                         "they are not fetched\n";
    }
    return out;
}

} // namespace

// With root_any_from_attempt 3, "root" passes with any password on attempts 3, 4 and later, while
// attempts 1 and 2 need a listed pair; 0 turns the rule off.
bool ShellLoginRule::accepts(std::string_view user, std::string_view password, int attempt) const {
    if (root_any_from_attempt > 0 && user == "root" && attempt >= root_any_from_attempt)
        return true;
    // Pairs match exactly and case-sensitively; a repeated pair does no harm.
    for (const auto& [u, p] : pairs) {
        if (u == user && p == password)
            return true;
    }
    return false;
}

ShellSettings shell_settings(const Settings& settings) {
    ShellSettings out;
    // A missing key, or settings that are not an object, leave the shell disabled without a
    // message.
    if (!settings.is_object() || !settings.contains("shell_logins"))
        return out;
    const auto& value = settings["shell_logins"];
    if (!value.is_object()) {
        std::cerr << WHERE
                  << " must be an object such as {\"pairs\": [[\"root\", \"admin\"]]}; every login is refused\n";
        return out;
    }
    // Any object enables the shell, even with no pairs; with neither pairs nor the root rule,
    // accepts refuses every login.
    out.enabled = true;
    if (value.contains("pairs")) {
        const auto& pairs = value["pairs"];
        bool bad = !pairs.is_array();
        if (!bad) {
            // Good pairs are kept even when others are bad; a single message covers all the bad
            // entries.
            for (const auto& pair : pairs) {
                if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
                    out.logins.pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
                else
                    bad = true;
            }
        }
        if (bad)
            std::cerr << WHERE << ".pairs must be a list of [user, password] texts; the others are left out\n";
    }
    out.logins.root_any_from_attempt = static_cast<int>(member(value, "root_any_from_attempt", 0, 0, 1000));
    out.limits.session = std::chrono::seconds(member(value, "session_seconds", 300, 1, 86400));
    out.limits.commands = member(value, "commands", 100, 1, 10000);
    out.limits.output_bytes = member(value, "output_bytes", 64 * 1024, 256, 1024 * 1024);
    out.sessions_per_source = member(value, "sessions_per_source", 2, 1, 1000);
    out.sessions_total = member(value, "sessions_total", 32, 1, 10000);
    out.quarantine_file_bytes =
        member(value, "quarantine_file_bytes", out.quarantine_file_bytes, 1, std::uint64_t{1} << 30);
    out.quarantine_total_bytes =
        member(value, "quarantine_total_bytes", out.quarantine_total_bytes, 1, std::uint64_t{1} << 40);
    // The fetch settings come from the whole settings object, not from value.
    out.fetch = fetch_settings(settings);
    return out;
}

} // namespace vantrel::decoys::shell
