/*
 * Pins down how alert records become webhook message text. The checks cover exact Discord JSON
 * bodies, payload snippets cut and fenced, colour and title choice, the webhook address setting,
 * multi-alert digests, flood summaries, and picking a Discord, Slack or Teams format. The helpers
 * in the two anonymous namespaces build fixed AlertRecord inputs and expected bodies. They also
 * parse produced bodies back with nlohmann::ordered_json so limits can be measured in code points
 * rather than bytes. Tests are independent; only the format-setting test relies on stderr capture
 * being started before the calls whose warnings it inspects.
 */
#include "alerts/webhook.h"

#include "core/text_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <span>

using vantrel::AlertRecord;
using vantrel::webhook_body;

namespace {

// Loopback source that is not blocked; its expected body uses the internal-test title and the same
// colour as LOW severity.
AlertRecord test_hit() {
    AlertRecord a;
    a.timestamp = "04-07-2025 @ 12:00:00 PM EST";
    a.severity = "LOW (Internal Test)";
    a.threat_type = "Web App Attack / Scan";
    a.src_ip = "127.0.0.1";
    a.target_port = "8080";
    // The newline here is expected back as " | " in the Location & ISP field.
    a.location_text = "City: Local Loopback\nISP: Localhost / Private LAN";
    a.fw_status = "[NOT BLOCKED]";
    a.recommendation = "No action required. Internal test connection.";
    a.payload = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    return a;
}

// The quotes inside the ISP name must come back JSON-escaped, and the port "0" is passed through
// as text.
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
    // snippet_json is spliced in as already-escaped JSON and must include its own fences, so
    // callers pass "```...```" exactly as it should appear between the quotes. The recommendation
    // never appears here; it is not among the body's fields.
    return R"({"username": "Honeypot Vantrel", "content": "**HONEYPOT VANTREL ALERT: SSH Brute-Force**", )"
           R"("embeds": [{"title": "\ud83d\udea8 Threat Auto-Blocked: 203.0.113.7", "color": 15158332, "fields": [)"
           R"({"name": "Source IP", "value": "203.0.113.7", "inline": true}, )"
           R"({"name": "Decoy Port", "value": "22", "inline": true}, )"
           R"({"name": "Severity", "value": "HIGH", "inline": true}, )"
           R"({"name": "Firewall Status", "value": "[AUTO-BLOCKED]", "inline": true}, )"
           R"({"name": "Location & ISP", "value": "City: Unknown, Unknown | ISP: Unknown", "inline": false}, )"
           R"({"name": "Timestamp", "value": "04-07-2025 @ 12:00:02 PM EST", "inline": true}, )"
           R"({"name": "Payload Snippet", "value": ")" +
           snippet_json + R"(", "inline": false}], "footer": {"text": "Honeypot Vantrel Telemetry Engine"}}], )"
           R"("allowed_mentions": {"parse": []}})";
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

// The expected body shows field order, the spacing after each colon and comma, and
// "allowed_mentions" as the last key; any change to the serializer's layout fails this comparison.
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
        R"("footer": {"text": "Honeypot Vantrel Telemetry Engine"}}], "allowed_mentions": {"parse": []}})");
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
        R"("footer": {"text": "Honeypot Vantrel Telemetry Engine"}}], "allowed_mentions": {"parse": []}})");
}

// The snippet is cut to 300 code points with no ellipsis added, unlike cut_with_ellipsis. The
// expected values are the JSON-escaped text, so they also pin the escaping.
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
    // Expected colours show matching is case-sensitive and not whole-string: "HIGH CRITICAL" takes
    // the critical colour, while lowercase "critical", empty text and anything unmatched fall back
    // to the LOW colour.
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
    // Severity alone does not pick the title: this outside SSH alert keeps the blocked title with
    // its address but gets the LOW colour.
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

