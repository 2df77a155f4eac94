// The attack simulator: the events it writes, read back from the day's log.
#include "console_fixture.h"
#include "message_box_answerer.h"

#include "alerts/classification.h"
#include "console/simulator.h"
#include "core/app_files.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace vantrel::test {
namespace {

using SimulatorTest = ConsoleTest;
using Json = nlohmann::ordered_json;

// The raw strings keep each \xNN as four literal characters, so the payload is 36 + 17 × 4 = 104
// characters of text, as the size check in the table test confirms.
const std::string CRITICAL_PAYLOAD = R"(\xFFSMBs\x00\x00\x00\x00\x18\x07\xc8)" + [] {
    std::string zeros;
    for (int i = 0; i < 17; ++i)
        zeros += R"(\x00)";
    return zeros;
}();

// Keys come back in document order, because ordered_json keeps insertion order; this checks the
// order the simulator wrote them in.
std::vector<std::string> keys_of(const Json& event)
{
    std::vector<std::string> keys;
    for (auto it = event.begin(); it != event.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// The last address part must be a number from 10 to 250 after the fixed prefix.
void expect_random_host(const std::string& address, const std::string& prefix, const char* name)
{
    // An ASSERT failing here returns only from this helper, so it ends this address's checks but
    // not the calling test.
    ASSERT_TRUE(address.starts_with(prefix)) << name << ": " << address;
    const std::string last = address.substr(prefix.size());
    ASSERT_FALSE(last.empty()) << name;
    ASSERT_TRUE(std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) << name;
    const int value = std::stoi(last);
    EXPECT_GE(value, 10) << name;
    EXPECT_LE(value, 250) << name;
    // Round-tripping through to_string rejects leading zeros such as 042, which stoi alone would
    // accept.
    EXPECT_EQ(std::to_string(value), last) << name;
}

// Each severity choice, picked by combo index, must append exactly one line with the six keys in
// order, the fixed timestamp, and that choice's port, labels and payload; no message box may open.
TEST_F(SimulatorTest, SingleChoicesWriteOneEventEach)
{
    struct Row {
        int choice;
        const char* name;
        const char* prefix; // the whole address when fixed
        bool random_host;
        int port;
        const char* severity;
        const char* threat_type;
        std::string payload;
    };
    const Row rows[] = {
        {0, "low", "127.0.0.1", false, 8080, "LOW (Internal Test)", "Web App Attack / Scan",
         "GET /api/v1/health-check?probe=simulated_test HTTP/1.1"},
        {1, "medium", "198.51.100.", true, 80, "MEDIUM", "Web App Attack / Scan",
         "GET /wp-admin/install.php?step=1 HTTP/1.1\r\nHost: target\r\nUser-Agent: Nikto/2.1.6"},
        {2, "high", "203.0.113.", true, 22, "HIGH", "SSH Brute-Force",
         "SSH-2.0-libssh_0.9.5 User: root Pass: Quietfox789#"},
        {3, "critical", "185.220.101.", true, 445, "CRITICAL", "SMB EternalBlue / Share Scan", CRITICAL_PAYLOAD},
    };
    ASSERT_EQ(CRITICAL_PAYLOAD.size(), 104u);
    auto window = make_window();
    for (const Row& row : rows) {
        // Counting lines before each run makes the check independent of what earlier rows wrote.
        const std::size_t before = read_log_lines().size();
        window->combo_severity->setCurrentIndex(row.choice);
        // The answerer lives for one run and would answer and record any box the action opened, so
        // an empty record shows that none opened.
        MessageBoxAnswerer answerer;
        window->action_run_simulated_attack();
        EXPECT_TRUE(answerer.boxes().empty()) << row.name;
        const auto lines = read_log_lines();
        ASSERT_EQ(lines.size(), before + 1) << row.name;
        const Json event = Json::parse(lines.back());
        EXPECT_EQ(keys_of(event),
                  (std::vector<std::string>{"timestamp", "src_ip", "target_port", "severity", "threat_type", "payload"}))
            << row.name;
        EXPECT_EQ(event["timestamp"], FIXED_TIMESTAMP) << row.name;
        if (row.random_host)
            expect_random_host(event["src_ip"].get<std::string>(), row.prefix, row.name);
        else
            EXPECT_EQ(event["src_ip"], row.prefix) << row.name;
        // The port must be stored as a JSON integer, not as a string.
        EXPECT_TRUE(event["target_port"].is_number_integer()) << row.name;
        EXPECT_EQ(event["target_port"], row.port) << row.name;
        EXPECT_EQ(event["severity"], row.severity) << row.name;
        EXPECT_EQ(event["threat_type"], row.threat_type) << row.name;
        EXPECT_EQ(event["payload"], row.payload) << row.name;
    }
    // How the two awkward payloads look in the line itself.
    const auto lines = read_log_lines();
    // lines.size() - 3 is the medium row's line, since the four rows each added one line; its CR
    // and LF appear in the JSON text as backslash escapes.
    EXPECT_NE(lines[lines.size() - 3].find(R"(HTTP/1.1\r\nHost: target\r\nUser-Agent)"), std::string::npos);
    // The payload's own backslashes are doubled in the JSON text.
    EXPECT_NE(lines.back().find(R"("payload": "\\xFFSMBs\\x00\\x00)"), std::string::npos);
}

// Index 4 is the multi-port scan. Each of the three runs must append six events that share one
// random source and the fixed timestamp, hit six different default ports, and number their
// payloads Seq 1000 to 1005 in line order.
TEST_F(SimulatorTest, MultiPortScanWritesSixLinesFromOneSourceAtOneTime)
{
    auto window = make_window();
    window->combo_severity->setCurrentIndex(4);
    for (int run = 0; run < 3; ++run) {
        const std::size_t before = read_log_lines().size();
        window->action_run_simulated_attack();
        const auto lines = read_log_lines();
        ASSERT_EQ(lines.size(), before + 6);

        std::set<int> ports;
        std::string source;
        for (std::size_t idx = 0; idx < 6; ++idx) {
            const Json event = Json::parse(lines[before + idx]);
            EXPECT_EQ(keys_of(event), (std::vector<std::string>{"timestamp", "src_ip", "target_port", "severity",
                                                                "threat_type", "payload"}));
            if (idx == 0) {
                source = event["src_ip"].get<std::string>();
                expect_random_host(source, "198.51.100.", "scan");
            }
            EXPECT_EQ(event["src_ip"], source);
            EXPECT_EQ(event["timestamp"], FIXED_TIMESTAMP);
            const int port = event["target_port"].get<int>();
            EXPECT_NE(std::find(DEFAULT_PORTS.begin(), DEFAULT_PORTS.end(), port), DEFAULT_PORTS.end()) << port;
            ports.insert(port);
            // Within a scan, ports 80, 443 and 8080 are MEDIUM, ports 22, 3389 and 445 are HIGH,
            // and any other default port is LOW.
            const char* severity = (port == 80 || port == 443 || port == 8080)   ? "MEDIUM"
                                   : (port == 22 || port == 3389 || port == 445) ? "HIGH"
                                                                                 : "LOW";
            EXPECT_EQ(event["severity"], severity) << port;
            EXPECT_EQ(event["threat_type"], get_threat_type(static_cast<long long>(port))) << port;
            EXPECT_EQ(event["payload"], "TCP SYN sweep probe on decoy port " + std::to_string(port) +
                                            " [Seq: " + std::to_string(1000 + idx) + "]");
        }
        EXPECT_EQ(ports.size(), 6u) << "six different ports";
    }
}

// With a seeded generator, 3000 medium events must produce every last octet from 10 to 250, and
// 300 scans must between them hit every default port.
TEST(SimulatedEvents, RandomPartsCoverTheirWholeRange)
{
    std::mt19937 rng(12345);
    std::set<int> last_parts;
    std::set<int> scan_ports;
    for (int i = 0; i < 3000; ++i) {
        const auto events = console::simulated_events("MEDIUM (Web / Recon)", FIXED_TIMESTAMP, rng);
        ASSERT_EQ(events.size(), 1u);
        const std::string address = events[0]["src_ip"].get<std::string>();
        last_parts.insert(std::stoi(address.substr(std::string("198.51.100.").size())));
    }
    EXPECT_EQ(*last_parts.begin(), 10);
    EXPECT_EQ(*last_parts.rbegin(), 250);
    // 241 = 250 - 10 + 1, so together with both ends this means no value in the range was missed.
    EXPECT_EQ(last_parts.size(), 241u);

    for (int i = 0; i < 300; ++i) {
        for (const auto& event : console::simulated_events("MULTI-PORT SCAN (6 Random Ports)", FIXED_TIMESTAMP, rng))
            scan_ports.insert(event["target_port"].get<int>());
    }
    EXPECT_EQ(scan_ports, std::set<int>(DEFAULT_PORTS.begin(), DEFAULT_PORTS.end())) << "every default port is drawn";
}

// Text naming both LOW and HIGH yields the LOW port, and text with no severity word, even empty
// text, yields 445, the critical port.
TEST(SimulatedEvents, ChoiceIsMatchedByTheFirstWordThatHolds)
{
    struct Row {
        const char* choice;
        int port;
    };
    const Row rows[] = {{"LOW (Internal Test)", 8080},
                        {"MEDIUM (Web / Recon)", 80},
                        {"HIGH (SSH / Telnet Brute-Force)", 22},
                        {"CRITICAL (SMB / Zero-Day Exploit)", 445},
                        {"", 445},
                        {"LOW and HIGH", 8080}};
    std::mt19937 rng(1);
    for (const Row& row : rows) {
        const auto events = console::simulated_events(row.choice, FIXED_TIMESTAMP, rng);
        ASSERT_EQ(events.size(), 1u) << row.choice;
        EXPECT_EQ(events[0]["target_port"], row.port) << row.choice;
    }
}

} // namespace
} // namespace vantrel::test
