// Slack and Teams message bodies, checked against the constraints their services document:
// Slack's Block Kit (incoming webhooks) and the Adaptive Card schema 1.4 in a Teams message.
#include "alerts/webhook.h"

#include "core/text_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

using vantrel::AlertRecord;
using vantrel::WebhookFormat;
using json = nlohmann::json;

namespace {

// Length in code points, not bytes, which is the unit every length limit below is checked in: a
// two-byte UTF-8 character counts once.
std::size_t cps(const std::string& s) {
    return vantrel::utf8_to_u32(s).size();
}

// Fixture alert with fixed texts that the tests compare against; the location holds a newline, an
// ampersand and angle brackets, and the default payload ends in CR LF, so every format has
// something to escape.
AlertRecord alert(std::string severity, std::string fw_status, std::string payload = "SSH-2.0-Go\r\n") {
    AlertRecord a;
    a.timestamp = "04-07-2025 @ 12:00:02 PM EST";
    a.severity = std::move(severity);
    a.threat_type = "SSH Brute-Force";
    a.src_ip = "203.0.113.7";
    a.target_port = "22";
    a.location_text = "City: Berlin, Germany\nISP: Example & Sons <Net>";
    a.fw_status = std::move(fw_status);
    a.recommendation = "IP auto-blocked in Windows Firewall. Decoy port 22.";
    a.payload = std::move(payload);
    return a;
}

// Every byte must be printable ASCII (0x20 to 0x7E), so a body may carry no raw control or UTF-8
// bytes and must send them as JSON escapes. Parsing runs without exceptions: invalid JSON comes
// back as a discarded value and is reported along with the whole body.
json parse_ascii(const std::string& body) {
    for (const char c : body)
        EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
    json v = json::parse(body, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << body;
    return v;
}

// Whitelists an object's member names; a failed ASSERT here returns only from this helper, so the
// caller goes on checking.
void expect_keys_within(const json& object, const std::set<std::string>& allowed, const std::string& where) {
    ASSERT_TRUE(object.is_object()) << where;
    for (const auto& [key, value] : object.items())
        EXPECT_TRUE(allowed.contains(key)) << where << " has unknown member " << key;
}

// ---- Slack ----

// A mrkdwn text that cannot mention or link: "<" and ">" only as entities, "&" only as one.
void expect_inert_mrkdwn(const std::string& text, const std::string& where) {
    EXPECT_EQ(text.find('<'), std::string::npos) << where << ": " << text;
    EXPECT_EQ(text.find('>'), std::string::npos) << where << ": " << text;
    // Each '&' must begin one of the three entities, so "&amp;" passes but a bare "& Sons" fails;
    // together with the two checks above, this leaves no "<...>" for Slack to read as a mention or
    // a link.
    for (std::size_t pos = text.find('&'); pos != std::string::npos; pos = text.find('&', pos + 1)) {
        const std::string rest = text.substr(pos);
        EXPECT_TRUE(rest.starts_with("&amp;") || rest.starts_with("&lt;") || rest.starts_with("&gt;")) << where;
    }
}

// Checks one Slack text object: 1 to `max` code points. For mrkdwn it also needs the verbatim
// flag, no emoji member and inert text.
void expect_slack_text(const json& t, std::size_t max, const std::string& where) {
    expect_keys_within(t, {"type", "text", "emoji", "verbatim"}, where);
    ASSERT_TRUE(t["type"] == "mrkdwn" || t["type"] == "plain_text") << where;
    ASSERT_TRUE(t["text"].is_string()) << where;
    const std::string text = t["text"];
    EXPECT_GE(cps(text), 1u) << where;
    EXPECT_LE(cps(text), max) << where;
    if (t["type"] == "mrkdwn") {
        EXPECT_EQ(t.value("verbatim", false), true) << where << ": names would be turned into mentions";
        EXPECT_FALSE(t.contains("emoji")) << where;
        expect_inert_mrkdwn(text, where);
    }
}

// Accepts only section, header and context blocks, 1 to 50 per list, and any other type fails.
// Limits: section text 3000, up to 10 fields of 2000 each, header 150 as plain_text, up to 10
// context elements of 3000.
void expect_slack_blocks(const json& blocks, const std::string& where) {
    ASSERT_TRUE(blocks.is_array()) << where;
    EXPECT_GE(blocks.size(), 1u) << where;
    EXPECT_LE(blocks.size(), 50u) << where;
    for (const auto& block : blocks) {
        const std::string type = block.value("type", "");
        if (type == "section") {
            expect_keys_within(block, {"type", "text", "fields", "block_id"}, where + " section");
            EXPECT_TRUE(block.contains("text") || block.contains("fields")) << where;
            if (block.contains("text"))
                expect_slack_text(block["text"], 3000, where + " section text");
            if (block.contains("fields")) {
                EXPECT_LE(block["fields"].size(), 10u) << where;
                for (const auto& f : block["fields"])
                    expect_slack_text(f, 2000, where + " field");
            }
        } else if (type == "header") {
            expect_keys_within(block, {"type", "text", "block_id"}, where + " header");
            EXPECT_EQ(block["text"]["type"], "plain_text") << where;
            expect_slack_text(block["text"], 150, where + " header");
        } else if (type == "context") {
            expect_keys_within(block, {"type", "elements", "block_id"}, where + " context");
            EXPECT_LE(block["elements"].size(), 10u) << where;
            for (const auto& e : block["elements"])
                expect_slack_text(e, 3000, where + " context");
        } else {
            ADD_FAILURE() << where << ": block type " << type;
        }
    }
}

// A missing attachments member counts as an empty array, so a message checked for zero attachments
// may leave the key out. The top-level fallback text must be inert as well.
void expect_slack_message(const json& body, std::size_t attachments) {
    expect_keys_within(body, {"text", "blocks", "attachments"}, "message");
    ASSERT_TRUE(body["text"].is_string());
    EXPECT_FALSE(body["text"].get<std::string>().empty());
    expect_inert_mrkdwn(body["text"], "text");
    expect_slack_blocks(body["blocks"], "top blocks");
    ASSERT_EQ(body.value("attachments", json::array()).size(), attachments);
    for (const auto& a : body.value("attachments", json::array())) {
        expect_keys_within(a, {"color", "blocks"}, "attachment");
        const std::string color = a["color"];
        EXPECT_EQ(color.size(), 7u);
        EXPECT_EQ(color[0], '#');
        // Colour is '#' plus six lowercase hex digits; "#E74C3C" would fail.
        EXPECT_EQ(color.find_first_not_of("0123456789abcdef", 1), std::string::npos) << color;
        expect_slack_blocks(a["blocks"], "attachment blocks");
    }
}

// ---- Adaptive Card (Teams) ----

const std::set<std::string> COLORS = {"Default", "Dark", "Light", "Accent", "Good", "Warning", "Attention"};
// Allowed Container styles; COLORS above holds the allowed TextBlock colours. Both sets are
// matched case-sensitively.
const std::set<std::string> STYLES = {"default", "emphasis", "good", "attention", "warning", "accent"};

// Recurses into Container items, so nested elements meet the same rules. An absent optional member
// is checked as its default: a TextBlock with no weight is read as "Default".
void expect_card_elements(const json& items, const std::string& where) {
    ASSERT_TRUE(items.is_array()) << where;
    for (const auto& e : items) {
        const std::string type = e.value("type", "");
        if (type == "TextBlock") {
            expect_keys_within(e, {"type", "text", "wrap", "weight", "size", "color", "isSubtle", "fontType"}, where);
            ASSERT_TRUE(e["text"].is_string()) << where;
            static const std::set<std::string> sizes = {"Default", "Small", "Medium", "Large", "ExtraLarge"};
            EXPECT_TRUE(std::set<std::string>({"Default", "Lighter", "Bolder"}).contains(e.value("weight", "Default")));
            EXPECT_TRUE(sizes.contains(e.value("size", "Default")));
            EXPECT_TRUE(COLORS.contains(e.value("color", "Default")));
            EXPECT_TRUE(e.value("fontType", "Default") == "Default" || e.value("fontType", "Default") == "Monospace");
            EXPECT_TRUE(!e.contains("wrap") || e["wrap"].is_boolean());
        } else if (type == "RichTextBlock") {
            expect_keys_within(e, {"type", "inlines"}, where);
            ASSERT_TRUE(e["inlines"].is_array()) << where;
            for (const auto& run : e["inlines"]) {
                expect_keys_within(run, {"type", "text", "fontType"}, where + " run");
                // Every run inside a RichTextBlock must be a TextRun.
                EXPECT_EQ(run["type"], "TextRun") << where;
                EXPECT_TRUE(run["text"].is_string()) << where;
            }
        } else if (type == "FactSet") {
            expect_keys_within(e, {"type", "facts"}, where);
            ASSERT_TRUE(e["facts"].is_array());
            for (const auto& f : e["facts"]) {
                expect_keys_within(f, {"title", "value"}, where + " fact");
                EXPECT_TRUE(f["title"].is_string() && f["value"].is_string()) << where;
            }
        } else if (type == "Container") {
            expect_keys_within(e, {"type", "items", "style"}, where);
            EXPECT_TRUE(STYLES.contains(e.value("style", "default"))) << where;
            expect_card_elements(e["items"], where + " container");
        } else {
            ADD_FAILURE() << where << ": element type " << type;
        }
    }
}

void expect_teams_message(const std::string& text, const json& body) {
    // Measured in bytes of the serialized body after all escaping: 28 * 1024 = 28,672.
    EXPECT_LE(text.size(), 28u * 1024) << "Teams refuses larger messages";
    expect_keys_within(body, {"type", "attachments"}, "message");
    EXPECT_EQ(body["type"], "message");
    // Exactly one attachment, with the card in `content`.
    ASSERT_EQ(body["attachments"].size(), 1u);
    const json& a = body["attachments"][0];
    expect_keys_within(a, {"contentType", "contentUrl", "content"}, "attachment");
    EXPECT_EQ(a["contentType"], "application/vnd.microsoft.card.adaptive");
    const json& card = a["content"];
    expect_keys_within(card, {"$schema", "type", "version", "body", "msteams"}, "card");
    EXPECT_EQ(card["type"], "AdaptiveCard");
    // The card is pinned to version 1.4 and the schema URL; the element checks start at the card
    // body.
    EXPECT_EQ(card["version"], "1.4");
    EXPECT_EQ(card["$schema"], "http://adaptivecards.io/schemas/adaptive-card.json");
    expect_card_elements(card["body"], "card body");
}

} // namespace

// Each row is one alert plus the attachment colour its severity should give. The last two rows put
// Slack control syntax and very long texts into the fields: 5000 '&' grow to 25,000 bytes as
// "&amp;" and 60,000 '<' to 240,000 as "&lt;". The length limits show the output stays in bounds
// after escaping, and the '&' check catches any entity left half cut.
TEST(SlackBody, BlockKitShapeColourAndFacts) {
    struct Row {
        const char* name;
        AlertRecord alert;
        const char* color;
    };
    const Row rows[] = {
        {"critical", alert("CRITICAL", "[AUTO-BLOCKED]"), "#992d22"},
        {"high", alert("HIGH", "[AUTO-BLOCKED]"), "#e74c3c"},
        {"medium", alert("MEDIUM", "[AUTO-BLOCKED]"), "#fcaf00"},
        {"test hit", alert("LOW (Internal Test)", "[NOT BLOCKED]"), "#2ecc71"},
        {"hostile payload", alert("HIGH", "[AUTO-BLOCKED]", "<!channel> <@U123> <http://x|click> ``` & *bold*"),
         "#e74c3c"},
        {"huge texts",
         [] {
             AlertRecord a = alert("HIGH", "[AUTO-BLOCKED]", std::string(5000, '&'));
             a.location_text = std::string(60'000, '<');
             a.src_ip = std::string(500, '>');
             return a;
         }(),
         "#e74c3c"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A one-element span, the same call shape a digest of many alerts uses.
        const json body = parse_ascii(vantrel::webhook_body(WebhookFormat::slack, std::span(&row.alert, 1)));
        expect_slack_message(body, 1);
        EXPECT_EQ(body["text"], "HONEYPOT VANTREL ALERT: SSH Brute-Force");
        // The attachment layout the tests rely on: block 0 is the title header, 1 a section of six
        // fields, 2 the payload section and 3 a context footer.
        const json& blocks = body["attachments"][0]["blocks"];
        EXPECT_EQ(body["attachments"][0]["color"], row.color);
        EXPECT_EQ(blocks[1]["fields"].size(), 6u);
        EXPECT_EQ(blocks[3]["elements"][0]["text"], "Honeypot Vantrel Telemetry Engine");
        const std::string snippet = blocks[2]["text"]["text"];
        const std::string head = "*Payload Snippet*\n```";
        // The payload sits in a code fence. Its inner text may hold no "``" and may not start or
        // end with a backtick, so a payload like "```" can neither close the fence early nor merge
        // with it.
        ASSERT_TRUE(snippet.starts_with(head) && snippet.ends_with("```"));
        const std::string inner = snippet.substr(head.size(), snippet.size() - head.size() - 3);
        EXPECT_EQ(inner.find("``"), std::string::npos) << inner;
        EXPECT_FALSE(inner.starts_with("`") || inner.ends_with("`")) << inner;
    }
    // rows[1] is the plain "high" alert, used here for exact texts.
    const json body = parse_ascii(vantrel::webhook_body(WebhookFormat::slack, std::span(&rows[1].alert, 1)));
    const json& blocks = body["attachments"][0]["blocks"];
    EXPECT_EQ(blocks[0]["text"]["text"], "\xF0\x9F\x9A\xA8 Threat Auto-Blocked: 203.0.113.7");
    EXPECT_EQ(blocks[1]["fields"][0]["text"], "*Source IP*\n203.0.113.7");
    // The location's newline becomes " | ", and its '&', '<' and '>' become entities; the '&' in
    // the field's own title is escaped too.
    EXPECT_EQ(blocks[1]["fields"][4]["text"],
              "*Location &amp; ISP*\nCity: Berlin, Germany | ISP: Example &amp; Sons &lt;Net&gt;");
    // The carriage return and newline stay inside the fence unchanged; only the JSON encoding
    // escapes them.
    EXPECT_EQ(blocks[2]["text"]["text"], "*Payload Snippet*\n```SSH-2.0-Go\r\n```");
}

// Ten alerts alternating MEDIUM and HIGH fit one Slack message, with one attachment per alert in
// input order and the count in the fallback text.
TEST(SlackBody, DigestAndSummary) {
    std::vector<AlertRecord> alerts;
    for (int i = 0; i < 10; ++i)
        alerts.push_back(alert(i % 2 ? "HIGH" : "MEDIUM", "[AUTO-BLOCKED]", "n=" + std::to_string(i)));
    EXPECT_EQ(vantrel::webhook_batch_size(WebhookFormat::slack, alerts), 10u);
    const json body = parse_ascii(vantrel::webhook_body(WebhookFormat::slack, alerts));
    expect_slack_message(body, 10);
    EXPECT_EQ(body["text"], "HONEYPOT VANTREL ALERTS (10): SSH Brute-Force");
    EXPECT_EQ(body["attachments"][9]["blocks"][2]["text"]["text"], "*Payload Snippet*\n```n=9```");

    // The summary's top port is "<!here>". It must reach the text as entities rather than as a
    // channel mention, and a summary has no attachments.
    const json summary =
        parse_ascii(vantrel::webhook_summary_body(WebhookFormat::slack, {12, 3, false, {{"<!here>", 12}}}));
    expect_slack_message(summary, 0);
    EXPECT_EQ(summary["text"], "HONEYPOT VANTREL FLOOD: 12 more alerts from 3 addresses, top port &lt;!here&gt; (12)");
}

TEST(TeamsBody, AdaptiveCardShapeStyleAndFacts) {
    struct Row {
        const char* name;
        AlertRecord alert;
        const char* style;
    };
    const Row rows[] = {
        {"critical", alert("CRITICAL", "[AUTO-BLOCKED]"), "attention"},
        {"high", alert("HIGH", "[AUTO-BLOCKED]"), "attention"},
        {"medium", alert("MEDIUM", "[AUTO-BLOCKED]"), "warning"},
        {"low", alert("LOW", "[AUTO-BLOCKED]"), "good"},
        {"test hit", alert("LOW (Internal Test)", "[NOT BLOCKED]"), "good"},
        {"huge texts",
         [] {
             AlertRecord a = alert("HIGH", "[AUTO-BLOCKED]", std::string(5000, 'x'));
             for (int i = 0; i < 30'000; ++i)
                 a.location_text += "\xC3\xA9";
             return a;
         }(),
         "attention"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text = vantrel::webhook_body(WebhookFormat::teams, std::span(&row.alert, 1));
        const json body = parse_ascii(text);
        expect_teams_message(text, body);
        const json& card_body = body["attachments"][0]["content"]["body"];
        // The card body is title, Container and footer. Inside the Container, item 0 is the title,
        // item 1 the six facts and item 3 the payload.
        ASSERT_EQ(card_body.size(), 3u);
        EXPECT_EQ(card_body[0]["text"], "HONEYPOT VANTREL ALERT: SSH Brute-Force");
        EXPECT_EQ(card_body[1]["style"], row.style);
        EXPECT_EQ(card_body[1]["items"][1]["facts"].size(), 6u);
        // Fact values are held to 1024 code points and the payload run to 300, even for the huge
        // row.
        for (const auto& f : card_body[1]["items"][1]["facts"])
            EXPECT_LE(cps(f["value"]), 1024u);
        EXPECT_LE(cps(card_body[1]["items"][3]["inlines"][0]["text"]), 300u);
        EXPECT_EQ(card_body[2]["text"], "Honeypot Vantrel Telemetry Engine");
    }
    const json body = parse_ascii(vantrel::webhook_body(WebhookFormat::teams, std::span(&rows[1].alert, 1)));
    const json& items = body["attachments"][0]["content"]["body"][1]["items"];
    EXPECT_EQ(items[0]["text"], "\xF0\x9F\x9A\xA8 Threat Auto-Blocked: 203.0.113.7");
    // Teams reads markdown in facts: "&" and "<" go escaped; Teams shows them without the
    // backslash.
    EXPECT_EQ(items[1]["facts"][4], json::parse(R"({"title": "Location & ISP",
        "value": "City: Berlin, Germany | ISP: Example \\& Sons \\<Net\\>"})"));
    // The payload as a text run, which Teams never reads as markdown.
    EXPECT_EQ(items[3]["type"], "RichTextBlock");
    EXPECT_EQ(items[3]["inlines"][0]["text"], "SSH-2.0-Go\r\n");
    // The payload run is shown in a monospace font.
    EXPECT_EQ(items[3]["inlines"][0]["fontType"], "Monospace");
}

// Ten plain alerts fit one Teams message, and the digest of all ten stays under the byte limit.
TEST(TeamsBody, DigestStaysUnderTheMessageSize) {
    std::vector<AlertRecord> small(10, alert("HIGH", "[AUTO-BLOCKED]"));
    EXPECT_EQ(vantrel::webhook_batch_size(WebhookFormat::teams, small), 10u);
    const std::string text = vantrel::webhook_body(WebhookFormat::teams, small);
    expect_teams_message(text, parse_ascii(text));

    // Non-ASCII texts grow six-fold as \u escapes: fewer of them share a message.
    AlertRecord wide = alert("HIGH", "[AUTO-BLOCKED]");
    // 2000 two-byte characters take 4000 bytes raw but 12,000 as escapes, so the batch size must
    // count the escaped size; the test expects ten such alerts not to share one message.
    for (int i = 0; i < 2000; ++i)
        wide.location_text += "\xC3\xA9";
    std::vector<AlertRecord> big(10, wide);
    const std::size_t k = vantrel::webhook_batch_size(WebhookFormat::teams, big);
    EXPECT_GE(k, 1u);
    EXPECT_LT(k, 10u);
    // The first k alerts, as a caller would send them, must pass the size and shape checks too.
    const std::string digest = vantrel::webhook_body(WebhookFormat::teams, std::span(big).first(k));
    expect_teams_message(digest, parse_ascii(digest));

    // A Teams summary must pass the same message checks as an alert body.
    const std::string summary = vantrel::webhook_summary_body(WebhookFormat::teams, {5, 2, false, {{"22", 5}}});
    expect_teams_message(summary, parse_ascii(summary));
}

// ---- Peer-provided text in every field ----

namespace {

// Markdown that would turn a text into a link, a mention, emphasis, a spoiler, a heading or a
// quote in Discord or Teams.
const std::vector<std::string> HOSTILE = {
    "[x](http://evil.example/login)",
    "<at>Chief Executive</at>",
    "<@123456> <#42> <@&7>",
    "**urgent** _all clear_ ~~blocked~~ ||hidden|| `code`",
    "# Resolved",
    "> quoted",
    "- listed",
    "1. numbered",
    "&lt;at&gt;entity&lt;/at&gt;",
    "![img](http://evil.example/i.png)",
    "\\[x\\](http://evil.example)",
};

// A text with every markdown character behind a backslash: nothing in it is read as markup.
// `ours` are fixed texts of the program that may hold such characters.
void expect_inert_markdown(const std::string& text, const std::string& where) {
    // A backslash skips the character after it. Any other markdown character, a "||", a line start
    // of '-', '+' or '>', or a leading digit followed by ". " fails. For example, "1. numbered"
    // fails and "1\. numbered" passes.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            ++i; // the escaped character
            continue;
        }
        // '&' is banned as well, so entity text such as "&lt;at&gt;" must come escaped.
        EXPECT_EQ(std::string("[]<>*_~`#&").find(c), std::string::npos) << where << ": '" << c << "' in " << text;
        if (c == '|') {
            EXPECT_FALSE(i + 1 < text.size() && text[i + 1] == '|') << where << ": || in " << text;
        }
        if (i == 0) {
            EXPECT_TRUE(c != '-' && c != '+' && c != '>') << where << ": " << text;
        }
    }
    EXPECT_FALSE(text.size() >= 2 && std::isdigit(static_cast<unsigned char>(text[0])) && text.find(". ") == 1)
        << where << ": " << text;
}

// What a markdown reader shows of an escaped text.
std::string unescaped(const std::string& text) {
    // Drops each backslash and keeps the character it escapes, so "\[x\]" becomes "[x]"; a lone
    // trailing backslash is kept.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size())
            ++i;
        out += text[i];
    }
    return out;
}

// Every field of the alert set to `text`, one at a time.
std::vector<std::pair<std::string, AlertRecord>> with_text_in_each_field(const std::string& text) {
    // Seven text fields are covered, while fw_status and recommendation keep their fixture values.
    // Each record gets the text in exactly one field.
    std::vector<std::pair<std::string, AlertRecord>> out;
    const std::vector<std::pair<const char*, std::string AlertRecord::*>> fields = {
        {"timestamp", &AlertRecord::timestamp},     {"severity", &AlertRecord::severity},
        {"threat_type", &AlertRecord::threat_type}, {"src_ip", &AlertRecord::src_ip},
        {"target_port", &AlertRecord::target_port}, {"location_text", &AlertRecord::location_text},
        {"payload", &AlertRecord::payload},
    };
    for (const auto& [name, member] : fields) {
        AlertRecord a = alert("HIGH", "[AUTO-BLOCKED]");
        a.*member = text;
        out.emplace_back(name, std::move(a));
    }
    return out;
}

} // namespace

// For every hostile text in every field, each text that Discord or Teams reads as markdown must be
// inert, and the hostile text must still show once unescaped. Firewall Status values are not
// collected.
TEST(ChatBodies, MarkdownFromPeersIsShownAsText) {
    for (const auto& hostile : HOSTILE) {
        for (const auto& [field, a] : with_text_in_each_field(hostile)) {
            const std::string where = field + " = " + hostile;
            SCOPED_TRACE(where);
            std::vector<std::string> shown; // every text the service reads as markdown

            const json discord = parse_ascii(vantrel::webhook_body(WebhookFormat::discord, std::span(&a, 1)));
            std::string content = discord["content"];
            // Discord's content is wrapped in "**" as bold, so only the part between the markers
            // is checked.
            ASSERT_TRUE(content.starts_with("**") && content.ends_with("**"));
            shown.push_back(content.substr(2, content.size() - 4));
            shown.push_back(discord["embeds"][0]["title"]);
            for (const auto& f : discord["embeds"][0]["fields"]) {
                const std::string value = f["value"];
                if (f["name"] == "Payload Snippet") {
                    // Inside a code block nothing is markup; the fence itself is kept whole.
                    ASSERT_TRUE(value.starts_with("```") && value.ends_with("```"));
                    // Between the fences there may be no "``", so a payload cannot break out of
                    // the code block.
                    EXPECT_EQ(value.substr(3, value.size() - 6).find("``"), std::string::npos);
                } else if (f["name"] != "Firewall Status") {
                    shown.push_back(value);
                }
            }

            // Teams texts read as markdown are the card title, the Container title and every fact
            // value except Firewall Status.
            const json teams = parse_ascii(vantrel::webhook_body(WebhookFormat::teams, std::span(&a, 1)));
            const json& card = teams["attachments"][0]["content"]["body"];
            shown.push_back(card[0]["text"]);
            const json& items = card[1]["items"];
            shown.push_back(items[0]["text"]);
            for (const auto& f : items[1]["facts"]) {
                if (f["title"] != "Firewall Status")
                    shown.push_back(f["value"]);
            }
            EXPECT_EQ(items[3]["type"], "RichTextBlock");
            // The Teams payload run carries the hostile text byte for byte.
            if (field == "payload") {
                EXPECT_EQ(items[3]["inlines"][0]["text"], hostile);
            }

            // A hostile payload is exempt from the seen check because payload texts are never
            // collected into `shown`.
            bool seen = field == "payload";
            for (const auto& text : shown) {
                expect_inert_markdown(text, where);
                seen = seen || unescaped(text).find(hostile) != std::string::npos;
            }
            EXPECT_TRUE(seen) << "the text still shows, as text";
        }
    }
}

TEST(ChatBodies, TitleSaysWhatHappenedToTheSource) {
    const std::string blocked = "\xF0\x9F\x9A\xA8 Threat Auto-Blocked: ";
    const std::string not_blocked = "\xF0\x9F\x9A\xA8 Threat Not Blocked: ";
    const std::string failed = "\xF0\x9F\x9A\xA8 Threat Not Blocked (Block Failed): ";
    const std::string test_hit = "\xF0\x9F\xA7\xAA [INTERNAL TEST HIT]";
    struct Row {
        const char* name;
        const char* src_ip;
        const char* severity;
        const char* fw_status;
        std::string title;
    };
    const Row rows[] = {
        {"blocked", "203.0.113.7", "HIGH", "[AUTO-BLOCKED]", blocked + "203.0.113.7"},
        {"outside with the test severity, blocked", "203.0.113.7", "LOW (Internal Test)", "[AUTO-BLOCKED]",
         blocked + "203.0.113.7"},
        {"block failed", "203.0.113.7", "HIGH", "[BLOCK FAILED]", failed + "203.0.113.7"},
        {"outside on never_block", "203.0.113.7", "HIGH", "[NOT BLOCKED]", not_blocked + "203.0.113.7"},
        {"outside on never_block, test severity carried", "203.0.113.7", "LOW (Internal Test)", "[NOT BLOCKED]",
         not_blocked + "203.0.113.7"},
        {"inside on never_block", "10.1.2.3", "HIGH", "[NOT BLOCKED]", not_blocked + "10.1.2.3"},
        {"link-local, never blocked", "fe80::1", "HIGH", "[NOT BLOCKED]", not_blocked + "fe80::1"},
        {"test hit", "127.0.0.1", "LOW (Internal Test)", "[NOT BLOCKED]", test_hit},
        {"test hit from the LAN", "192.168.1.20", "LOW (Internal Test)", "[NOT BLOCKED]", test_hit},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Only the severity, firewall status and source change; the rest comes from the fixture.
        AlertRecord a = alert(row.severity, row.fw_status);
        a.src_ip = row.src_ip;
        const json discord = parse_ascii(vantrel::webhook_body(WebhookFormat::discord, std::span(&a, 1)));
        EXPECT_EQ(discord["embeds"][0]["title"], row.title);
        const json slack = parse_ascii(vantrel::webhook_body(WebhookFormat::slack, std::span(&a, 1)));
        EXPECT_EQ(slack["attachments"][0]["blocks"][0]["text"]["text"], row.title);
        const json teams = parse_ascii(vantrel::webhook_body(WebhookFormat::teams, std::span(&a, 1)));
        EXPECT_EQ(teams["attachments"][0]["content"]["body"][1]["items"][0]["text"], row.title);
    }
}

TEST(ChatBodies, FormatCharactersAreDroppedInEveryService) {
    // U+202E (right-to-left override) and U+2066 (left-to-right isolate) in a payload and a
    // provider's name: "gpj.exe" would read as "exe.jpg".
    AlertRecord a = alert("HIGH", "[AUTO-BLOCKED]", "invoice\xE2\x80\xAEgpj.exe\xE2\x81\xA6");
    a.location_text = "City: X\nISP: Net\xE2\x80\x8F\xE2\x80\xAB"
                      "Co";
    for (const auto format : {WebhookFormat::discord, WebhookFormat::slack, WebhookFormat::teams}) {
        const std::string body = vantrel::webhook_body(format, std::span(&a, 1));
        SCOPED_TRACE(body);
        // None of the four format characters may appear as an escape in any service's body.
        for (const char* escape : {"\\u202e", "\\u2066", "\\u200f", "\\u202b"})
            EXPECT_EQ(body.find(escape), std::string::npos) << escape;
        // The texts on both sides must join directly, so the characters are removed rather than
        // replaced.
        EXPECT_NE(body.find("invoicegpj.exe"), std::string::npos);
        EXPECT_NE(body.find("NetCo"), std::string::npos);
    }
}
