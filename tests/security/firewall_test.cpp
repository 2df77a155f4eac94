// Sources from the event log reach the firewall only as IP literals: whole lines go through
// the watcher with the real platform layer, and a recording `nft` stand-in first on PATH
// shows every command line the firewall was given.
#include "alerts/watcher.h"

#include "core/app_files.h"
#include "core/powershell_scripts.h"
#include "net/loopback_http_server.h"
#include "platform/platform.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vantrel {
namespace {

std::string line_from(const std::string& source) {
    const nlohmann::json event = {{"timestamp", "2026-01-01 12:00:00"},
                                  {"src_ip", source},
                                  {"target_port", 22},
                                  {"payload", "SSH-2.0-x"}};
    return event.dump() + "\r\n";
}

TEST(FirewallInput, OnlyIpLiteralsFromTheLogReachTheFirewall) {
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "security_firewall_test";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
    test::TempAppDir app;
    test::LoopbackHttpServer geo([](const test::RecordedRequest&) {
        return test::ScriptedReply::json(R"({"country": "Nowhere", "city": "Test", "isp": "Example"})");
    });
    test::write_file(CONFIG_FILE(), R"({"webhook_url": "", "geo_api_base": ")" + geo.base_url() + R"("})");
    test::StandInPath stand_in;
#ifdef _WIN32
    const std::string firewall_tool = "powershell"; // New-NetFirewallRule scripts
#else
    const std::string firewall_tool = "nft"; // our own table's set
#endif
    stand_in.add_recorder(firewall_tool);
    platform::forget_firewall_table();

    const std::vector<std::string> hostile = {
        "attacker.example.com",
        "203.0.113.9; nft flush ruleset",
        "203.0.113.9 } ; flush ruleset ; add element inet x y { 1.1.1.1",
        "203.0.113.9 ",
        " 203.0.113.9",
        "203.0.113.9\n",
        "203.0.113.9:22",
        "203.0.113.9/0",
        "0.0.0.0/0",
        "203.0.113.09",
        "203.0.113",
        "203.0.113.9.1",
        "-203.0.113.9",
        "$(reboot)",
        "`id`",
        "2001:db8::9%eth0",
        "2001:db8::9/0",
        "[2001:db8::9]",
        "::ffff:203.0.113.9 x",
        "203.0.113.9,198.51.100.1",
        "\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x93.0.113.9", // full-width digits
        "",
    };
    EnrichedLogWatcherThread watcher;
    for (const std::string& source : hostile) watcher.process_line(line_from(source), true);
    // Controls: literals do get through, so the stand-in is really in use.
    watcher.process_line(line_from("203.0.113.9"), true);
    watcher.process_line(line_from("2001:db8::9"), true);

    std::vector<std::string> blocked;
    for (const auto& argv : stand_in.calls(firewall_tool)) {
#ifdef _WIN32
        // Each script is exactly the block rule of one of the controls: nothing of the
        // hostile sources reaches PowerShell, not even in the rule's display name.
        ASSERT_EQ(argv.size(), 2u);
        EXPECT_EQ(argv[0], "-Command");
        bool known = false;
        for (const std::string control : {"203.0.113.9", "2001:db8::9"}) {
            if (argv[1] == block_rule_script(control)) {
                blocked.push_back(control);
                known = true;
            }
        }
        EXPECT_TRUE(known) << "powershell got: " << argv[1];
#else
        for (const std::string& arg : argv) {
            for (const std::string& source : hostile) {
                // Parts of the control addresses themselves are no finding.
                const bool in_control = std::string("203.0.113.9 2001:db8::9").find(source) != std::string::npos;
                if (!in_control) EXPECT_EQ(arg.find(source), std::string::npos) << "nft got: " << arg;
            }
        }
        if (argv.size() >= 2 && argv[0] == "add" && argv[1] == "element") {
            ASSERT_EQ(argv.size(), 8u);
            blocked.push_back(argv[6]);
        }
#endif
    }
    EXPECT_EQ(blocked, (std::vector<std::string>{"203.0.113.9", "2001:db8::9"}));
    platform::forget_firewall_table();
}

} // namespace
} // namespace vantrel
