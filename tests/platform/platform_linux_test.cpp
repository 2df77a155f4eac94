// Linux side of the platform layer against recording stand-ins: the nftables calls of
// the firewall, and the pkexec relaunch.
#include "platform/platform.h"
#include "platform/threads.h"

#include "core/app_files.h"
#include "support/os_support.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantrel {
namespace {

using Calls = std::vector<std::vector<std::string>>;
using Args = std::vector<std::string>;

// Expected argv of a single-element nft addition; "{" and "}" are separate arguments, as the
// recorder sees them.
Args add_element(const std::string& set, const std::string& element) {
    return {"add", "element", "inet", "honeypot_vantrel", set, "{", element, "}"};
}

// Forgetting the table before and after each test means every test's first block starts by running
// the table script; stand_in holds the recording programs whose calls and standard inputs each
// test checks.
class NftFirewall : public ::testing::Test {
protected:
    void SetUp() override { platform::forget_firewall_table(); }
    void TearDown() override { platform::forget_firewall_table(); }
    test::StandInPath stand_in;
};

// The table is set up once with "nft -f -" and the table script on standard input. After that,
// each call adds one element: IPv4 to blocked_v4, IPv6 to blocked_v6 and ports to decoy_ports.
// Four calls leave four recorded inputs, and only the first is compared.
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

// Checks that every line of the script names the inet honeypot_vantrel table and that none flushes
// the whole ruleset, then that both drop rules, the decoy accept rule and the input hook are
// present.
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

// None of these is a bare address literal: a name, a port, trailing space, appended commands, a
// scoped IPv6, a short or out-of-range IPv4, brace text, option-like text. block_source still
// reports ok, but nft never runs.
TEST_F(NftFirewall, RunsNothingForAnythingButAnAddressLiteral) {
    stand_in.add_recorder("nft");
    for (const char* address : {"", "example.com", "203.0.113.9:80", "203.0.113.9 ", "203.0.113.9; nft flush ruleset",
                                "fe80::1%eth0", "1.2.3", "256.1.1.1", "} ; add rule", "--help"}) {
        EXPECT_TRUE(platform::block_source(address).ok) << address;
    }
    EXPECT_TRUE(stand_in.calls("nft").empty());
}

TEST_F(NftFirewall, FailedSetupFailsTheBlockAndIsTriedAgain) {
    // First setup fails (no rights, say): the block reports it, nothing is remembered, and
    // the next call tries again.
    stand_in.add_recorder("nft", 1);
    // The recorder exits 1 for every call, so the table script fails and so does the listing of
    // the table that follows it.
    const Status failed = platform::block_source("198.51.100.1");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "nft refused our table (exit code 1)");
    stand_in.add_recorder("nft", 0);
    EXPECT_TRUE(platform::block_source("198.51.100.2").ok);
    // The listing after the failed script looks for an older table. With none found the failure
    // stands, nothing is remembered, and the next block starts with the script again.
    EXPECT_EQ(stand_in.calls("nft"), (Calls{{"-f", "-"},
                                            {"list", "table", "inet", "honeypot_vantrel"},
                                            {"-f", "-"},
                                            add_element("blocked_v4", "198.51.100.2")}));
}

TEST_F(NftFirewall, RefusedElementFailsTheBlock) {
    // The snippet makes the recorder exit 1 only when the first argument is add, so the table
    // script succeeds and the element addition fails.
    stand_in.add_recorder("nft", 0, "case \"$1\" in add) exit 1;; esac");
    const Status failed = platform::block_source("198.51.100.3");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "nft refused the address (exit code 1)");
}

TEST_F(NftFirewall, TableOfAnOlderCopyIsMadeAnew) {
    // The table script fails while our table exists (its sets lack the timeout flag):
    // only our table is deleted, and made again.
    stand_in.add_recorder("nft", 0,
                          "case \"$1\" in -f) [ -e \"$argv_file.new\" ] || { : > \"$argv_file.new\"; exit 1; };; "
                          "delete) : ;; esac");
    // The snippet makes the first -f run fail and leave a marker file, so the second run succeeds.
    // The listing then finds the table, which is deleted and made again before the element goes
    // in.
    ASSERT_TRUE(platform::block_source("198.51.100.4").ok);
    EXPECT_EQ(stand_in.calls("nft"), (Calls{{"-f", "-"},
                                            {"list", "table", "inet", "honeypot_vantrel"},
                                            {"delete", "table", "inet", "honeypot_vantrel"},
                                            {"-f", "-"},
                                            add_element("blocked_v4", "198.51.100.4")}));
}

