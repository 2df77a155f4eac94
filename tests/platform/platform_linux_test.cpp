// Linux side of the platform layer against recording stand-ins: the nftables calls of
// the firewall, and the pkexec relaunch.
#include "platform/platform.h"

#include "core/app_files.h"
#include "support/os_support.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <unistd.h>

namespace vantrel {
namespace {

using Calls = std::vector<std::vector<std::string>>;
using Args = std::vector<std::string>;

Args add_element(const std::string& set, const std::string& element) {
    return {"add", "element", "inet", "honeypot_vantrel", set, "{", element, "}"};
}

class NftFirewall : public ::testing::Test {
protected:
    void SetUp() override { platform::forget_firewall_table(); }
    void TearDown() override { platform::forget_firewall_table(); }
    test::StandInPath stand_in;
};

TEST_F(NftFirewall, CreatesTheTableOnceThenAddsEachSource) {
    stand_in.add_recorder("nft");
    ASSERT_TRUE(platform::block_source("203.0.113.9").ok);
    ASSERT_TRUE(platform::block_source("2001:db8::9").ok);
    ASSERT_TRUE(platform::allow_decoy_port(2222).ok);
    EXPECT_EQ(stand_in.calls("nft"), (Calls{{"-f", "-"},
                                            add_element("blocked_v4", "203.0.113.9"),
                                            add_element("blocked_v6", "2001:db8::9"),
                                            add_element("decoy_ports", "2222")}));
    const auto inputs = stand_in.inputs("nft");
    ASSERT_EQ(inputs.size(), 4u);
    EXPECT_EQ(inputs[0], platform::firewall_table_script());
}

TEST_F(NftFirewall, TableScriptStaysInsideOurTable) {
    const std::string script = platform::firewall_table_script();
    std::size_t start = 0;
    while (start < script.size()) {
        const auto end = script.find('\n', start);
        const std::string line = script.substr(start, end - start);
        EXPECT_NE(line.find(" inet honeypot_vantrel"), std::string::npos) << line;
        EXPECT_EQ(line.find("flush ruleset"), std::string::npos) << line;
        start = end + 1;
    }
    for (const char* needed : {"ip saddr @blocked_v4 drop", "ip6 saddr @blocked_v6 drop", "tcp dport @decoy_ports accept",
                               "type filter hook input priority -10; policy accept;"}) {
        EXPECT_NE(script.find(needed), std::string::npos) << needed;
    }
}

TEST_F(NftFirewall, RunsNothingForAnythingButAnAddressLiteral) {
    stand_in.add_recorder("nft");
    for (const char* address : {"", "example.com", "203.0.113.9:80", "203.0.113.9 ", "203.0.113.9; nft flush ruleset",
                                "fe80::1%eth0", "1.2.3", "256.1.1.1", "} ; add rule", "--help"}) {
        EXPECT_TRUE(platform::block_source(address).ok) << address;
    }
    EXPECT_TRUE(stand_in.calls("nft").empty());
}

TEST_F(NftFirewall, RetriesTheTableAfterAFailedSetup) {
    // First setup fails (no rights, say): nothing is remembered, the next call tries again.
    stand_in.add_recorder("nft", 1);
    EXPECT_TRUE(platform::block_source("198.51.100.1").ok);
    stand_in.add_recorder("nft", 0);
    EXPECT_TRUE(platform::block_source("198.51.100.2").ok);
    EXPECT_EQ(stand_in.calls("nft"), (Calls{{"-f", "-"},
                                            add_element("blocked_v4", "198.51.100.1"),
                                            {"-f", "-"},
                                            add_element("blocked_v4", "198.51.100.2")}));
}

TEST_F(NftFirewall, SetsTheTableUpAgainWhenItVanished) {
    stand_in.add_recorder("nft");
    ASSERT_TRUE(platform::block_source("198.51.100.1").ok);
    // Someone flushed the ruleset: adding an element fails once, the table is made again.
    stand_in.add_recorder("nft", 0, "case \"$1\" in add) [ -e \"$argv_file.gone\" ] || { : > \"$argv_file.gone\"; exit 1; };; esac");
    ASSERT_TRUE(platform::block_source("198.51.100.2").ok);
    EXPECT_EQ(stand_in.calls("nft"), (Calls{{"-f", "-"},
                                            add_element("blocked_v4", "198.51.100.1"),
                                            add_element("blocked_v4", "198.51.100.2"),
                                            {"-f", "-"},
                                            add_element("blocked_v4", "198.51.100.2")}));
}

TEST_F(NftFirewall, WithoutNftTheFirewallCountsAsPresent) {
    const auto saved = test::os::get_env("PATH");
    test::os::set_env("PATH", path_utf8(stand_in.path()));
    const Status blocked = platform::block_source("203.0.113.9");
    const Status allowed = platform::allow_decoy_port(21);
    test::os::set_env("PATH", saved);
    EXPECT_TRUE(blocked.ok) << blocked.error;
    EXPECT_TRUE(allowed.ok) << allowed.error;
}

TEST(RunPowershellLinux, WithoutPowershellGivesTheSystemsErrorText) {
    test::StandInPath empty;
    const auto saved = test::os::get_env("PATH");
    test::os::set_env("PATH", path_utf8(empty.path()));
    const Status status = platform::run_powershell("Get-Date");
    test::os::set_env("PATH", saved);
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.error, std::strerror(ENOENT));
}

class Relaunch : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "QT_QPA_PLATFORM"}) {
            saved.emplace_back(name, test::os::get_env(name));
        }
        test::os::set_env("QT_QPA_PLATFORM", std::nullopt); // tests run headless; the argv below is exact
    }
    void TearDown() override {
        for (const auto& [name, value] : saved) {
            test::os::set_env(name, value);
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    test::StandInPath stand_in;
};

TEST_F(Relaunch, HandsTheSetDisplayVariablesAndSplitParametersToPkexec) {
    stand_in.add_recorder("pkexec");
    test::os::set_env("DISPLAY", ":7");
    test::os::set_env("XAUTHORITY", "/home/op/.Xauthority");
    test::os::set_env("WAYLAND_DISPLAY", std::nullopt);
    test::os::set_env("XDG_RUNTIME_DIR", "/run/user/1000");
    ASSERT_TRUE(platform::relaunch_elevated("alpha  beta -platform offscreen ").ok);
    const std::string exe = platform::executable_path().string();
    EXPECT_EQ(stand_in.calls("pkexec"), (Calls{{"env", "DISPLAY=:7", "XAUTHORITY=/home/op/.Xauthority",
                                                "XDG_RUNTIME_DIR=/run/user/1000", exe, "alpha", "beta", "-platform",
                                                "offscreen"}}));
}

TEST_F(Relaunch, EmptyParametersGiveTheProgramAlone) {
    stand_in.add_recorder("pkexec");
    for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
        test::os::set_env(name, std::nullopt);
    }
    ASSERT_TRUE(platform::relaunch_elevated("").ok);
    EXPECT_EQ(stand_in.calls("pkexec"), (Calls{{"env", platform::executable_path().string()}}));
}

TEST_F(Relaunch, DeclinedOrMissingPkexecIsAFailure) {
    stand_in.add_recorder("pkexec", 126);
    EXPECT_FALSE(platform::relaunch_elevated("").ok);

    const auto saved_path = test::os::get_env("PATH");
    test::StandInPath empty;
    test::os::set_env("PATH", path_utf8(empty.path()));
    const Status missing = platform::relaunch_elevated("");
    test::os::set_env("PATH", saved_path);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, std::strerror(ENOENT));
}

TEST(Platform, IsAdminFollowsTheEffectiveUser) {
    EXPECT_EQ(platform::is_admin(), ::geteuid() == 0);
    EXPECT_EQ(platform::current_pid(), static_cast<long long>(::getpid()));
}

} // namespace
} // namespace vantrel
