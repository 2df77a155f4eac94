// The platform layer's behaviour that both systems share: PowerShell and other child
// programs get their arguments unchanged, the relaunch parameters are split as the
// shell splits them, and the process-name test spares programs that only look alike.
#include "platform/platform.h"

#include "core/app_files.h"
#include "core/powershell_scripts.h"
#include "support/os_support.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <tuple>

namespace vantrel {
namespace {

using Calls = std::vector<std::vector<std::string>>;

// One labelled case for the PowerShell test: the name is streamed into each failure message so a
// broken row can be told apart, and the script is the exact text expected on the recorded command
// line.
struct ScriptRow {
    const char* name;
    std::string script;
};

// Scripts whose every byte must reach PowerShell: the three the program sends, and
// texts that break naive quoting (quotes, backslashes before a quote and at the end,
// blanks, tabs, line feeds, an empty script).
std::vector<ScriptRow> script_rows() {
    // The first four rows are built by the program's own script builders. The block rule builder
    // returns something that is dereferenced, so both the IPv4 and the IPv6 address must yield a
    // script here. The later rows are hand-written texts chosen to defeat naive argument quoting.
    return {
        {"allow rule", allow_rule_script(8080)},
        {"block rule v4", *block_rule_script("203.0.113.7")},
        {"block rule v6", *block_rule_script("2001:db8::7")},
        {"stop script", stop_instances_script(4242)},
        {"quotes and backslashes", R"(Write-Output "a\"b" 'c' \\"d\\\" e\)"},
        {"trailing backslashes", "C:\\Program Files\\Vantrel\\\\"},
        {"blanks and tabs", "  two  blanks\tand a tab  "},
        {"dollar and braces", "Get-Process | Where-Object { $_.Id -ne 1 }"},
        {"line feeds", "\n    first\n    second\n"},
        {"empty", ""},
        {"non-ASCII", "Write-Output \"Gr\xc3\xbc\xc3\x9f \xe2\x9c\x93\""},
    };
}

// All scripts are sent first and the recorded calls are read once afterwards. This relies on
// calls() keeping the order of the runs, so that row i pairs with call i.
TEST(RunPowershell, EveryScriptReachesPowershellUnchanged) {
    test::StandInPath stand_in;
    stand_in.add_recorder("powershell");
    const auto rows = script_rows();
    for (const auto& row : rows) {
        EXPECT_TRUE(platform::run_powershell(row.script).ok) << row.name;
    }
    const Calls calls = stand_in.calls("powershell");
    // This count check is an ASSERT because the indexed loop below would read past the recorded
    // calls if any run went unrecorded.
    ASSERT_EQ(calls.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Each call must be exactly the two arguments -Command and the script. An extra split at a
        // blank, a lost quote or a dropped empty argument changes the vector and fails the row.
        EXPECT_EQ(calls[i], (std::vector<std::string>{"-Command", rows[i].script})) << rows[i].name;
    }
}

// The recorder exits with code 1, yet ok stays true. The status reports whether PowerShell could
// be started, not how the script ended.
TEST(RunPowershell, IgnoresPowershellsExitCode) {
    test::StandInPath stand_in;
    stand_in.add_recorder("powershell", 1);
    EXPECT_TRUE(platform::run_powershell("exit 1").ok);
    EXPECT_EQ(stand_in.calls("powershell").size(), 1u);
}

TEST(RunPowershell, FailsWithTheSystemsTextWhenPowershellIsMissing) {
    test::StandInPath empty;
    // PATH is saved here and pointed at the empty directory, so no program called powershell can
    // be found.
    const auto saved = test::os::get_env("PATH");
    test::os::set_env("PATH", path_utf8(empty.path()));
    const Status status = platform::run_powershell("Get-Date");
    // PATH is put back before any expectation is checked, so later tests in the same process see
    // the original search path whatever this one reports.
    test::os::set_env("PATH", saved);
    EXPECT_FALSE(status.ok);
    // Beyond failing, the status must carry some error text. The test does not pin that text,
    // since it comes from the system.
    EXPECT_FALSE(status.error.empty());
}

TEST(RunPowershell, FindsItOnAPathWithABlankAndNonAsciiLetters) {
    // The prefix puts a blank and multi-byte UTF-8 bytes into the directory name. The lookup and
    // launch must then survive both on the way to the program.
    test::StandInPath stand_in("vantrel \xc3\xbc path-");
    stand_in.add_recorder("powershell");
    ASSERT_TRUE(platform::run_powershell("Get-Date").ok);
    EXPECT_EQ(stand_in.calls("powershell"), (Calls{{"-Command", "Get-Date"}}));
}

TEST(RunProgram, PassesArgumentsInputAndExitCode) {
    test::StandInPath stand_in;
    // The recorder is set to exit with 3, so the exit code written through the out-pointer can be
    // told apart from the 0 default and the -1 set before the call.
    stand_in.add_recorder("tool", 3);
    // The arguments cover the usual quoting traps: an embedded blank, an empty argument, an inner
    // quote, a trailing backslash, and a leading double backslash.
    const std::vector<std::string> argv{"tool", "two words", "", "quote\"inside", "end\\", "\\\\server\\share"};
    int code = -1;
    ASSERT_TRUE(platform::run_program(argv, "line one\nline two\n", &code).ok);
    EXPECT_EQ(code, 3);
    // argv[0] names the program and is not among the recorded arguments, so only elements 1 to 5
    // are expected, unchanged and in order.
    EXPECT_EQ(stand_in.calls("tool"), (Calls{{argv.begin() + 1, argv.end()}}));
    EXPECT_EQ(stand_in.inputs("tool"), (std::vector<std::string>{"line one\nline two\n"}));
}

TEST(RunProgram, GivesEmptyInputWhenNoneIsGiven) {
    test::StandInPath stand_in;
    stand_in.add_recorder("tool");
    int code = -1;
    // An empty input ({}) still produces one recorded input, the empty string. The child therefore
    // always gets a standard input that ends at once rather than one left open.
    ASSERT_TRUE(platform::run_program({"tool"}, {}, &code).ok);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(stand_in.inputs("tool"), (std::vector<std::string>{""}));
}

TEST(RunProgram, FailsForAMissingProgramOrAnEmptyVector) {
    test::StandInPath stand_in;
    // Both a name that resolves nowhere and an empty vector with no program to run must give a
    // failed status rather than throw.
    EXPECT_FALSE(platform::run_program({"vantrel-no-such-program"}).ok);
    EXPECT_FALSE(platform::run_program({}).ok);
}

// Only the plain blank separates parts. Runs of blanks, and blanks at either end, yield no empty
// parts. A tab stays inside a part, as the a\tb row shows.
TEST(SplitParameters, SplitsAtSingleBlanksAndDropsEmptyParts) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> parts;
    };
    const Row rows[] = {
        {"empty", "", {}},
        {"two", "alpha beta", {"alpha", "beta"}},
        {"double blank", "alpha  beta", {"alpha", "beta"}},
        {"leading and trailing", " alpha beta ", {"alpha", "beta"}},
        {"blanks only", "   ", {}},
        {"tab is no separator", "a\tb c", {"a\tb", "c"}},
        {"qt option", "-platform offscreen", {"-platform", "offscreen"}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(platform::split_parameters(row.text), row.parts) << row.name;
    }
}

// The rows show the rule. When exe can be read, it alone decides, by exact case-sensitive match
// against the program's names, and argv0 is ignored. When exe is empty, comm must match. If comm
// is only the 15-character cut form that the Linux kernel keeps, argv0 must also be one of the
// program's names.
TEST(InstanceProcess, MatchesOurNamesOnly) {
    struct Row {
        const char* name;
        std::string exe, comm, argv0;
        bool stop;
    };
    const Row rows[] = {
        {"console host by exe", "HoneypotVantrelHost", "HoneypotVantrel", "HoneypotVantrelHost", true},
        {"windowless host by exe", "HoneypotVantrelHostW", "HoneypotVantrel", "x", true},
        {"program by exe", "HoneypotVantrel", "HoneypotVantrel", "HoneypotVantrel", true},
        {"old name by exe", "HoneypotQuellor", "HoneypotQuellor", "HoneypotQuellor", true},
        {"exe decides over a faked argv0", "bash", "bash", "HoneypotVantrel", false},
        {"longer unrelated exe with our cut comm", "HoneypotVantrelTool", "HoneypotVantrel", "HoneypotVantrelTool",
         false},
        {"general interpreter", "python3", "python3", "python3", false},
        {"case differs", "honeypotvantrel", "honeypotvantrel", "honeypotvantrel", false},
        {"unreadable exe, comm and argv0 agree", "", "HoneypotQuellor", "HoneypotQuellor", true},
        {"unreadable exe, cut comm, argv0 ours", "", "HoneypotVantrel", "HoneypotVantrelHostW", true},
        {"unreadable exe, cut comm, argv0 unrelated", "", "HoneypotVantrel", "HoneypotVantrelTool", false},
        {"unreadable exe, cut comm, no argv0", "", "HoneypotVantrel", "", false},
        {"unreadable exe, argv0 ours but comm differs", "", "sleep", "HoneypotQuellor", false},
        {"kernel thread", "", "kworker/0:1", "", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(platform::is_instance_process(row.exe, row.comm, row.argv0), row.stop) << row.name;
    }
}

TEST(FirewallListing, NftListingsGiveOurSetsAddressesAndWhetherTheTableIsWhole) {
    const std::string rule_v4 =
        R"({"rule": {"family": "inet", "table": "honeypot_vantrel", "chain": "input", "expr": [{"match": {"op": "==", )"
        R"("left": {"payload": {"protocol": "ip", "field": "saddr"}}, "right": "@blocked_v4"}}, {"drop": null}]}})";
    const std::string rule_v6 =
        R"({"rule": {"family": "inet", "table": "honeypot_vantrel", "chain": "input", "expr": [{"match": {"op": "==", )"
        R"("left": {"payload": {"protocol": "ip6", "field": "saddr"}}, "right": "@blocked_v6"}}, {"drop": null}]}})";
    // The lambda builds one nft set object. An empty elements string leaves out the elem key
    // entirely, as nft does for an empty set. The default table lets the foreign-table row reuse
    // the same builder.
    const auto set = [](const char* name, const char* elements, const char* table = "honeypot_vantrel") {
        return std::string(R"({"set": {"family": "inet", "name": ")") + name + R"(", "table": ")" + table +
               R"(", "type": "ipv4_addr", "flags": ["timeout"])" +
               (*elements ? std::string(", \"elem\": ") + elements : "") + "}}";
    };
    // The listing starts with the metainfo object, as nft's JSON output does, and appends each
    // item after a comma inside the nftables array.
    const auto listing = [](std::vector<std::string> items) {
        std::string text = R"({"nftables": [{"metainfo": {"version": "1.0.6"}})";
        for (const auto& item : items)
            text += ", " + item;
        return text + "]}";
    };
    struct Row {
        const char* name;
        std::string json;
        std::optional<std::vector<std::string>> addresses; // nullopt: no listing
        bool complete;
    } rows[] = {
        {"plain and timed elements",
         listing(
             {set("blocked_v4", R"(["203.0.113.7", {"elem": {"val": "203.0.113.8", "timeout": 600, "expires": 5}}])"),
              set("blocked_v6", R"(["2001:db8::7"])"), rule_v4, rule_v6}),
         std::vector<std::string>{"203.0.113.7", "203.0.113.8", "2001:db8::7"}, true},
        {"empty sets", listing({set("blocked_v4", ""), set("blocked_v6", ""), rule_v4, rule_v6}),
         std::vector<std::string>{}, true},
        {"drop rules gone", listing({set("blocked_v4", R"(["203.0.113.7"])"), set("blocked_v6", "")}),
         std::vector<std::string>{"203.0.113.7"}, false},
        {"a set gone", listing({set("blocked_v4", ""), rule_v4, rule_v6}), std::vector<std::string>{}, false},
        {"another table's and another set's elements are not ours",
         listing({set("blocked_v4", R"(["198.51.100.1"])", "other"), set("decoy_ports", R"([22])"),
                  set("blocked_v4", ""), set("blocked_v6", ""), rule_v4, rule_v6}),
         std::vector<std::string>{}, true},
        {"not JSON", "Error: No such file or directory", std::nullopt, false},
        {"no nftables member", R"({"tables": []})", std::nullopt, false},
        {"empty output", "", std::nullopt, false},
    };
    for (const Row& row : rows) {
        const auto got = platform::parse_nft_table_listing(row.json);
        // This is an ASSERT so that *row.addresses below is only read when both sides hold a
        // value.
        ASSERT_EQ(got.has_value(), row.addresses.has_value()) << row.name;
        if (!got)
            continue;
        EXPECT_EQ(got->addresses, *row.addresses) << row.name;
        EXPECT_EQ(got->complete, row.complete) << row.name;
    }
}

TEST(FirewallListing, WindowsRuleNamesGiveTheirAddresses) {
    // Only names with the block prefix and an address after it count. A suffix starting with
    // _until_ is cut off, a prefix with nothing after it is skipped, and the decoy-port rule is
    // ignored. A last line without CR LF is still read.
    EXPECT_EQ(platform::addresses_of_block_rule_names("HoneypotVantrelBlock_203.0.113.7\r\n"
                                                      "HoneypotVantrelBlock_2001:db8::7_until_20261215080000\r\n"
                                                      "Honeypot Vantrel Decoy Port 22\r\n"
                                                      "HoneypotVantrelBlock_\r\n"
                                                      "HoneypotVantrelBlock_198.51.100.1"),
              (std::vector<std::string>{"203.0.113.7", "2001:db8::7", "198.51.100.1"}));
}

TEST(Platform, ExecutablePathIsThisTestProgram) {
    const auto exe = platform::executable_path();
    ASSERT_FALSE(exe.empty());
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_TRUE(std::filesystem::is_regular_file(exe));
    // The check looks for the test binary's own name, so a path taken from the working directory
    // or from argv would fail here.
    EXPECT_NE(exe.filename().string().find("platform_tests"), std::string::npos) << exe;
}

TEST(Platform, AppIdentityIsKept) {
    platform::set_app_identity("honeypotvantrel.soc.dashboard.v1");
    EXPECT_EQ(platform::app_identity(), "honeypotvantrel.soc.dashboard.v1");
}

// The first lock is held inside the block. The thread's lock should block until the block's end
// releases it.
TEST(FileLock, SecondHolderWaitsForTheFirst) {
    test::TempAppDir dir;
    const auto path = dir.path() / "list.lock";
    std::atomic<bool> second_held{false};
    std::thread second;
    {
        platform::FileLock first(path);
        ASSERT_TRUE(first.locked());
        second = std::thread([&] {
            platform::FileLock lock(path);
            second_held = lock.locked();
        });
        // The 200 ms pause only shows that the second holder did not get the lock within that
        // time. A scheduler slow to start the thread would also pass this check.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(second_held) << "the second holder did not wait";
    }
    // The join comes after the first lock is released at the closing brace. Otherwise the second
    // holder would still be waiting and the join would never return.
    second.join();
    EXPECT_TRUE(second_held);
}

TEST(ScanSource, PacketsAsNflogHandsThem) {
    // Turns a list of byte values into a raw string, so the header can be written out field by
    // field.
    auto packet = [](std::initializer_list<int> bytes) {
        std::string out;
        for (const int b : bytes)
            out += static_cast<char>(b);
        return out;
    };
    // IPv4, 20-byte header, TCP, 203.0.113.7 -> 10.0.0.1, SYN from 40000 to 8081.
    const std::string syn =
        packet({0x45, 0,    0,    44,   0, 1, 0x40, 0, 64, 6, 0, 0, 203,  0,    113,  7, 10, 0, 0, 1,
                0x9c, 0x40, 0x1f, 0x91, 0, 0, 0,    1, 0,  0, 0, 0, 0x60, 0x02, 0x04, 0, 0,  0, 0, 0});
    struct Row {
        const char* name;
        std::string bytes;
        std::optional<std::pair<std::string, int>> expected;
    };
    std::string options = syn; // a 24-byte header: the ports move
    // 0x46 gives a header length of 6 words, that is 24 bytes. Four option bytes are inserted at
    // offset 20, so the source port now starts at byte 24 and the parser must take the offset from
    // the header.
    options[0] = 0x46;
    options.insert(20, std::string("\x01\x01\x01\x00", 4));
    std::string fragment = syn;
    // Byte 7 is the low byte of the fragment offset. A value of 0x10 makes the offset nonzero, so
    // this datagram carries no TCP header and must be skipped.
    fragment[7] = 0x10;
    std::string udp = syn;
    udp[9] = 17;
    std::string ipv6 = syn;
    ipv6[0] = 0x60;
    const std::vector<Row> rows = {
        {"SYN", syn, std::pair{std::string("203.0.113.7"), 8081}},
        {"header with options", options, std::pair{std::string("203.0.113.7"), 8081}},
        {"cut inside the TCP ports", syn.substr(0, 23), std::nullopt},
        {"cut inside the IP header", syn.substr(0, 12), std::nullopt},
        {"later fragment", fragment, std::nullopt},
        {"UDP", udp, std::nullopt},
        {"not IPv4", ipv6, std::nullopt},
        {"header length below 20", packet({0x44, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 0, 2}),
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto got = platform::scan_packet_of(row.bytes);
        ASSERT_EQ(got.has_value(), row.expected.has_value());
        if (got) {
            EXPECT_EQ(got->src_ip, row.expected->first);
            EXPECT_EQ(got->port, row.expected->second);
        }
    }
}

TEST(ScanSource, RuleLeavesTheDecoyPortsOutAndGoesWhole) {
    // Ports 0 and 70000 lie outside 1 to 65535 and are dropped from the exclusion set. The chain
    // is flushed before the rule is added, so running the script again replaces the rule rather
    // than stacking a second one.
    EXPECT_EQ(platform::scan_watch_script({22, 80, 0, 70000}, 3517),
              "add table inet honeypot_vantrel\n"
              "add chain inet honeypot_vantrel scan_watch { type filter hook input priority -5; policy accept; }\n"
              "flush chain inet honeypot_vantrel scan_watch\n"
              "add rule inet honeypot_vantrel scan_watch meta nfproto ipv4 tcp flags & (fin|syn|rst|ack) == syn ct "
              "state new tcp dport != { 22, 80 } log group 3517\n");
    // The unwatch script flushes the chain before deleting it, which removes the rule that
    // references it first.
    EXPECT_EQ(platform::scan_unwatch_script(), "flush chain inet honeypot_vantrel scan_watch\n"
                                               "delete chain inet honeypot_vantrel scan_watch\n");
}

// A stretch of a Windows firewall log as the firewall writes it, CR LF line ends included.
constexpr const char* FIREWALL_LOG = "#Version: 1.5\r\n"
                                     "#Software: Microsoft Windows Firewall\r\n"
                                     "#Time Format: Local\r\n"
                                     "#Fields: date time action protocol src-ip dst-ip src-port dst-port size tcpflags "
                                     "tcpsyn tcpack tcpwin icmptype icmpcode info path\r\n"
                                     "\r\n";

TEST(FirewallLog, DroppedSynsAndDatagramsTowardThisHostAreScans) {
    struct Row {
        const char* name;
        const char* line;
        std::optional<std::tuple<std::string, int, bool>> expected;
    };
    const std::vector<Row> rows = {
        {"dropped SYN",
         "2026-12-18 04:00:01 DROP TCP 203.0.113.7 192.168.1.20 51234 8081 52 S 1234567 0 64240 - - - "
         "RECEIVE",
         std::tuple{std::string("203.0.113.7"), 8081, false}},
        {"dropped datagram",
         "2026-12-18 04:00:02 DROP UDP 203.0.113.8 192.168.1.20 40000 5353 60 - - - - - - - RECEIVE",
         std::tuple{std::string("203.0.113.8"), 5353, true}},
        {"IPv6 source, other spelling of our address",
         "2026-12-18 04:00:03 DROP TCP 2001:DB8::7 FE80:0:0:0::1 51234 3389 60 S 1 0 64240 - - - RECEIVE",
         std::tuple{std::string("2001:db8::7"), 3389, false}},
        {"allowed connection",
         "2026-12-18 04:00:04 ALLOW TCP 203.0.113.7 192.168.1.20 51234 22 52 S 1 0 64240 - - - "
         "RECEIVE",
         std::nullopt},
        {"SYN-ACK of a connection we made",
         "2026-12-18 04:00:05 DROP TCP 203.0.113.7 192.168.1.20 443 50000 52 AS 1 2 "
         "64240 - - - RECEIVE",
         std::nullopt},
        {"later segment", "2026-12-18 04:00:06 DROP TCP 203.0.113.7 192.168.1.20 51234 8081 40 A - 5 512 - - - RECEIVE",
         std::nullopt},
        {"broadcast", "2026-12-18 04:00:07 DROP UDP 192.168.1.5 192.168.1.255 137 137 78 - - - - - - - RECEIVE",
         std::nullopt},
        {"multicast", "2026-12-18 04:00:08 DROP UDP 192.168.1.5 224.0.0.251 5353 5353 78 - - - - - - - RECEIVE",
         std::nullopt},
        {"ICMP", "2026-12-18 04:00:09 DROP ICMP 203.0.113.7 192.168.1.20 - - 60 - - - - 8 0 - RECEIVE", std::nullopt},
        {"port zero", "2026-12-18 04:00:10 DROP UDP 203.0.113.7 192.168.1.20 1 0 60 - - - - - - - RECEIVE",
         std::nullopt},
        {"port past the range",
         "2026-12-18 04:00:11 DROP UDP 203.0.113.7 192.168.1.20 1 65536 60 - - - - - - - RECEIVE", std::nullopt},
        {"source not an address", "2026-12-18 04:00:12 DROP TCP evil;cmd 192.168.1.20 1 80 60 S 1 0 1 - - - RECEIVE",
         std::nullopt},
        {"cut short", "2026-12-18 04:00:13 DROP TCP 203.0.113.7 192.168.1.20", std::nullopt},
        {"comment", "#Software: Microsoft Windows Firewall", std::nullopt},
    };
    // The addresses of this host are compared by value. The FE80:0:0:0::1 destination below
    // matches fe80::1, and the reported source comes back lower-cased.
    const std::vector<std::string> ours{"192.168.1.20", "fe80::1"};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        platform::FirewallLogParser parser;
        // Each row gets a fresh parser so no earlier header state carries over. The added \r
        // copies what is left of a CR LF line once it is split at line feeds.
        const auto got = parser.line(std::string(row.line) + "\r", ours);
        ASSERT_EQ(got.has_value(), row.expected.has_value());
        if (got) {
            EXPECT_EQ(std::tuple(got->src_ip, got->port, got->udp), *row.expected);
        }
    }
    // Without this host's addresses every destination counts.
    platform::FirewallLogParser parser;
    // With an empty address list the destination is not checked. Row 0 is also passed without a
    // trailing \r here, so both line ends must parse.
    EXPECT_TRUE(parser.line(rows[0].line, {}).has_value());
}

TEST(FirewallLog, ColumnsFollowTheFieldsLine) {
    platform::FirewallLogParser parser;
    // Newer firewalls add a pid column at the end; one that moved columns is read as it says.
    std::string text = FIREWALL_LOG;
    std::size_t start = 0, got = 0;
    // The header lines are fed one at a time, split at \n with their \r kept, so the parser learns
    // the columns from the #Fields line.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        got += parser.line(text.substr(start, end - start), {}).has_value();
    EXPECT_EQ(got, 0u);
    // The parser keeps the column order from the latest #Fields line. Here src-ip and dst-ip, and
    // the two port columns, swap places, so the data line after it must be read by name.
    EXPECT_FALSE(parser.line("#Fields: date time action protocol dst-ip src-ip dst-port src-port tcpflags pid", {}));
    const auto packet = parser.line("2026-12-18 04:00:01 DROP TCP 192.168.1.20 203.0.113.7 8081 51234 S 4", {});
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->src_ip, "203.0.113.7");
    EXPECT_EQ(packet->port, 8081);
    // A header without the fields we need gives no packets, not wrong ones.
    EXPECT_FALSE(parser.line("#Fields: date time action protocol", {}));
    EXPECT_FALSE(parser.line("2026-12-18 04:00:01 DROP TCP 192.168.1.20 203.0.113.7 8081 51234 S 4", {}));
}