namespace {

using vantrel::WebhookFormat;
using ojson = nlohmann::ordered_json;

// Counts Unicode code points, the unit the limits below are stated in, rather than bytes.
std::size_t cps(const std::string& utf8) {
    return vantrel::utf8_to_u32(utf8).size();
}

ojson parsed(const std::string& body) {
    for (const char c : body)
        EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F) << body;
    // With exceptions off, bad JSON yields a discarded value instead of throwing, so the failure
    // is reported with the body text attached.
    auto v = ojson::parse(body, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << body;
    return v;
}

// Every documented Discord message limit, checked on a parsed body.
void expect_within_discord_limits(const ojson& body, const std::string& row) {
    // ASSERT only returns from this helper; the calling test keeps running after a failure here.
    ASSERT_TRUE(body.is_object()) << row;
    EXPECT_LE(cps(body["content"].get<std::string>()), 2000u) << row;
    EXPECT_EQ(body["allowed_mentions"], ojson::parse(R"({"parse": []})")) << row;
    ASSERT_TRUE(body["embeds"].is_array()) << row;
    EXPECT_LE(body["embeds"].size(), 10u) << row;
    // Sums the code points of titles, field names, field values and footers across all embeds for
    // the 6,000 total.
    std::size_t total = 0;
    for (const auto& embed : body["embeds"]) {
        const auto title = embed["title"].get<std::string>();
        EXPECT_LE(cps(title), 256u) << row;
        total += cps(title);
        EXPECT_LE(embed["fields"].size(), 25u) << row;
        for (const auto& field : embed["fields"]) {
            EXPECT_LE(cps(field["name"].get<std::string>()), 256u) << row;
            EXPECT_LE(cps(field["value"].get<std::string>()), 1024u) << row;
            total += cps(field["name"].get<std::string>()) + cps(field["value"].get<std::string>());
        }
        EXPECT_LE(cps(embed["footer"]["text"].get<std::string>()), 2048u) << row;
        total += cps(embed["footer"]["text"].get<std::string>());
    }
    EXPECT_LE(total, 6000u) << row;
}

// Finds a field by its name within one embed. On a miss it records a failure and returns an empty
// string, so the caller's comparisons still run.
std::string field_value(const ojson& body, std::size_t embed, const char* name) {
    for (const auto& field : body["embeds"][embed]["fields"]) {
        if (field["name"] == name)
            return field["value"].get<std::string>();
    }
    ADD_FAILURE() << "no field " << name;
    return {};
}

std::string without_zero_width_spaces(std::string text) {
    // Each find restarts from the front, which is harmless because every erase removes one whole
    // three-byte match.
    for (std::size_t pos; (pos = text.find("\xE2\x80\x8B")) != std::string::npos;)
        text.erase(pos, 3);
    return text;
}

} // namespace

TEST(WebhookBody, HostileTextStaysInItsPlace) {
    struct Row {
        const char* name;
        std::string payload;
    };
    const Row rows[] = {
        {"fence closed early", "GET /```\n[link](http://x) @everyone ```"},
        {"backticks only", std::string(7, '`')},
        {"single backticks at both ends", "`id`"},
        {"everyone and here", "@everyone @here"},
        {"role and user mentions", "<@&123> <@456> <#789>"},
        {"masked link", "[link](http://x)"},
        {"5,000 characters", std::string(5000, 'A')},
        {"invalid UTF-8", std::string("\xC3\x28\xFF\xFE`\xE2\x82", 8)},
        {"astral and combining", "\xF0\x9F\x98\x80`\xCC\x81``"},
    };
    for (const auto& row : rows) {
        const ojson body = parsed(webhook_body(ssh_alert(row.payload)));
        expect_within_discord_limits(body, row.name);
        const std::string snippet = field_value(body, 0, "Payload Snippet");
        ASSERT_TRUE(snippet.starts_with("```") && snippet.ends_with("```")) << row.name;
        // Strips the three-backtick fence from each end.
        const std::string inner = snippet.substr(3, snippet.size() - 6);
        // No run of backticks inside, and none that touches a fence.
        EXPECT_EQ(inner.find("``"), std::string::npos) << row.name;
        EXPECT_FALSE(inner.starts_with("`") || inner.ends_with("`")) << row.name;
        // The zero-width spaces are the only change to the first 300 characters.
        EXPECT_EQ(without_zero_width_spaces(inner), vantrel::utf8_prefix(vantrel::utf8_replace_invalid(row.payload), 300))
            << row.name;
    }
    // The exact form of the break: a space after each backtick that follows one, and one
    // between a fence and a backtick beside it.
    EXPECT_EQ(field_value(parsed(webhook_body(ssh_alert("a```b"))), 0, "Payload Snippet"),
              "```a`\xE2\x80\x8B`\xE2\x80\x8B`b```");
    // A backtick touching the opening or closing fence gets a zero-width space between it and the
    // fence.
    EXPECT_EQ(field_value(parsed(webhook_body(ssh_alert("`x`"))), 0, "Payload Snippet"),
              "```\xE2\x80\x8B`x`\xE2\x80\x8B```");
}