TEST_F(NftFirewall, ExpiringBlockUnblockAndUnblockAll) {
    stand_in.add_recorder("nft");
    // A fixed clock keeps timeouts exact: an end 90 seconds after now is sent as "timeout 90s".
    const TimePoint now{std::chrono::seconds(1'800'000'000)};
    ASSERT_TRUE(platform::block_source_until("203.0.113.9", now + std::chrono::seconds(90), now).ok);
    // nullopt means no end, so the element carries no timeout.
    ASSERT_TRUE(platform::block_source_until("2001:db8::9", std::nullopt, now).ok);
    // An end already past sends nothing; the call list below has no entry for it.
    ASSERT_TRUE(platform::block_source_until("203.0.113.10", now - std::chrono::seconds(1), now).ok); // over already
    ASSERT_TRUE(platform::unblock_source("2001:db8::9").ok);
    // Unblocking applies the same literal check, but unlike block_source it reports the
    // non-address as a failure.
    EXPECT_FALSE(platform::unblock_source("2001:db8::9 }; flush ruleset").ok);
    // Unblocking everything flushes both address sets and leaves decoy_ports alone.
    ASSERT_TRUE(platform::unblock_all_sources().ok);
    EXPECT_EQ(stand_in.calls("nft"),
              (Calls{{"-f", "-"},
                     {"add", "element", "inet", "honeypot_vantrel", "blocked_v4", "{", "203.0.113.9", "timeout", "90s",
                      "}"},
                     add_element("blocked_v6", "2001:db8::9"),
                     {"delete", "element", "inet", "honeypot_vantrel", "blocked_v6", "{", "2001:db8::9", "}"},
                     {"flush", "set", "inet", "honeypot_vantrel", "blocked_v4"},
                     {"flush", "set", "inet", "honeypot_vantrel", "blocked_v6"}}));
    // Element timeouts need the timeout flag on the set, so the script has to declare it.
    EXPECT_NE(platform::firewall_table_script().find("blocked_v4 { type ipv4_addr; flags timeout; }"),
              std::string::npos);
}

TEST_F(NftFirewall, UnblockOfAnAddressThatIsNotBlockedIsNoFailure) {
    stand_in.add_recorder("nft", 1); // nft: "No such file or directory" for the element
    // nft exiting 1 for the delete is taken as the element being absent, so the unblock still
    // succeeds.
    EXPECT_TRUE(platform::unblock_source("203.0.113.9").ok);
}

TEST_F(NftFirewall, RestoreIsOneTransactionPerBatchNotAProcessPerAddress) {
    stand_in.add_recorder("nft");
    const TimePoint now{std::chrono::seconds(1'800'000'000)};
    std::vector<platform::RestoreItem> items;
    for (int i = 0; i < 25000; ++i)
        items.push_back({"10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                             std::to_string(i % 256),
                         std::nullopt});
    // Of these three extras, only the IPv6 block with two minutes left is sent, as "timeout 120s";
    // the expired item and the non-address are dropped.
    items.push_back({"2001:db8::1", now + std::chrono::minutes(2)});
    items.push_back({"2001:db8::2", now - std::chrono::minutes(2)}); // expired: left out
    items.push_back({"not an address", std::nullopt});
    ASSERT_TRUE(platform::restore_blocks(items, now).ok);

    const auto calls = stand_in.calls("nft");
    // 25,000 IPv4 addresses in batches of 10,000 make three "nft -f -" runs of 10,000, 10,000 and
    // 5,000, with the IPv6 element in the last run.
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& c : calls) EXPECT_EQ(c, (std::vector<std::string>{"-f", "-"}));
    const auto inputs = stand_in.inputs("nft");
    ASSERT_EQ(inputs.size(), 3u);
    // rfind at position 0 checks that the first batch begins with the table script.
    EXPECT_EQ(inputs[0].rfind(platform::firewall_table_script(), 0), 0u) << "the first batch sets the table up";
    std::size_t elements = 0;
    // Each add-element line has its first address without a comma and ", " before every further
    // one, so commas plus add-element lines count the addresses: "{ a, b, c }" gives 2 + 1 = 3.
    const auto count = [](const std::string& text, const std::string& piece) {
        std::size_t n = 0;
        for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
        return n;
    };
    for (const auto& in : inputs) elements += count(in, ", ") + count(in, "add element ");
    EXPECT_NE(inputs[0].find("add element inet honeypot_vantrel blocked_v4 { 10.0.0.0, 10.0.0.1, "), std::string::npos);
    EXPECT_NE(inputs[2].find("add element inet honeypot_vantrel blocked_v6 { 2001:db8::1 timeout 120s }"),
              std::string::npos);
    EXPECT_EQ(inputs[2].find("2001:db8::2"), std::string::npos);
    EXPECT_EQ(inputs[2].find("not an address"), std::string::npos);
    // Every address once: 25,000 IPv4 and one IPv6, in batches of 10,000.
    EXPECT_EQ(elements, 25001u);
}

TEST_F(NftFirewall, ManyBlocksOfARunningProgramAreOneTransactionThatNeverMakesTheTableAnew) {
    stand_in.add_recorder("nft");
    const TimePoint now{std::chrono::seconds(1'800'000'000)};
    // Of five items, two IPv4 addresses without an end and the IPv6 address with two minutes left
    // are blocked; the expired item and the non-address are dropped.
    const std::vector<platform::RestoreItem> items{{"203.0.113.1", std::nullopt},
                                                   {"2001:db8::1", now + std::chrono::minutes(2)},
                                                   {"203.0.113.2", now - std::chrono::minutes(2)},
                                                   {"not an address", std::nullopt},
                                                   {"203.0.113.3", std::nullopt}};
    ASSERT_TRUE(platform::block_sources(items, now).ok);
    ASSERT_TRUE(platform::block_sources(items, now).ok);
    // The first call runs the table script and its elements as two separate inputs; the second
    // call remembers the table and sends only the elements.
    EXPECT_EQ(stand_in.calls("nft"), (Calls{{"-f", "-"}, {"-f", "-"}, {"-f", "-"}}));
    const std::string elements = "add element inet honeypot_vantrel blocked_v4 { 203.0.113.1, 203.0.113.3 }\n"
                                 "add element inet honeypot_vantrel blocked_v6 { 2001:db8::1 timeout 120s }\n";
    EXPECT_EQ(stand_in.inputs("nft"), (std::vector<std::string>{platform::firewall_table_script(), elements, elements}))
        << "the table is set up once, apart from the elements";

    // An nft that refuses everything: the call fails and our table is never deleted (its
    // blocks would go with it).
    stand_in.add_recorder("nft", 1);
    const Status refused = platform::block_sources(items, now);
    EXPECT_FALSE(refused.ok);
    for (const auto& call : stand_in.calls("nft")) EXPECT_NE(call.front(), "delete");
    // nft still exits 1 for every call, yet a list holding only an expired item succeeds.
    EXPECT_TRUE(platform::block_sources({{"203.0.113.2", now - std::chrono::minutes(2)}}, now).ok)
        << "nothing left to block is no failure";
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

TEST_F(NftFirewall, ListsOurSetsAndPutsLostBlocksBackInOneTransaction) {
    // A listing as nft 1.0 prints it: one plain element, one with a timeout, the drop rules.
    test::write_file(stand_in.path() / "listing.json",
                     R"({"nftables": [{"metainfo": {"version": "1.0.6"}}, {"table": {"family": "inet", "name": )"
                     R"("honeypot_vantrel", "handle": 1}}, {"set": {"family": "inet", "name": "blocked_v4", "table": )"
                     R"("honeypot_vantrel", "type": "ipv4_addr", "flags": ["timeout"], "elem": ["203.0.113.7", )"
                     R"({"elem": {"val": "203.0.113.8", "timeout": 600, "expires": 599}}]}}, {"set": {"family": )"
                     R"("inet", "name": "blocked_v6", "table": "honeypot_vantrel", "type": "ipv6_addr"}}, {"rule": )"
                     R"({"family": "inet", "table": "honeypot_vantrel", "chain": "input", "expr": [{"match": {"op": )"
                     R"("==", "left": {"payload": {"protocol": "ip", "field": "saddr"}}, "right": "@blocked_v4"}}, )"
                     R"({"drop": null}]}}, {"rule": {"family": "inet", "table": "honeypot_vantrel", "chain": "input", )"
                     R"("expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip6", "field": "saddr"}}, )"
                     R"("right": "@blocked_v6"}}, {"drop": null}]}}]})");
    // The recorder prints the listing file when the second argument is list, which matches the
    // call "nft -j list table".
    stand_in.add_recorder("nft", 0, "case \"$2\" in list) cat \"$(dirname \"$argv_file\")/listing.json\";; esac");
    const auto listed = platform::list_blocked_sources();
    ASSERT_TRUE(listed.ok()) << listed.error;
    // Both element forms in the listing are read, a plain string and an object whose val holds the
    // address; only the addresses are compared.
    EXPECT_EQ(listed.value->addresses, (std::vector<std::string>{"203.0.113.7", "203.0.113.8"}));
    // complete is true because the table was found and listed.
    EXPECT_TRUE(listed.value->complete);

    const TimePoint now{std::chrono::seconds(1'800'000'000)};
    // Putting blocks back is one "nft -f -" run: the table script followed by the element lines.
    // The expired item is left out and the IPv6 item gets "timeout 90s".
    ASSERT_TRUE(platform::put_back_blocks({{"198.51.100.1", std::nullopt},
                                           {"2001:db8::1", now + std::chrono::seconds(90)},
                                           {"198.51.100.2", now - std::chrono::seconds(1)}},
                                          now)
                    .ok);
    EXPECT_EQ(stand_in.calls("nft"), (Calls{{"-j", "list", "table", "inet", "honeypot_vantrel"}, {"-f", "-"}}));
    EXPECT_EQ(stand_in.inputs("nft").back(), platform::firewall_table_script() +
                                                 "add element inet honeypot_vantrel blocked_v4 { 198.51.100.1 }\n"
                                                 "add element inet honeypot_vantrel blocked_v6 { 2001:db8::1 timeout "
                                                 "90s }\n");

    // No table of ours (nft says "No such file or directory"): nothing listed, not complete.
    stand_in.add_recorder("nft", 1);
    const auto gone = platform::list_blocked_sources();
    ASSERT_TRUE(gone.ok()) << gone.error;
    EXPECT_TRUE(gone.value->addresses.empty());
    EXPECT_FALSE(gone.value->complete);
    // With nft exiting 1, the put-back fails and its message carries the exit code.
    const Status refused = platform::put_back_blocks({{"198.51.100.1", std::nullopt}}, now);
    EXPECT_EQ(refused.error, "nft refused the blocks put back (exit code 1)");
    for (const auto& call : stand_in.calls("nft"))
        EXPECT_NE(call.front(), "delete") << "our table is never deleted";
}

TEST_F(NftFirewall, ATableFoundGoneIsCountedForTheCallerToPutTheRestBack) {
    stand_in.add_recorder("nft");
    ASSERT_TRUE(platform::block_source("198.51.100.1").ok);
    // Read before and after, so only rebuilds this test causes are counted; an addition that works
    // leaves the counter as it was.
    const std::uint64_t before = platform::firewall_table_rebuilds();
    ASSERT_TRUE(platform::block_source("198.51.100.3").ok);
    EXPECT_EQ(platform::firewall_table_rebuilds(), before) << "an addition that worked";
    stand_in.add_recorder(
        "nft", 0, "case \"$1\" in add) [ -e \"$argv_file.gone\" ] || { : > \"$argv_file.gone\"; exit 1; };; esac");
    ASSERT_TRUE(platform::block_source("198.51.100.2").ok);
    // The failed add makes the table anew once, which raises the counter by exactly one.
    EXPECT_EQ(platform::firewall_table_rebuilds(), before + 1);
}

TEST_F(NftFirewall, WithoutNftABlockFailsWhileDecoysStillOpen) {
    const auto saved = test::os::get_env("PATH");
    test::os::set_env("PATH", path_utf8(stand_in.path()));
    const Status blocked = platform::block_source("203.0.113.9");
    const Status allowed = platform::allow_decoy_port(21);
    const Status restored = platform::restore_blocks({{"203.0.113.9", std::nullopt}}, TimePoint{});
    const auto listed = platform::list_blocked_sources();
    test::os::set_env("PATH", saved);
    EXPECT_EQ(listed.error, "nft is not installed");
    EXPECT_FALSE(blocked.ok);
    EXPECT_EQ(blocked.error, "nft is not installed");
    EXPECT_FALSE(restored.ok);
    EXPECT_TRUE(allowed.ok) << allowed.error; // best effort, as the allow rule always was
}

// nftables does the blocking on Linux; alerts and the blocks card say so.
TEST(FirewallWordingLinux, NamesOurNftablesTable) {
    const auto& w = platform::firewall_wording();
    EXPECT_EQ(w.manual_block, "IP manually blacklisted in the nftables firewall (inet honeypot_vantrel) by SOC Operator.");
    EXPECT_EQ(w.auto_block, "IP auto-blocked in the nftables firewall (inet honeypot_vantrel).");
    EXPECT_EQ(w.blocks_card, "Number of external remote IP addresses successfully blacklisted with automated or "
                             "manual inbound DROP rules in the nftables firewall (inet honeypot_vantrel).");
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
    // Saves the display variables and the platform plugin variable so each test may change them
    // freely; TearDown puts each back, including unsetting those that were unset.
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
    // Parameters split on runs of spaces and empty pieces are dropped, so "alpha  beta -platform
    // offscreen " gives four arguments. Only the display variables that are set go through env, in
    // a fixed order; WAYLAND_DISPLAY is left out because it is unset.
    ASSERT_TRUE(platform::relaunch_elevated("alpha  beta -platform offscreen ").ok);
    const std::string exe = platform::executable_path().string();
    EXPECT_EQ(stand_in.calls("pkexec"), (Calls{{"env", "DISPLAY=:7", "XAUTHORITY=/home/op/.Xauthority",
                                                "XDG_RUNTIME_DIR=/run/user/1000", exe, "alpha", "beta", "-platform",
                                                "offscreen"}}));
}

// The elevated copy gets only the plain platform plugins, without their options: a plugin
// such as vnc would show the root console to anyone who can reach its port.
TEST_F(Relaunch, HandsOnlyThePlainPlatformPluginsWithoutOptions) {
    for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
        test::os::set_env(name, std::nullopt);
    }
    const std::string exe = platform::executable_path().string();
    struct Row {
        const char* value;
        Calls expected;
    };
    // Only the plugin names offscreen, xcb, wayland and minimal are passed on, cut at the first
    // colon. Other names, a longer name such as offscreenx, and an empty value pass nothing.
    const Row rows[] = {
        {"vnc:port=5999", {{"env", exe}}},
        {"vnc", {{"env", exe}}},
        {"linuxfb:fb=/dev/fb0", {{"env", exe}}},
        {"eglfs", {{"env", exe}}},
        {"", {{"env", exe}}},
        {"offscreen", {{"env", "QT_QPA_PLATFORM=offscreen", exe}}},
        {"xcb:nograb", {{"env", "QT_QPA_PLATFORM=xcb", exe}}},
        {"wayland", {{"env", "QT_QPA_PLATFORM=wayland", exe}}},
        {"minimal:enable_fonts", {{"env", "QT_QPA_PLATFORM=minimal", exe}}},
        {"offscreenx", {{"env", exe}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        // A fresh recorder for each row, so each row's call list holds only its own call.
        test::StandInPath recorder;
        recorder.add_recorder("pkexec");
        test::os::set_env("QT_QPA_PLATFORM", row.value);
        ASSERT_TRUE(platform::relaunch_elevated("").ok);
        EXPECT_EQ(recorder.calls("pkexec"), row.expected);
    }
}

TEST_F(Relaunch, EmptyParametersGiveTheProgramAlone) {
    stand_in.add_recorder("pkexec");
    for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
        test::os::set_env(name, std::nullopt);
    }
    ASSERT_TRUE(platform::relaunch_elevated("").ok);
    // With no display variables and no parameters, pkexec runs env with the program path alone.
    EXPECT_EQ(stand_in.calls("pkexec"), (Calls{{"env", platform::executable_path().string()}}));
}

TEST_F(Relaunch, DeclinedOrMissingPkexecIsAFailure) {
    // A nonzero exit from pkexec, 126 here, fails the relaunch.
    stand_in.add_recorder("pkexec", 126);
    EXPECT_FALSE(platform::relaunch_elevated("").ok);

    const auto saved_path = test::os::get_env("PATH");
    test::StandInPath empty;
    test::os::set_env("PATH", path_utf8(empty.path()));
    const Status missing = platform::relaunch_elevated("");
    test::os::set_env("PATH", saved_path);
    EXPECT_FALSE(missing.ok);
    // Without pkexec on PATH, the error is the system text for ENOENT.
    EXPECT_EQ(missing.error, std::strerror(ENOENT));
}

// What a copy running as root warns about: a directory or file another account can write.
TEST(Platform, WritableByOtherAccounts) {
    test::TempAppDir dir;
    namespace fs = std::filesystem;
    const fs::path base = dir.path();
    struct Row {
        const char* name;
        unsigned mode;
        uid_t owner; // (uid_t)-1: leave the owner
        bool listed;
    };
    // Changing a directory's owner needs root; for other users the ownership row keeps its owner
    // and is expected to stay unlisted.
    const uid_t self = ::geteuid();
    // 0757 and 01777 are writable by others and listed; the sticky bit doesn't exempt a directory.
    const Row rows[] = {
        {"owner-only", 0700, (uid_t)-1, false},
        {"usual 0755", 0755, (uid_t)-1, false},
        {"world-writable", 0757, (uid_t)-1, true},
        {"world-writable with sticky bit", 01777, (uid_t)-1, true},
        {"owned by another account", 0755, self == 0 ? 4242u : (uid_t)-1, self == 0},
    };
    std::vector<fs::path> paths;
    std::vector<fs::path> expected;
    for (const Row& row : rows) {
        const fs::path p = base / row.name;
        fs::create_directory(p);
        ASSERT_EQ(::chmod(p.c_str(), row.mode), 0);
        if (row.owner != (uid_t)-1) {
            ASSERT_EQ(::chown(p.c_str(), row.owner, (gid_t)-1), 0);
        }
        paths.push_back(p);
        if (row.listed) expected.push_back(p);
    }
    // Group write counts unless the group is root's.
    const fs::path group_file = base / "group-writable";
    test::write_file(group_file, "x");
    ASSERT_EQ(::chmod(group_file.c_str(), 0664), 0);
    // Only root can give the file group 4242; otherwise it keeps the user's group. The expectation
    // follows the group actually set and lists the file unless that group is 0.
    if (self == 0) {
        ASSERT_EQ(::chown(group_file.c_str(), 0, 4242), 0);
    }
    struct stat st {};
    ASSERT_EQ(::stat(group_file.c_str(), &st), 0);
    if (st.st_gid != 0) expected.push_back(group_file);
    paths.push_back(group_file);
    // Expected in input order, so the function must keep the order of the paths it is given.
    EXPECT_EQ(platform::writable_by_other_accounts(paths), expected);
}

TEST(Platform, IsAdminFollowsTheEffectiveUser) {
    // is_admin follows the effective uid, so this check holds both under root and under a normal
    // account.
    EXPECT_EQ(platform::is_admin(), ::geteuid() == 0);
    EXPECT_EQ(platform::current_pid(), static_cast<long long>(::getpid()));
}

// In a child process, so the test program's own limit stays as it was.
TEST(Platform, OpenFileLimitRisesToTheHardLimit) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Soft limit 256 under a hard limit of 2048. The child exits 0 only if the returned value
        // and the new soft limit are both 2048 and the hard limit is unchanged.
        rlimit low{256, 2048};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0)
            ::_exit(2);
        const auto raised = platform::raise_open_file_limit();
        rlimit now{};
        ::getrlimit(RLIMIT_NOFILE, &now);
        ::_exit(raised == 2048u && now.rlim_cur == 2048 && now.rlim_max == 2048 ? 0 : 1);
    }
    int status = 0;
    // The parent waits for the child and reads its exit code; the failure message explains codes 1
    // and 2.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: soft limit not raised to the hard one; 2: test setup";
}

// What the scheduler says of one thread of this process.
struct ThreadLook {
    int policy = -1;
    int nice = 0;
    std::string name;
};

ThreadLook look_at_this_thread() {
    ThreadLook look;
    // gettid gives the kernel thread id; on Linux, sched_getscheduler and getpriority with
    // PRIO_PROCESS accept it and report on that one thread.
    const pid_t tid = gettid();
    look.policy = sched_getscheduler(tid);
    // errno is cleared first because -1 is a valid nice value that getpriority may return.
    errno = 0;
    look.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    // 16 bytes hold the 15-character thread name limit plus the terminator.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    look.name = name;
    return look;
}

// Runs `work` on a thread of its own and gives back what it saw.
template <typename F> ThreadLook on_a_thread(F work) {
    ThreadLook seen;
    // seen is captured by reference; join returns before seen is read.
    std::thread([&] { seen = work(); }).join();
    return seen;
}

TEST(ThreadPriority, BackgroundThreadsStepBackAndTheOthersDoNot) {
    struct Row {
        const char* name;
        bool decoys_first;
        int background_policy;
        int background_nice;
    };
    // With decoys first, a background thread runs under SCHED_BATCH at BACKGROUND_NICE; without
    // it, the thread keeps SCHED_OTHER and nice 0. A thread only named through name_this_thread
    // keeps normal scheduling in both rows.
    const Row rows[] = {
        {"decoys first (the program's default)", true, SCHED_BATCH, platform::BACKGROUND_NICE},
        {"decoys_first false", false, SCHED_OTHER, 0},
    };
    for (const Row& row : rows) {
        platform::set_decoys_first(row.decoys_first);
        ThreadLook child;
        const ThreadLook background = on_a_thread([&] {
            platform::begin_background_thread("bg-thread-named-long");
            const ThreadLook self = look_at_this_thread();
            // A thread it starts (a pool of its own) inherits its place and its name.
            std::thread([&] { child = look_at_this_thread(); }).join();
            return self;
        });
        const ThreadLook decoy = on_a_thread([] {
            platform::name_this_thread("decoy-io");
            return look_at_this_thread();
        });
        EXPECT_EQ(background.policy, row.background_policy) << row.name;
        EXPECT_EQ(background.nice, row.background_nice) << row.name;
        EXPECT_EQ(background.name, "bg-thread-named") << row.name << ": cut to the system's 15 bytes";
        EXPECT_EQ(child.policy, row.background_policy) << row.name;
        EXPECT_EQ(child.nice, row.background_nice) << row.name;
        EXPECT_EQ(child.name, "bg-thread-named") << row.name;
        EXPECT_EQ(decoy.policy, SCHED_OTHER) << row.name;
        EXPECT_EQ(decoy.nice, 0) << row.name;
        EXPECT_EQ(decoy.name, "decoy-io") << row.name;
    }
    // Reset to false so later tests start from that setting.
    platform::set_decoys_first(false);
}

TEST(ThreadPriority, ANiceValueSetFromOutsideIsKeptWhenItIsLower) {
    platform::set_decoys_first(true);
    // Threads already niced to 5 or 19 from outside end at the larger of that value and
    // BACKGROUND_NICE, so lowering a thread's priority never raises it again.
    for (const int outside : {5, 19}) {
        const ThreadLook seen = on_a_thread([outside] {
            setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), outside);
            EXPECT_TRUE(platform::lower_this_thread_priority().ok);
            return look_at_this_thread();
        });
        EXPECT_EQ(seen.policy, SCHED_BATCH) << outside;
        EXPECT_EQ(seen.nice, std::max(outside, platform::BACKGROUND_NICE)) << outside;
    }
    // Reset to false so later tests start from that setting.
    platform::set_decoys_first(false);
}

} // namespace
} // namespace vantrel
