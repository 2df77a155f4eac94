#include "alerts/webhook.h"

#include <gtest/gtest.h>

using vantrel::AlertRecord;
using vantrel::webhook_body;

namespace {

AlertRecord test_hit() {
    AlertRecord a;
    a.timestamp = "04-07-2025 @ 12:00:00 PM EST";
    a.severity = "LOW (Internal Test)";
    a.threat_type = "Web App Attack / Scan";
    a.src_ip = "127.0.0.1";
    a.target_port = "8080";
    a.location_text = "City: Local Loopback\nISP: Localhost / Private LAN";
    a.fw_status = "[NOT BLOCKED]";
    a.recommendation = "No action required. Internal test connection.";
    a.payload = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    return a;
}

AlertRecord manual_blacklist() {
    AlertRecord a;
    a.timestamp = "01-02-2025 @ 09:05:00 PM EST";
    a.severity = "CRITICAL";
    a.threat_type = "SOC Manual Firewall Blacklist";
    a.src_ip = "198.51.100.9";
    a.target_port = "0";
    a.location_text = "City: Berlin, Germany\nISP: Example \"Net\" GmbH";
    a.fw_status = "[AUTO-BLOCKED]";
    a.recommendation = "IP manually blacklisted in Windows Firewall by SOC Operator.";
    a.payload = "Manual Blacklist by Operator";
    return a;
}

// The body of an outside SSH alert with the given payload, which differs only in the snippet.
std::string ssh_body_with_snippet(const std::string& snippet_json) {
    return R"({"username": "Honeypot Vantrel", "content": "**HONEYPOT VANTREL ALERT: SSH Brute-Force**", )"
           R"("embeds": [{"title": "\ud83d\udea8 Threat Auto-Blocked: 203.0.113.7", "color": 15158332, "fields": [)"
           R"({"name": "Source IP", "value": "203.0.113.7", "inline": true}, )"
           R"({"name": "Decoy Port", "value": "22", "inline": true}, )"
           R"({"name": "Severity", "value": "HIGH", "inline": true}, )"
           R"({"name": "Firewall Status", "value": "[AUTO-BLOCKED]", "inline": true}, )"
           R"({"name": "Location & ISP", "value": "City: Unknown, Unknown | ISP: Unknown", "inline": false}, )"
           R"({"name": "Timestamp", "value": "04-07-2025 @ 12:00:02 PM EST", "inline": true}, )"
           R"({"name": "Payload Snippet", "value": ")" +
           snippet_json + R"(", "inline": false}], "footer": {"text": "Honeypot Vantrel Telemetry Engine"}}]})";
}

AlertRecord ssh_alert(std::string payload) {
    AlertRecord a;
    a.timestamp = "04-07-2025 @ 12:00:02 PM EST";
    a.severity = "HIGH";
    a.threat_type = "SSH Brute-Force";
    a.src_ip = "203.0.113.7";
    a.target_port = "22";
    a.location_text = "City: Unknown, Unknown\nISP: Unknown";
    a.fw_status = "[AUTO-BLOCKED]";
    a.recommendation = "IP auto-blocked in Windows Firewall. Decoy port 22.";
    a.payload = std::move(payload);
    return a;
}

} // namespace

TEST(WebhookBody, TestHitByteForByte) {
    EXPECT_EQ(
        webhook_body(test_hit()),
        R"({"username": "Honeypot Vantrel", "content": "**HONEYPOT VANTREL ALERT: Web App Attack / Scan**", )"
        R"("embeds": [{"title": "\ud83e\uddea [INTERNAL TEST HIT]", "color": 3066993, "fields": [)"
        R"({"name": "Source IP", "value": "127.0.0.1", "inline": true}, )"
        R"({"name": "Decoy Port", "value": "8080", "inline": true}, )"
        R"j({"name": "Severity", "value": "LOW (Internal Test)", "inline": true}, )j"
        R"({"name": "Firewall Status", "value": "[NOT BLOCKED]", "inline": true}, )"
        R"({"name": "Location & ISP", "value": "City: Local Loopback | ISP: Localhost / Private LAN", "inline": false}, )"
        R"({"name": "Timestamp", "value": "04-07-2025 @ 12:00:00 PM EST", "inline": true}, )"
        R"({"name": "Payload Snippet", "value": "```GET / HTTP/1.1\r\nHost: x\r\n\r\n```", "inline": false}], )"
        R"("footer": {"text": "Honeypot Vantrel Telemetry Engine"}}]})");
}

