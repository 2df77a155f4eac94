// Windows side of the platform layer: the firewall and the stop script go through
// PowerShell (a recording stand-in first on PATH), each script unchanged.
#include "platform/platform.h"

#include "core/app_files.h"
#include "core/powershell_scripts.h"
#include "support/os_support.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using Calls = std::vector<std::vector<std::string>>;

TEST(WindowsFirewall, RulesAndTheStopScriptReachPowershell) {
    test::StandInPath stand_in;
    stand_in.add_recorder("powershell");
    ASSERT_TRUE(platform::allow_decoy_port(8080).ok);
    ASSERT_TRUE(platform::block_source("203.0.113.7").ok);
    ASSERT_TRUE(platform::block_source("2001:db8::7").ok);
    ASSERT_TRUE(platform::stop_other_instances().ok);
    EXPECT_EQ(stand_in.calls("powershell"),
              (Calls{{"-Command", allow_rule_script(8080)},
                     {"-Command", *block_rule_script("203.0.113.7")},
                     {"-Command", *block_rule_script("2001:db8::7")},
                     {"-Command", stop_instances_script(platform::current_pid())}}));
}

TEST(WindowsFirewall, NoScriptForAnythingButAnAddressLiteral) {
    test::StandInPath stand_in;
    stand_in.add_recorder("powershell");
    for (const char* address : {"", "example.com", "203.0.113.9:80", "fe80::1%3", "1.2.3.4\" -Action Allow \""}) {
        EXPECT_TRUE(platform::block_source(address).ok) << address;
    }
    EXPECT_TRUE(stand_in.calls("powershell").empty());
}

TEST(WindowsFirewall, AllowRuleFailsWhenPowershellCannotStart) {
    test::StandInPath empty;
    const auto saved = test::os::get_env("PATH");
    test::os::set_env("PATH", path_utf8(empty.path()));
    const Status status = platform::allow_decoy_port(8080);
    test::os::set_env("PATH", saved);
    EXPECT_FALSE(status.ok);
    EXPECT_FALSE(status.error.empty());
}

} // namespace
} // namespace vantrel
