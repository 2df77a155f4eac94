// The port-scan sensor: attempts gathered per source into one line a window, and in a
// network namespace of the test's own, nmap's SYN scan seen through the real nftables rule
// and NFLOG, the rule gone once the listeners stop.
#include "decoys/port_scan.h"

#include "core/app_files.h"
#include "decoys/decoy_test_util.h"
#include "decoys/listener_manager.h"
#include "platform/platform.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

// Entered once, at static initialisation before any test runs, so every test in this file runs in
// that namespace. A non-empty text holds the reason entry failed, and the drill skips with it.
const std::string netns_problem = test::enter_private_netns();

TEST(PortScanTracker, OneWindowPerSourcePerMinute) {
    decoys::PortScanTracker tracker;
    // A fixed base time, so every timestamp below is an exact offset from t0.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    for (int port = 1; port <= 300; ++port) {
        // Port p is tried at t0 + p × 100 ms, so the 300 ports span t0 + 0.1 s to t0 + 30 s and no
        // window closes during the loop.
        EXPECT_TRUE(tracker.add("203.0.113.7", port, t0 + std::chrono::milliseconds(port * 100)).empty());
        // A retransmitted SYN is the same port.
        EXPECT_TRUE(tracker.add("203.0.113.7", port, t0 + std::chrono::milliseconds(port * 100 + 1)).empty());
    }
    // A second source opens its own window at t0 + 5 s.
    EXPECT_TRUE(tracker.add("198.51.100.1", 8081, t0 + 5s).empty());
    // At t0 + 59 s neither window has been open for a minute yet: they opened at 0.1 s and 5 s.
    EXPECT_TRUE(tracker.take_expired(t0 + 59s).empty());
    // The minute of the first source ends with its next attempt, the other's with the sweep.
    auto closed = tracker.add("203.0.113.7", 9999, t0 + 61s);
    // The next attempt from the first source, at 61 s, closes its window, and that window is
    // handed back in the return value.
    ASSERT_EQ(closed.size(), 1u);
    const auto line = decoys::make_port_scan_event("ts", closed[0]);
    EXPECT_EQ(line["src_ip"], "203.0.113.7");
    // `target_port` is the first port the window saw, port 1 here.
    EXPECT_EQ(line["target_port"], 1);
    EXPECT_EQ(line["protocol"], "port-scan");
    // Retransmitted SYNs were counted once, so 300 distinct ports give a count of 300.
    EXPECT_EQ(line["port_count"], 300);
    // Only `PORT_SCAN_LISTED` ports are kept in the line. Ports are kept in arrival order, so
    // index 99 holds port 100.
    ASSERT_EQ(line["ports"].size(), decoys::PORT_SCAN_LISTED);
    EXPECT_EQ(line["ports"][99], 100);
    const std::string payload = line["payload"];
    // The payload lists the same first ports and marks the rest with "...", as the next check
    // shows.
    EXPECT_TRUE(payload.starts_with("Port scan: 300 ports: 1, 2, 3,")) << payload;
    EXPECT_TRUE(payload.ends_with(", 99, 100, ...")) << payload;

    // The second source opened at 5 s, so at 65 s a sweep closes its window; its single port reads
    // "1 port", not "ports".
    closed = tracker.take_expired(t0 + 65s);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(decoys::make_port_scan_event("ts", closed[0])["payload"], "Port scan: 1 port: 8081");
    // `take_all` flushes windows still open, here the one port 9999 opened at 61 s.
    const auto rest = tracker.take_all();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].ports, std::vector<int>{9999});
}

TEST(PortScanTracker, SourcesAreBounded) {
    // A 60 s window with room for two sources at once.
    decoys::PortScanTracker tracker(60s, 2);
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    EXPECT_TRUE(tracker.add("10.0.0.1", 1, t0).empty());
    EXPECT_TRUE(tracker.add("10.0.0.2", 1, t0).empty());
    const auto third = tracker.add("10.0.0.3", 7, t0);
    // With both slots taken, a third source's attempt is returned as a closed window of its own.
    ASSERT_EQ(third.size(), 1u); // recorded at once rather than lost
    EXPECT_EQ(third[0].src_ip, "10.0.0.3");
    // The two sources that fit are still tracked and come out on the flush.
    EXPECT_EQ(tracker.take_all().size(), 2u);
}

