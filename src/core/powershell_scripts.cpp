/*
 * Validates IP literals and builds the PowerShell command strings that add, restore, sweep and
 * remove firewall rules, and also quotes Windows command lines. Every script that puts an address
 * into a command first passes it through is_ip_literal, and expiry text through is_expiry_digits,
 * so only hex digits, dots and colons reach the script text. Block rules are named
 * HoneypotVantrelBlock_<address>, with _until_<14 digits> added when they expire. The sweep and
 * unblock scripts select rules by matching these names, so the name layout and the expiry_digits
 * format must stay in step.
 */
#include "core/powershell_scripts.h"

#include <cctype>
#include <cstdio>

namespace vantrel {
namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_dec(char c) { return c >= '0' && c <= '9'; }

// One dotted-decimal octet: 0-255, no sign, no leading zero.
bool ipv4_octet(std::string_view s) {
    // Examples: "255" passes, while "256", "01" and "" fail.
    if (s.empty() || s.size() > 3) return false;
    for (char c : s)
        if (!is_dec(c)) return false;
    if (s.size() > 1 && s[0] == '0') return false;
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v <= 255;
}

bool is_ipv6_literal(std::string_view s) {
    // Lengths outside 2-45 are rejected before any splitting; "::" is the shortest accepted
    // literal.
    if (s.size() < 2 || s.size() > 45) return false;
    if (s.find('%') != std::string_view::npos) return false; // zone index
    std::size_t dbl = s.find("::");
    // A second "::" is refused because the run of zeros it stands for would be ambiguous.
    if (dbl != std::string_view::npos && s.find("::", dbl + 1) != std::string_view::npos) return false;
    // Split into groups; an embedded IPv4 may close the address.
    int groups = 0;
    std::size_t i = 0;
    // After a leading "::", parsing starts past it, so the empty group before it is never seen.
    if (dbl == 0) i = 2;
    while (i < s.size()) {
        std::size_t end = s.find(':', i);
        std::string_view part = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        // An empty group means a lone colon, as at the start of ":1::" or in ":::".
        if (part.empty()) return false;
        if (part.find('.') != std::string_view::npos) {
            // A dotted tail must be the last group, and it counts as two groups.
            if (end != std::string_view::npos) return false;
            if (!is_ipv4_literal(part)) return false;
            groups += 2;
        } else {
            if (part.size() > 4) return false;
            for (char c : part)
                if (!is_hex(c)) return false;
            ++groups;
        }
        if (end == std::string_view::npos) break;
        i = end + 1;
        // After the "::" both colons are skipped; for "1::" the address ends here.
        if (end == dbl) {
            i = end + 2;
            if (i == s.size()) break; // trailing "::"
        } else if (i == s.size()) {
            return false; // single trailing ':'
        }
    }
    // Without "::" there must be exactly eight groups. With it there can be at most seven, since
    // "::" stands for at least one zero group; e.g. "1:2:3:4:5:6:7::" has seven.
    if (dbl == std::string_view::npos) return groups == 8;
    return groups <= 7;
}

} // namespace

// Splits on '.', requires every part to be an octet, and requires exactly four parts; an empty
// part, as in "1..2.3", fails in ipv4_octet.
bool is_ipv4_literal(std::string_view s) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t end = s.find('.', i);
        if (!ipv4_octet(s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i))) return false;
        ++parts;
        if (end == std::string_view::npos) break;
        i = end + 1;
    }
    return parts == 4;
}

bool is_ip_literal(std::string_view address) { return is_ipv4_literal(address) || is_ipv6_literal(address); }

std::string allow_rule_script(int port) {
    const std::string p = std::to_string(port);
    // The rule allows inbound TCP on the decoy port under every profile, and SilentlyContinue
    // suppresses errors.
    return "New-NetFirewallRule -DisplayName \"Honeypot Vantrel Decoy Port " + p +
           " Inbound\" -Direction Inbound -Action Allow -Protocol TCP -LocalPort " + p +
           " -Profile Any -ErrorAction SilentlyContinue";
}

std::optional<std::string> block_rule_script(std::string_view address) {
    // Returns nullopt for anything that is not a literal, so no other text is ever spliced into
    // the command.
    if (!is_ip_literal(address)) return std::nullopt;
    const std::string a(address);
    return "New-NetFirewallRule -DisplayName \"HoneypotVantrelBlock_" + a +
           "\" -Direction Inbound -Action Block -RemoteAddress " + a + " -ErrorAction SilentlyContinue";
}

// Formats UTC as YYYYMMDDhhmmss; e.g. an instant 3725 seconds into its day ends in "010205". Both
// floors round down, so instants before the epoch still get a valid day and a non-negative time of
// day.
std::string expiry_digits(std::chrono::system_clock::time_point utc) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(utc).time_since_epoch().count();
    const auto days = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
    const std::chrono::year_month_day date{days};
    const auto in_day = seconds - std::chrono::duration_cast<std::chrono::seconds>(days.time_since_epoch()).count();
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d%02u%02u%02lld%02lld%02lld", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long long>(in_day / 3600), static_cast<long long>(in_day / 60 % 60),
                  static_cast<long long>(in_day % 60));
    return buffer;
}