// Binary mode keeps the CR LF line ends as written, and append mode adds each call's text at the
// end, as a writer growing the log would.
void append(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << text;
}

TEST(FirewallLog, GrowingFileGivesEachCompleteLineOnce) {
    test::TempAppDir dir{"vantrel-growing-"};
    const auto file = dir.path() / "firewall_drops.log";
    append(file, FIREWALL_LOG);
    platform::GrowingFile log(file);
    // The reader starts at the file's end as it was at construction, so the header already written
    // counts as old.
    EXPECT_TRUE(log.new_lines().empty()) << "what the file held at start is old";
    append(file, "line one\r\nline tw");
    // Only text up to a line feed is returned. The \n is removed but the \r stays, and the partial
    // line tw is held back until its end arrives.
    EXPECT_EQ(log.new_lines(), std::vector<std::string>{"line one\r"});
    EXPECT_TRUE(log.new_lines().empty());
    append(file, "o\r\nline three\r\n");
    EXPECT_EQ(log.new_lines(), (std::vector<std::string>{"line two\r", "line three\r"}));
    // The firewall starts a new file once the old one is full: read from its start.
    std::filesystem::rename(file, dir.path() / "firewall_drops.log.old");
    append(file, "#Version: 1.5\r\nfresh\r\n");
    EXPECT_EQ(log.new_lines(), (std::vector<std::string>{"#Version: 1.5\r", "fresh\r"}));
}

