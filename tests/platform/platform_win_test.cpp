// Windows side of the platform layer: the firewall and the stop script go through
// PowerShell (a recording stand-in first on PATH), each script unchanged.
#include "platform/platform.h"

#include "core/app_files.h"
#include "core/block_list.h"
#include "core/powershell_scripts.h"
#include "support/os_support.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

namespace vantrel {
namespace {

using Calls = std::vector<std::vector<std::string>>;

// A failed call stops the test with the reason it was given.
#define ASSERT_OK(call)                                                                                            \
    do {                                                                                                           \
        const Status status_ = (call);                                                                             \
        ASSERT_TRUE(status_.ok) << #call << ": " << status_.error;                                                 \
    } while (false)

// The Windows build keeps the firewall's written names byte for byte.
TEST(WindowsFirewall, WordingNamesWindowsFirewall) {
    // Each expected text is compared whole, so any change to the wording, punctuation included,
    // fails here.
    const auto& w = platform::firewall_wording();
    EXPECT_EQ(w.manual_block, "IP manually blacklisted in Windows Firewall by SOC Operator.");
    EXPECT_EQ(w.auto_block, "IP auto-blocked in Windows Firewall.");
    EXPECT_EQ(w.blocks_card, "Number of external remote IP addresses successfully blacklisted with automated or "
                             "manual inbound DROP rules in Windows Defender Firewall.");
}

// Each of the four platform calls must run powershell exactly once with -Command and the text the
// shared script builders give for the same input, in call order, so the platform layer passes
// those scripts on as they are built.
TEST(WindowsFirewall, RulesAndTheStopScriptReachPowershell) {
    test::StandInPath stand_in;
    // The recorder put first on PATH answers every powershell call and keeps its arguments for
    // calls() to return.
    stand_in.add_recorder("powershell");
    ASSERT_OK(platform::allow_decoy_port(8080));
    ASSERT_OK(platform::block_source("203.0.113.7"));
    ASSERT_OK(platform::block_source("2001:db8::7"));
    // The stop script is built with this process's own id, as the last expected entry shows.
    ASSERT_OK(platform::stop_other_instances());
    EXPECT_EQ(stand_in.calls("powershell"),
              (Calls{{"-Command", allow_rule_script(8080)},
                     {"-Command", *block_rule_script("203.0.113.7")},
                     {"-Command", *block_rule_script("2001:db8::7")},
                     {"-Command", stop_instances_script(platform::current_pid())}}));
}

TEST(WindowsFirewall, ExpiryUnblockRestoreAndSweepScriptsReachPowershell) {
    test::StandInPath stand_in;
    stand_in.add_recorder("powershell");
    // 08:00 plus the 90 minutes below gives 09:30, which reaches the block script as an expiry
    // text ending in 093000.
    const auto now = *parse_utc_text("2026-12-15T08:00:00Z");
    const auto until = now + std::chrono::minutes(90);
    ASSERT_OK(platform::block_source_until("203.0.113.7", until, now));
    // A missing expiry gives the same script as a plain block, with no expiry text.
    ASSERT_OK(platform::block_source_until("2001:db8::7", std::nullopt, now));
    ASSERT_OK(platform::unblock_source("203.0.113.7"));
    ASSERT_OK(platform::unblock_all_sources());
    // The sweep gets the current time as text in the same form as an expiry, here ending in
    // 080000.
    ASSERT_OK(platform::sweep_expired_blocks(now));
    // Of the four entries only two reach PowerShell: the third expired a minute before now and the
    // fourth is no address literal. The two left are joined by a newline into one script, and the
    // one without expiry gets an empty expiry text.
    ASSERT_TRUE(platform::restore_blocks({{"203.0.113.8", std::nullopt},
                                          {"203.0.113.9", until},
                                          {"203.0.113.10", now - std::chrono::minutes(1)},
                                          {"host.example", std::nullopt}},
                                         now)
                    .ok);
    // One powershell call per platform call that produced a script, in order, six in all.
    EXPECT_EQ(stand_in.calls("powershell"),
              (Calls{{"-Command", *block_rule_script("203.0.113.7", "20261215093000")},
                     {"-Command", *block_rule_script("2001:db8::7")},
                     {"-Command", *unblock_rule_script("203.0.113.7")},
                     {"-Command", unblock_all_script()},
                     {"-Command", expiry_sweep_script("20261215080000")},
                     {"-Command", *restore_rule_script("203.0.113.8", "") + "\n" +
                                      *restore_rule_script("203.0.113.9", "20261215093000")}}));
}

TEST(WindowsFirewall, AFailingScriptIsAFailedBlock) {
    test::StandInPath stand_in;
    // The second argument makes the recorder exit with 1, and that code must appear in the error
    // text.
    stand_in.add_recorder("powershell", 1);
    const Status status = platform::block_source("203.0.113.7");
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.error, "PowerShell could not change the firewall (exit code 1)");
}

TEST(WindowsFirewall, NoScriptForAnythingButAnAddressLiteral) {
    test::StandInPath stand_in;
    stand_in.add_recorder("powershell");
    // Empty text, a host name, an address with a port, a scoped IPv6 address and an address
    // followed by quoted rule options are each refused before any script is built.
    for (const char* address : {"", "example.com", "203.0.113.9:80", "fe80::1%3", "1.2.3.4\" -Action Allow \""}) {
        // Such input is not reported as a failure: block_source still returns ok but runs nothing.
        EXPECT_TRUE(platform::block_source(address).ok) << address;
    }
    EXPECT_TRUE(stand_in.calls("powershell").empty());
}

TEST(WindowsFirewall, AllowRuleFailsWhenPowershellCannotStart) {
    test::StandInPath empty;
    // PATH is pointed at an empty directory so that no powershell can be found, and it is restored
    // right after the call, before any expectation, so later tests get the real PATH back.
    const auto saved = test::os::get_env("PATH");
    test::os::set_env("PATH", path_utf8(empty.path()));
    const Status status = platform::allow_decoy_port(8080);
    test::os::set_env("PATH", saved);
    EXPECT_FALSE(status.ok);
    // Only the presence of an error is checked here, not its wording.
    EXPECT_FALSE(status.error.empty());
}

// netsh's listing of the logging settings before the scan source changes them.
constexpr const char* NETSH_LOGGING = "\r\nDomain Profile Settings: \r\n"
                                      "----------------------------------------------------------------------\r\n"
                                      "LogDroppedConnections                 Disable\r\n"
                                      "FileName                              C:\\Logs\\domain.log\r\n"
                                      "\r\nPrivate Profile Settings: \r\n"
                                      "----------------------------------------------------------------------\r\n"
                                      "LogDroppedConnections                 Enable\r\n"
                                      "FileName                              C:\\Logs\\private.log\r\n"
                                      "Ok.\r\n";

TEST(WindowsScanSource, LogsDropsToAFileOfOursReadsItAndPutsTheSettingsBack) {
    test::TempAppDir app_dir{"vantrel-scan-"};
    test::StandInPath stand_in;
    stand_in.add_recorder("netsh");
    {
        // The recorder gives this file as netsh's standard output; its values are the ones the
        // source must put back at the end.
        std::ofstream out(stand_in.path() / "netsh.stdout", std::ios::binary);
        out << NETSH_LOGGING;
    }
    // The callback runs off the test thread, so every access to seen goes through this mutex.
    std::mutex mutex;
    std::vector<platform::ScanPacket> seen;
    std::string error;
    auto source = platform::start_scan_source(
        {},
        [&](platform::ScanPacket packet) {
            std::lock_guard lock(mutex);
            seen.push_back(std::move(packet));
        },
        error);
    // Starting reads the settings first, then points logging at a file in the application
    // directory and enables dropped-connection logging, each for all profiles at once.
    ASSERT_TRUE(source) << error;
    const auto log = app_dir.path() / "firewall_drops.log";
    const std::string log_text = path_utf8(log);
    Calls expected{{"advfirewall", "show", "allprofiles", "logging"},
                   {"advfirewall", "set", "allprofiles", "logging", "filename", log_text},
                   {"advfirewall", "set", "allprofiles", "logging", "droppedconnections", "enable"}};
    EXPECT_EQ(stand_in.calls("netsh"), expected);

    {
        // Lines are appended to the log file the source now reads. The header line starts with #,
        // and of the three drops the second TCP line, from the same source and port but with the A
        // flag instead of S, is expected to give no packet.
        std::ofstream out(log, std::ios::binary | std::ios::app);
        out << "#Fields: date time action protocol src-ip dst-ip src-port dst-port size tcpflags tcpsyn tcpack "
               "tcpwin icmptype icmpcode info path\r\n"
               "2026-12-18 04:00:01 DROP TCP 203.0.113.7 127.0.0.1 51234 8081 52 S 1 0 64240 - - - RECEIVE\r\n"
               "2026-12-18 04:00:01 DROP TCP 203.0.113.7 127.0.0.1 51234 8081 40 A 2 3 512 - - - RECEIVE\r\n"
               "2026-12-18 04:00:02 DROP UDP 203.0.113.8 127.0.0.1 40000 5353 60 - - - - - - - RECEIVE\r\n";
    }
    // Polls up to 100 times at 50 ms, about five seconds, for the reader to deliver two packets.
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard lock(mutex);
            if (seen.size() >= 2)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(seen.size(), 2u) << "this host's addresses may lack 127.0.0.1";
        EXPECT_EQ(seen[0].src_ip, "203.0.113.7");
        EXPECT_EQ(seen[0].port, 8081);
        EXPECT_FALSE(seen[0].udp);
        EXPECT_EQ(seen[1].port, 5353);
        EXPECT_TRUE(seen[1].udp);
    }