TEST(WebhookBody, ManualBlacklistByteForByte) {
    EXPECT_EQ(
        webhook_body(manual_blacklist()),
        R"({"username": "Honeypot Vantrel", "content": "**HONEYPOT VANTREL ALERT: SOC Manual Firewall Blacklist**", )"
        R"("embeds": [{"title": "\ud83d\udea8 Threat Auto-Blocked: 198.51.100.9", "color": 10038562, "fields": [)"
        R"({"name": "Source IP", "value": "198.51.100.9", "inline": true}, )"
        R"({"name": "Decoy Port", "value": "0", "inline": true}, )"
        R"({"name": "Severity", "value": "CRITICAL", "inline": true}, )"
        R"({"name": "Firewall Status", "value": "[AUTO-BLOCKED]", "inline": true}, )"
        R"({"name": "Location & ISP", "value": "City: Berlin, Germany | ISP: Example \"Net\" GmbH", "inline": false}, )"
        R"({"name": "Timestamp", "value": "01-02-2025 @ 09:05:00 PM EST", "inline": true}, )"
        R"({"name": "Payload Snippet", "value": "```Manual Blacklist by Operator```", "inline": false}], )"
        R"("footer": {"text": "Honeypot Vantrel Telemetry Engine"}}]})");
}

TEST(WebhookBody, PayloadSnippetCutAtThreeHundredCodePoints) {
    struct Row {
        const char* name;
        std::string payload;
        std::string snippet_json;
    };
    const std::string a300(300, 'a');
    const Row rows[] = {
        {"301 ascii characters", a300 + "b", "```" + a300 + "```"},
        {"300 ascii characters", a300, "```" + a300 + "```"},
        {"empty", "", "``````"},
        // 299 ASCII letters, then e-acute, u-umlaut: the cut falls after the e-acute.
        {"non-ascii letters", std::string(299, 'x') + "\xC3\xA9\xC3\xBC", "```" + std::string(299, 'x') + "\\u00e9```"},
        // 300 two-byte letters are 600 bytes: all kept; a 301st is cut.
        {"two-byte letters counted as one",
         [] {
             std::string s;
             for (int i = 0; i < 301; ++i)
                 s += "\xC3\xA9";
             return s;
         }(),
         [] {
             std::string s = "```";
             for (int i = 0; i < 300; ++i)
                 s += "\\u00e9";
             return s + "```";
         }()},
        {"astral character as a surrogate pair", "\xF0\x9F\x98\x80 \t\"\\", "```\\ud83d\\ude00 \\t\\\"\\\\```"},
        {"control characters", std::string("\x01\x7f\b\f", 4), "```\\u0001\\u007f\\b\\f```"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(webhook_body(ssh_alert(row.payload)), ssh_body_with_snippet(row.snippet_json)) << row.name;
}

TEST(WebhookBody, ColourBySeverityTitleByFirewallStatus) {
    struct Row {
        const char* severity;
        int colour;
    };
    const Row rows[] = {
        {"CRITICAL", 10038562},
        {"HIGH", 15158332},
        {"MEDIUM", 16559872},
        {"LOW", 3066993},
        {"", 3066993},
        {"LOW (Internal Test)", 3066993},
        {"HIGH CRITICAL", 10038562},
        {"critical", 3066993},
    };
    for (const auto& row : rows)
        EXPECT_EQ(vantrel::webhook_color(row.severity), row.colour) << row.severity;

    // An outside source that carried the internal-test severity: blocked title, green.
    AlertRecord a = ssh_alert("x");
    a.severity = "LOW (Internal Test)";
    const std::string body = webhook_body(a);
    EXPECT_NE(body.find(R"("title": "\ud83d\udea8 Threat Auto-Blocked: 203.0.113.7", "color": 3066993)"),
              std::string::npos);
}

TEST(WebhookAddress, TrimmedAndCaseSensitiveScheme) {
    struct Row {
        const char* name;
        const char* settings;
        std::optional<std::string> address;
    };
    const Row rows[] = {
        {"missing", R"({})", std::nullopt},
        {"empty", R"({"webhook_url": ""})", std::nullopt},
        {"blanks", R"({"webhook_url": "  \t "})", std::nullopt},
        {"capital scheme", R"({"webhook_url": "HTTPS://hooks.example/x"})", std::nullopt},
        {"not a text", R"({"webhook_url": 5})", std::nullopt},
        {"no scheme", R"({"webhook_url": "hooks.example/x"})", std::nullopt},
        {"trimmed", R"({"webhook_url": "  https://hooks.example/x \r\n"})", "https://hooks.example/x"},
        {"loose prefix passes", R"({"webhook_url": "httpx://hooks.example"})", "httpx://hooks.example"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(vantrel::webhook_address(vantrel::Settings::parse(row.settings)), row.address) << row.name;
}