namespace {

bool is_expiry_digits(std::string_view s) {
    // Checks only for fourteen ASCII digits, the shape expiry_digits produces; it does not check
    // that they form a real date.
    return s.size() == 14 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string block_rule_name(std::string_view address, std::string_view expiry) {
    std::string name = "HoneypotVantrelBlock_" + std::string(address);
    if (!expiry.empty()) name += "_until_" + std::string(expiry);
    return name;
}

} // namespace

std::optional<std::string> block_rule_script(std::string_view address, std::string_view expiry) {
    // With no expiry, this is the same rule as the permanent block.
    if (expiry.empty()) return block_rule_script(address);
    if (!is_ip_literal(address) || !is_expiry_digits(expiry)) return std::nullopt;
    const std::string a(address);
    return "New-NetFirewallRule -DisplayName \"" + block_rule_name(address, expiry) +
           "\" -Direction Inbound -Action Block -RemoteAddress " + a + " -ErrorAction SilentlyContinue";
}

std::string expiry_sweep_script(std::string_view now_digits) {
    // Fourteen-digit stamps sort like the times they encode, so the string -lt in the script picks
    // out rules whose expiry has passed. Malformed input for now becomes all zeros, and since no
    // stamp is less than that, nothing is removed.
    const std::string now = is_expiry_digits(now_digits) ? std::string(now_digits) : std::string(14, '0');
    return "Get-NetFirewallRule -DisplayName \"HoneypotVantrelBlock_*_until_*\" -ErrorAction SilentlyContinue | "
           "Where-Object { $_.DisplayName -match '_until_(\\d{14})$' -and $Matches[1] -lt '" +
           now + "' } | Remove-NetFirewallRule -ErrorAction SilentlyContinue";
}

std::optional<std::string> unblock_rule_script(std::string_view address) {
    if (!is_ip_literal(address)) return std::nullopt;
    // Removes both the permanent rule and every timed rule for the address; the second name is a
    // wildcard pattern.
    return "Remove-NetFirewallRule -DisplayName \"" + block_rule_name(address, {}) + "\", \"" +
           block_rule_name(address, {}) + "_until_*\" -ErrorAction SilentlyContinue";
}

std::string unblock_all_script() {
    // The pattern covers every block rule, timed or not, but not the allow rules, whose display
    // names begin differently.
    return "Remove-NetFirewallRule -DisplayName \"HoneypotVantrelBlock_*\" -ErrorAction SilentlyContinue";
}

std::optional<std::string> restore_rule_script(std::string_view address, std::string_view expiry) {
    const auto rule = block_rule_script(address, expiry);
    if (!rule) return std::nullopt;
    // The rule is added only if no rule with that name exists, so a restore does not duplicate a
    // rule that is still in place.
    return "if (-not (Get-NetFirewallRule -DisplayName \"" + block_rule_name(address, expiry) +
           "\" -ErrorAction SilentlyContinue)) { " + *rule + " }";
}

std::vector<std::string> stop_instances_names() {
    // These are the same process names that stop_instances_script stops.
    return {SCRIPT_HOST_CONSOLE_NAME, SCRIPT_HOST_WINDOWLESS_NAME, "HoneypotVantrel", "HoneypotQuellor"};
}

// Stops every process with these names except own_pid, so the caller keeps running.
std::string stop_instances_script(long long own_pid) {
    return std::string("\n    Get-Process -Name ") + SCRIPT_HOST_CONSOLE_NAME + ", " + SCRIPT_HOST_WINDOWLESS_NAME +
           ", HoneypotVantrel, HoneypotQuellor -ErrorAction SilentlyContinue | \n    Where-Object { $_.Id -ne " +
           std::to_string(own_pid) + " } | \n    Stop-Process -Force\n    ";
}

std::string quote_windows_arg(std::string_view arg) {
    // An argument with no whitespace and no quote is passed through unchanged, and an empty one
    // becomes "". Backslashes are counted and held back because their meaning depends on what
    // comes after them.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(arg);
    }
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes before a quote are doubled, and the quote itself escaped.
            out.append(backslashes * 2 + 1, '\\');
            out.push_back('"');
        } else {
            out.append(backslashes, '\\');
            out.push_back(c);
        }
        backslashes = 0;
    }
    // Backslashes before the closing quote are doubled so it stays a closing quote.
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
    // Joins the quoted arguments with single spaces; an empty vector gives an empty line.
    std::string line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) line.push_back(' ');
        line += quote_windows_arg(argv[i]);
    }
    return line;
}

} // namespace vantrel
