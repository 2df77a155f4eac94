/*
 * Fixes the exact PowerShell text for the firewall allow and block rules and for stopping other
 * running copies of the program, checks that block_rule_script gives a script only for what
 * is_ip_literal accepts, and checks how arguments are quoted into one Windows command line.
 */
#include "core/powershell_scripts.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(PowerShellScripts, TextsAsSent) {
    EXPECT_EQ(allow_rule_script(8081),
              "New-NetFirewallRule -DisplayName \"Honeypot Vantrel Decoy Port 8081 Inbound\" -Direction Inbound "
              "-Action Allow -Protocol TCP -LocalPort 8081 -Profile Any -ErrorAction SilentlyContinue");
    // value() relies on a literal address giving a script; a rejected address gives an empty
    // optional, as the next test shows.
    EXPECT_EQ(block_rule_script("203.0.113.7").value(),
              "New-NetFirewallRule -DisplayName \"HoneypotVantrelBlock_203.0.113.7\" -Direction Inbound -Action Block "
              "-RemoteAddress 203.0.113.7 -ErrorAction SilentlyContinue");
    // The given process id, 4242 here, is excluded by Where-Object, so the script stops the other
    // listed processes but not that one.
    EXPECT_EQ(stop_instances_script(4242),
              "\n    Get-Process -Name HoneypotVantrelHost, HoneypotVantrelHostW, HoneypotVantrel, HoneypotQuellor "
              "-ErrorAction SilentlyContinue | \n    Where-Object { $_.Id -ne 4242 } | \n    Stop-Process -Force\n    ");
}

TEST(PowerShellScripts, BlockOnlyForAddressLiterals) {
    struct Row {
        const char* address;
        bool literal;
    } rows[] = {
        {"203.0.113.7", true},   {"0.0.0.0", true},          {"255.255.255.255", true}, {"::1", true},
        {"2001:db8::1", true},   {"::", true},               {"fe80::1:2:3:4:5", true}, {"::ffff:127.0.0.1", true},
        {"1:2:3:4:5:6:7:8", true}, {"1::", true},
        {"256.1.1.1", false},    {"1.2.3", false},           {"01.2.3.4", false},       {"1.2.3.4 ", false},
        {"fe80::1%eth0", false}, {"1:2:3:4:5:6:7:8:9", false}, {"1::2::3", false},      {":1", false},
        {"1:", false},           {"localhost", false},       {"", false},
        {"1.2.3.4\" -Action Allow -RemoteAddress any #", false}, {"1.2.3.4; calc", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(is_ip_literal(r.address), r.literal) << r.address;
        EXPECT_EQ(block_rule_script(r.address).has_value(), r.literal) << r.address;
    }
}

TEST(PowerShellScripts, WindowsCommandLineQuoting) {
    struct Row {
        const char* name;
        std::string arg, quoted;
    } rows[] = {
        {"plain", "-Command", "-Command"},
        {"empty", "", "\"\""},
        {"space", "a b", "\"a b\""},
        {"quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
        {"backslash before quote", "a\\\"b", "\"a\\\\\\\"b\""},
        {"trailing backslash", "C:\\dir 1\\", "\"C:\\dir 1\\\\\""},
        {"inner backslashes untouched", "C:\\a\\b", "C:\\a\\b"},
        {"line feeds", "\n    x", "\"\n    x\""},
    };
    for (const auto& r : rows) EXPECT_EQ(quote_windows_arg(r.arg), r.quoted) << r.name;
    // Arguments are joined by single spaces, each quoted on its own.
    EXPECT_EQ(windows_command_line({"powershell", "-Command", "a \"b\""}), "powershell -Command \"a \\\"b\\\"\"");
}

} // namespace
} // namespace vantrel