TEST(WebhookBody, MentionsInTheContentNeverPing) {
    AlertRecord a = ssh_alert("x");
    // The mention text is expected to appear unaltered in the content. The empty "parse" list in
    // allowed_mentions is what the body relies on to stop it pinging.
    a.threat_type = "@everyone";
    const std::string body = webhook_body(a);
    EXPECT_NE(body.find(R"("content": "**HONEYPOT VANTREL ALERT: @everyone**")"), std::string::npos);
    EXPECT_TRUE(body.ends_with(R"(}], "allowed_mentions": {"parse": []}})"));
}

TEST(WebhookBody, OversizeTextsAreCutWithinDiscordLimits) {
    // 60,000 letters after "City: ", far past the 1,024 code-point field limit.
    const std::string huge_location = "City: " + std::string(60'000, 'L') + ", X\nISP: Y";
    struct Row {
        const char* name;
        std::function<void(AlertRecord&)> change;
    };
    const Row rows[] = {
        {"60,000-character geolocation answer", [&](AlertRecord& a) { a.location_text = huge_location; }},
        {"long address in the title", [](AlertRecord& a) { a.src_ip = std::string(400, '9'); }},
        {"long threat type in the content", [](AlertRecord& a) { a.threat_type = std::string(3000, 'T'); }},
        {"every value at 5,000 non-ASCII letters",
         [](AlertRecord& a) {
             std::string e;
             for (int i = 0; i < 5000; ++i)
                 e += "\xC3\xA9";
             // Every one of these fields gets 5,000 two-byte letters (10,000 bytes), so the limits
             // must hold in code points across the whole embed.
             a.src_ip = a.target_port = a.severity = a.fw_status = a.location_text = a.timestamp = e;
         }},
    };
    for (const auto& row : rows) {
        AlertRecord a = ssh_alert("payload");
        row.change(a);
        const ojson body = parsed(webhook_body(a));
        expect_within_discord_limits(body, row.name);
        // Cutting the other fields must leave the payload snippet untouched.
        EXPECT_EQ(field_value(body, 0, "Payload Snippet"), "```payload```") << row.name;
    }
    const ojson body = parsed(webhook_body([&] {
        AlertRecord a = ssh_alert("p");
        a.location_text = huge_location;
        return a;
    }()));
    const std::string location = field_value(body, 0, "Location & ISP");
    EXPECT_EQ(cps(location), 1024u);
    // 6 code points of "City: " + 1,017 letters + one ellipsis = 1,024. The newline and the ISP
    // text fall beyond the cut.
    EXPECT_EQ(location, "City: " + std::string(1017, 'L') + "\xE2\x80\xA6");
}

// Empty field values are replaced by a single zero-width space, while an empty payload still
// yields the two bare fences.
TEST(WebhookBody, EmptyValueBecomesAZeroWidthSpaceThatDiscordTakes) {
    AlertRecord a = ssh_alert("");
    a.severity = "";
    a.target_port = "";
    const ojson body = parsed(webhook_body(a));
    EXPECT_EQ(field_value(body, 0, "Severity"), "\xE2\x80\x8B");
    EXPECT_EQ(field_value(body, 0, "Decoy Port"), "\xE2\x80\x8B");
    EXPECT_EQ(field_value(body, 0, "Payload Snippet"), "``````");
    // An empty severity gets the same colour as LOW.
    EXPECT_EQ(body["embeds"][0]["color"], 3066993);
}

TEST(WebhookText, CutOnACodePointWithAnEllipsis) {
    struct Row {
        std::string text;
        std::size_t max;
        std::string want;
    };
    // max counts the ellipsis too: "abcde" with 4 keeps 3 letters plus the ellipsis. Two astral
    // characters with max 2 already fit and are returned whole.
    const Row rows[] = {
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abc\xE2\x80\xA6"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xE2\x80\xA6"},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
        {"", 0, ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(vantrel::cut_with_ellipsis(row.text, row.max), row.want) << row.text;
}

TEST(WebhookDigest, OneEmbedPerAlertInOrderWithinTheMessageLimits) {
    std::vector<AlertRecord> alerts;
    // Indices 1, 4, 7 and 10 become test hits, mixing two threat types.
    for (int i = 0; i < 12; ++i) {
        AlertRecord a = ssh_alert("n=" + std::to_string(i));
        if (i % 3 == 1)
            a = test_hit();
        alerts.push_back(a);
    }
    // Twelve alerts give a batch of 10, the embed limit; three alerts all fit.
    EXPECT_EQ(vantrel::webhook_batch_size(WebhookFormat::discord, alerts), 10u);
    EXPECT_EQ(vantrel::webhook_batch_size(WebhookFormat::discord, std::span(alerts).first(3)), 3u);

    const auto ten = std::span<const AlertRecord>(alerts).first(10);
    const ojson body = parsed(vantrel::webhook_body(WebhookFormat::discord, ten));
    expect_within_discord_limits(body, "digest");
    // The digest content gives the count and each distinct threat type once, in first-seen order.
    EXPECT_EQ(body["content"], "**HONEYPOT VANTREL ALERTS (10): SSH Brute-Force, Web App Attack / Scan**");
    ASSERT_EQ(body["embeds"].size(), 10u);
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(body["embeds"][i], parsed(webhook_body(alerts[i]))["embeds"][0]) << i;

    // A single alert is the single body, unchanged.
    EXPECT_EQ(vantrel::webhook_body(WebhookFormat::discord, std::span(alerts).first(1)), webhook_body(alerts[0]));

    // Alerts near the 6,000-character total do not share a message.
    std::vector<AlertRecord> big(3, ssh_alert("x"));
    for (auto& a : big)
        a.location_text = std::string(50'000, 'L');
    for (auto& a : big)
        a.src_ip = a.timestamp = a.severity = std::string(2000, 'S');
    // With every value far past its field limit, the expected batch size of 1 means a second such
    // alert would not fit in the 6,000 total.
    EXPECT_EQ(vantrel::webhook_batch_size(WebhookFormat::discord, big), 1u);
}

TEST(WebhookSummary, TextCountsAlertsAddressesAndTopPorts) {
    struct Row {
        vantrel::FloodSummary summary;
        const char* want;
    };
    // The rows show singular "alert", "address" and "port" when the count is 1. A set flag gives
    // "more than N addresses", and an empty port list leaves out the ports clause.
    const Row rows[] = {
        {{700, 300, false, {{"22", 300}, {"23", 200}, {"445", 100}}},
         "700 more alerts from 300 addresses, top ports 22 (300), 23 (200), 445 (100)"},
        {{1, 1, false, {{"80", 1}}}, "1 more alert from 1 address, top port 80 (1)"},
        {{50'000, 10'000, true, {}}, "50000 more alerts from more than 10000 addresses"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(vantrel::flood_summary_text(row.summary), row.want);
    // The flood body puts the summary text, in bold, into "content" and still sends an empty
    // mention "parse" list.
    const ojson body = parsed(vantrel::webhook_summary_body(WebhookFormat::discord, rows[0].summary));
    EXPECT_EQ(body["content"],
              "**HONEYPOT VANTREL FLOOD: 700 more alerts from 300 addresses, top ports 22 (300), 23 (200), 445 (100)**");
    EXPECT_EQ(body["allowed_mentions"], ojson::parse(R"({"parse": []})"));
}

TEST(WebhookFormatChoice, ByHostOrBySetting) {
    struct Row {
        const char* url;
        WebhookFormat by_host;
    };
    // Host matching ignores case, a trailing dot, a port and user info. A look-alike suffix, the
    // name in the path, or the bare logic.azure.com host without a subdomain all fall back to
    // Discord, as does an IPv6 literal.
    const Row rows[] = {
        {"https://hooks.slack.com/services/T0/B0/x", WebhookFormat::slack},
        {"https://HOOKS.SLACK.COM./services/T0/B0/x", WebhookFormat::slack},
        {"https://hooks.slack.com:8443/services/x", WebhookFormat::slack},
        {"https://user@hooks.slack.com/services/x", WebhookFormat::slack},
        {"https://hooks.slack.com.evil.example/services/x", WebhookFormat::discord},
        {"https://evil.example/hooks.slack.com", WebhookFormat::discord},
        {"https://prod-12.westeurope.logic.azure.com:443/workflows/abc/triggers/manual/paths/invoke?sig=x",
         WebhookFormat::teams},
        {"https://contoso.webhook.office.com/webhookb2/abc", WebhookFormat::teams},
        {"https://logic.azure.com/x", WebhookFormat::discord},
        {"https://discord.com/api/webhooks/1/abc", WebhookFormat::discord},
        {"http://[::1]:8080/hook", WebhookFormat::discord},
    };
    for (const auto& row : rows)
        EXPECT_EQ(vantrel::webhook_format_by_host(row.url), row.by_host) << row.url;
    // The host is lower-cased, and user info, port, path, query and fragment are dropped.
    EXPECT_EQ(vantrel::webhook_host("https://u:p@Hooks.Slack.com:99/x?y#z"), "hooks.slack.com");

    struct SettingRow {
        const char* settings;
        WebhookFormat want;
    };
    // Missing, "auto" and invalid values all fall back to choosing by host, so the Slack URL below
    // gives Slack for each of them.
    const SettingRow setting_rows[] = {
        {R"({})", WebhookFormat::slack},
        {R"({"webhook_format": "auto"})", WebhookFormat::slack},
        {R"({"webhook_format": "discord"})", WebhookFormat::discord},
        {R"({"webhook_format": "teams"})", WebhookFormat::teams},
        {R"({"webhook_format": "Slack"})", WebhookFormat::slack}, // bad value: auto, by host
        {R"({"webhook_format": 3})", WebhookFormat::slack},
    };
    // Capture has to start before the first read of a setting, or the warnings asserted below
    // would be lost.
    testing::internal::CaptureStderr();
    for (const auto& row : setting_rows)
        EXPECT_EQ(vantrel::webhook_format_for(vantrel::Settings::parse(row.settings), "https://hooks.slack.com/x"),
                  row.want)
            << row.settings;
    // A bad value is named once, however often it is read.
    EXPECT_EQ(vantrel::webhook_format_for(vantrel::Settings::parse(R"({"webhook_format": 3})"), "https://x/"),
              WebhookFormat::discord);
    const std::string err = testing::internal::GetCapturedStderr();
    // One line per distinct bad value, in the order they were first read; the number 3 is printed
    // without quotes.
    EXPECT_EQ(err,
              "settings: webhook_format \"Slack\" is not \"discord\", \"slack\", \"teams\" or \"auto\"; using \"auto\"\n"
              "settings: webhook_format 3 is not \"discord\", \"slack\", \"teams\" or \"auto\"; using \"auto\"\n");
}
