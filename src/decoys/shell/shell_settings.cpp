#include "decoys/shell/shell_settings.h"

#include <iostream>

namespace vantrel::decoys::shell {

namespace {

constexpr const char* WHERE = "honeypot_config.json: shell_logins";

// A whole number within [low, high] at `key`, else one stderr line and `fallback`.
template <class Number>
Number whole(const Settings& object, const char* key, Number fallback, long long low, long long high) {
    if (!object.contains(key))
        return fallback;
    const auto& v = object[key];
    if (v.is_number_integer() && v.get<long long>() >= low && v.get<long long>() <= high)
        return static_cast<Number>(v.get<long long>());
    std::cerr << WHERE << "." << key << " must be a whole number from " << low << " to " << high << "; using "
              << fallback << "\n";
    return fallback;
}

} // namespace

bool ShellLoginRule::accepts(std::string_view user, std::string_view password, int attempt) const {
    if (root_any_from_attempt > 0 && user == "root" && attempt >= root_any_from_attempt)
        return true;
    for (const auto& [u, p] : pairs) {
        if (u == user && p == password)
            return true;
    }
    return false;
}

ShellSettings shell_settings(const Settings& settings) {
    ShellSettings out;
    if (!settings.is_object() || !settings.contains("shell_logins"))
        return out;
    const auto& value = settings["shell_logins"];
    if (!value.is_object()) {
        std::cerr << WHERE
                  << " must be an object such as {\"pairs\": [[\"root\", \"admin\"]]}; every login is refused\n";
        return out;
    }
    out.enabled = true;
    if (value.contains("pairs")) {
        const auto& pairs = value["pairs"];
        bool bad = !pairs.is_array();
        if (!bad) {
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
    out.logins.root_any_from_attempt = whole<int>(value, "root_any_from_attempt", 0, 0, 1000);
    out.limits.session = std::chrono::seconds(whole<long long>(value, "session_seconds", 300, 1, 86400));
    out.limits.commands = whole<std::size_t>(value, "commands", 100, 1, 10000);
    out.limits.output_bytes = whole<std::size_t>(value, "output_bytes", 64 * 1024, 256, 1024 * 1024);
    out.sessions_per_source = whole<std::size_t>(value, "sessions_per_source", 2, 1, 1000);
    out.sessions_total = whole<std::size_t>(value, "sessions_total", 32, 1, 10000);
    return out;
}

} // namespace vantrel::decoys::shell