    // Destroying the source puts back each profile the listing showed, the file name first and
    // then the dropped-connection setting, with the listed values. A profile missing from the
    // listing gets no call.
    source.reset();
    expected.insert(expected.end(),
                    {{"advfirewall", "set", "domainprofile", "logging", "filename", "C:\\Logs\\domain.log"},
                     {"advfirewall", "set", "domainprofile", "logging", "droppedconnections", "disable"},
                     {"advfirewall", "set", "privateprofile", "logging", "filename", "C:\\Logs\\private.log"},
                     {"advfirewall", "set", "privateprofile", "logging", "droppedconnections", "enable"}});
    EXPECT_EQ(stand_in.calls("netsh"), expected);
}

TEST(WindowsScanSource, WithoutNetshAdvfirewallItSaysLoggingCouldNotBeEnabled) {
    test::TempAppDir app_dir{"vantrel-scan-"};
    test::StandInPath stand_in;
    // Wine's netsh, and any netsh that knows no advfirewall: an error and no settings.
    stand_in.add_recorder("netsh", 1);
    std::string error;
    // With netsh failing on its first call, starting returns nothing and leaves the reason in
    // error.
    EXPECT_FALSE(platform::start_scan_source(
        {}, [](platform::ScanPacket) {}, error));
    EXPECT_TRUE(error.starts_with("dropped-packet logging could not be enabled")) << error;
    // Nothing was changed, so nothing is put back.
    EXPECT_EQ(stand_in.calls("netsh"), (Calls{{"advfirewall", "show", "allprofiles", "logging"}}));
}

} // namespace
} // namespace vantrel