// A file missing when the reader is built counts as empty, so its first content once written is
// new.
TEST(FirewallLog, AFileNotYetWrittenIsReadFromItsStart) {
    test::TempAppDir dir{"vantrel-growing-"};
    const auto file = dir.path() / "firewall_drops.log";
    platform::GrowingFile log(file);
    EXPECT_TRUE(log.new_lines().empty());
    append(file, "first\n");
    EXPECT_EQ(log.new_lines(), std::vector<std::string>{"first"});
}

TEST(FirewallLog, LoggingSettingsAreReadAndPutBackPerProfile) {
    const std::string listing = "\r\n"
                                "Domain Profile Settings: \r\n"
                                "----------------------------------------------------------------------\r\n"
                                "LogAllowedConnections                 Disable\r\n"
                                "LogDroppedConnections                 Disable\r\n"
                                "FileName                              %systemroot%\\system32\\LogFiles\\Firewall\\"
                                "pfirewall.log\r\n"
                                "MaxFileSize                           4096\r\n"
                                "\r\n"
                                "Private Profile Settings: \r\n"
                                "----------------------------------------------------------------------\r\n"
                                "LogAllowedConnections                 Disable\r\n"
                                "LogDroppedConnections                 Enable\r\n"
                                "FileName                              C:\\Firewall Logs\\private.log\r\n"
                                "MaxFileSize                           4096\r\n"
                                "\r\n"
                                "Public Profile Settings: \r\n"
                                "----------------------------------------------------------------------\r\n"
                                "LogAllowedConnections                 Disable\r\n"
                                "LogDroppedConnections                 Disable\r\n"
                                "FileName                              NotConfigured\r\n"
                                "MaxFileSize                           4096\r\n"
                                "Ok.\r\n";
    const auto profiles = platform::parse_firewall_logging(listing);
    // The three profile blocks give three entries. The trailing Ok. line adds none.
    ASSERT_EQ(profiles.size(), 3u);
    using Calls = std::vector<std::vector<std::string>>;
    // Each profile is restored with two netsh calls, filename first and then droppedconnections.
    // The listing's Enable and Disable become lower case, and a file name with blanks stays one
    // argument.
    EXPECT_EQ(platform::firewall_logging_restore_calls(profiles),
              (Calls{{"netsh", "advfirewall", "set", "domainprofile", "logging", "filename",
                      "%systemroot%\\system32\\LogFiles\\Firewall\\pfirewall.log"},
                     {"netsh", "advfirewall", "set", "domainprofile", "logging", "droppedconnections", "disable"},
                     {"netsh", "advfirewall", "set", "privateprofile", "logging", "filename",
                      "C:\\Firewall Logs\\private.log"},
                     {"netsh", "advfirewall", "set", "privateprofile", "logging", "droppedconnections", "enable"},
                     {"netsh", "advfirewall", "set", "publicprofile", "logging", "filename", "NotConfigured"},
                     {"netsh", "advfirewall", "set", "publicprofile", "logging", "droppedconnections", "disable"}}));
    // Enabling uses allprofiles, so one pair of calls covers every profile, in the same order as a
    // restore.
    EXPECT_EQ(
        platform::firewall_logging_enable_calls("C:\\Vantrel\\firewall_drops.log"),
        (Calls{{"netsh", "advfirewall", "set", "allprofiles", "logging", "filename", "C:\\Vantrel\\firewall_drops.log"},
               {"netsh", "advfirewall", "set", "allprofiles", "logging", "droppedconnections", "enable"}}));
    // Whatever else netsh says (not installed, another command's text): nothing to put back.
    EXPECT_TRUE(platform::parse_firewall_logging("The following command was not found: advfirewall show.\r\n").empty());
    // Error text from netsh and empty output both yield no profiles, so nothing would be put back.
    EXPECT_TRUE(platform::parse_firewall_logging("").empty());
}

} // namespace
} // namespace vantrel