TEST(PortScanSetting, OnlyABooleanTurnsItOn) {
    // A missing key leaves detection off without a warning.
    EXPECT_FALSE(decoys::port_scan_setting(ojson::object()));
    EXPECT_TRUE(decoys::port_scan_setting(ojson{{"port_scan_detection", true}}));
    testing::internal::CaptureStderr();
    // An integer, even 1, is not a boolean: detection stays off and exactly this warning line is
    // written.
    EXPECT_FALSE(decoys::port_scan_setting(ojson{{"port_scan_detection", 1}}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "honeypot_config.json: port_scan_detection must be true or false; using false\n");
}

bool scan_chain_present() {
    // `nft` exits with 0 only when the chain exists; all output is discarded.
    return std::system("nft list chain inet honeypot_vantrel scan_watch >/dev/null 2>&1") == 0;
}

TEST(PortScanDrill, NmapSynScanBecomesOneLineAndTheRuleGoes) {
    if (!netns_problem.empty())
        GTEST_SKIP() << "needs a private network namespace: " << netns_problem;
    // Both tools must be on the path, checked through the shell.
    if (std::system("command -v nmap >/dev/null 2>&1 && command -v nft >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs nmap and nft";
    test::TempAppDir app_dir{"vantrel-scan-"};
    DecoyOptions options;
    options.port_scan.enabled = true;
    // A four-second window, which the scan below must fit inside so that exactly one line results.
    options.port_scan.window = 4s;
    {
        HoneypotListenerManager manager(options);
        // If the scan source cannot start, the drill skips rather than fails.
        if (!manager.port_scan_watching())
            GTEST_SKIP() << "the scan source could not start (no NFLOG in this kernel or build)";
        // The watching chain must exist while the manager lives.
        ASSERT_TRUE(scan_chain_present());
        ASSERT_TRUE(manager.listen_port(1500).ok); // a decoy's port is never a scan's
        const auto started = std::chrono::steady_clock::now();
        // A SYN scan of ports 1 to 2000 on loopback, with no retries and no host discovery.
        ASSERT_EQ(std::system("nmap -n -Pn -sS -T5 --max-retries 0 -p 1-2000 127.0.0.1 >/dev/null 2>&1"), 0);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Longer than the window, the scan would be split over two lines.
        ASSERT_LT(seconds, 4.0) << "the scan must fit one window";
        // Waits up to ten seconds for the one event line.
        const auto lines = test::wait_for_lines(1, 10s);
        ASSERT_EQ(lines.size(), 1u);
        const auto event = ojson::parse(lines[0]);
        EXPECT_EQ(event["src_ip"], "127.0.0.1");
        EXPECT_EQ(event["protocol"], "port-scan");
        // Every port but the defaults the rule leaves out and the decoy on 1500.
        const auto defaults =
            std::count_if(DEFAULT_PORTS.begin(), DEFAULT_PORTS.end(), [](int p) { return p <= 2000; });
        // Worked count: the 2000 scanned ports, less the default ports up to 2000 left out by the
        // rule, less 1500 where a decoy listens.
        EXPECT_EQ(event["port_count"], 2000 - defaults - 1);
        EXPECT_EQ(event["ports"].size(), decoys::PORT_SCAN_LISTED);
        // Neither the SSH default nor the decoy's port may show up among the listed ports.
        for (const auto& port : event["ports"]) {
            EXPECT_NE(port, 22);
            EXPECT_NE(port, 1500);
        }
        std::printf("nmap -sS of 2000 ports in %.2f s: one line, port_count %d\n", seconds,
                    event["port_count"].get<int>());
        // Stopping the manager must remove the chain.
        manager.stop();
        EXPECT_FALSE(scan_chain_present());
    }
    // The destructor after `stop()` must not put the chain back.
    EXPECT_FALSE(scan_chain_present());
}

} // namespace
} // namespace vantrel
