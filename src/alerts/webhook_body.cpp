#include "alerts/webhook_body.h"

#include "alerts/classification.h"
#include "core/json_text.h"
#include "core/text_util.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

// The chat messages of alerts, one shape per service, apart from their delivery.
namespace vantrel {

using ojson = nlohmann::ordered_json;

namespace {

constexpr std::size_t PAYLOAD_SNIPPET_CODE_POINTS = 300;
constexpr const char* ELLIPSIS = "\xE2\x80\xA6";         // U+2026
constexpr const char* ZERO_WIDTH_SPACE = "\xE2\x80\x8B"; // U+200B
constexpr const char* FOOTER = "Honeypot Vantrel Telemetry Engine";
constexpr const char* USERNAME = "Honeypot Vantrel";

// Slack's Block Kit limits (characters).
constexpr std::size_t SLACK_HEADER_MAX = 150;
constexpr std::size_t SLACK_FIELD_MAX = 2000;
constexpr std::size_t SLACK_SECTION_MAX = 3000;
// Teams refuses messages above about 28 KB; our cards stay well below it.
constexpr std::size_t TEAMS_BODY_BYTES_MAX = 20'000;
constexpr std::size_t BATCH_MAX = 10;
constexpr std::size_t SUMMARY_PORT_TEXT_MAX = 32;

std::size_t code_points(std::string_view utf8) {
    std::size_t n = 0;
    for (const char c : utf8) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

bool contains(std::string_view text, std::string_view piece) {
    return text.find(piece) != std::string_view::npos;
}

// ---- Escapes, within a length ---------------------------------------------------------------

// `text` with each character replaced by what `piece` makes of it (the text and the byte
// offset of the character), cut so that the result stays within `max` characters: a longer
// one ends with an ellipsis. An escape is never cut in half.
template <class Piece> std::string escape_within(std::string_view text, std::size_t max, Piece piece) {
    std::string out;
    std::size_t n = 0;
    std::size_t i = 0;
    const std::size_t total = code_points(text);
    std::size_t seen = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        char32_t cp = 0;
        decode_utf8_at(text, i, cp);
        const std::string part = piece(text, start, i, cp);
        const std::size_t len = code_points(part);
        ++seen;
        const bool last = seen == total;
        if (max == 0 || n + len > (last ? max : max - 1)) {
            if (max > 0)
                out += ELLIPSIS;
            return out;
        }
        out += part;
        n += len;
    }
    return out;
}

// Slack's markup escapes: only &, < and > need it, and escaping < and > is what keeps an
// attacker's "<!channel>" or "<@U123>" from becoming a mention or a link. Cut so that the
// escaped text stays within `max` characters.
std::string slack_escape(std::string_view text, std::size_t max) {
    return escape_within(text, max, [](std::string_view t, std::size_t from, std::size_t to, char32_t cp) {
        if (cp == '&')
            return std::string("&amp;");
        if (cp == '<')
            return std::string("&lt;");
        if (cp == '>')
            return std::string("&gt;");
        return std::string(t.substr(from, to - from));
    });
}

// The offset of a list marker's delimiter that a text starts with ("1. " or "12) "), or npos.
std::size_t ordered_list_delimiter(std::string_view text) {
    std::size_t digits = 0;
    while (digits < text.size() && digits < 10 && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (digits == 0 || digits > 9 || digits >= text.size() || (text[digits] != '.' && text[digits] != ')'))
        return std::string_view::npos;
    if (digits + 1 < text.size() && text[digits + 1] != ' ')
        return std::string_view::npos;
    return digits;
}

// Markdown made inert for Discord and Teams, which both honour a backslash before any ASCII
// punctuation: emphasis, code, strike-through, headings, quotes, links ("[x](https://...)"
// shows as those characters), mentions and tags ("<@123>", "<at>"), entities, spoilers ("||")
// and list markers at the start. Cut to `max` characters as escape_within does.
std::string markdown_escape(std::string_view text, std::size_t max) {
    const std::size_t delimiter = ordered_list_delimiter(text);
    return escape_within(text, max, [&](std::string_view t, std::size_t from, std::size_t to, char32_t cp) {
        std::string part(t.substr(from, to - from));
        bool escape = false;
        switch (cp) {
        case '\\':
        case '`':
        case '*':
        case '_':
        case '~':
        case '[':
        case ']':
        case '<':
        case '>':
        case '#':
        case '&':
            escape = true;
            break;
        case '|': // a spoiler takes two
            escape = to < t.size() && t[to] == '|';
            break;
        case '-':
        case '+': // a bullet at the start
            escape = from == 0;
            break;
        default:
            escape = from == delimiter;
        }
        return escape ? "\\" + part : part;
    });
}

// ---- The facts of one alert -----------------------------------------------------------------

struct Field {
    const char* name;
    std::string value; // display-clean, not yet cut nor escaped
    bool inline_field;
    bool ours; // a fixed text of the program, shown as it is
};

struct AlertFacts {
    std::string threat_type;
    std::string title_lead; // the title's fixed words
    std::string title_ip;   // and the address after them, when the title has one
    std::string severity;
    int color = 0;
    std::array<Field, 6> fields; // everything but the payload snippet
    std::string snippet;         // payload_snippet_text, without its fences
    std::string payload_plain;   // the first 300 code points of the payload, as they are
};

// U+1F9EA test tube, U+1F6A8 rotating light.
constexpr const char* TEST_HIT_TITLE = "\xF0\x9F\xA7\xAA [INTERNAL TEST HIT]";
constexpr const char* BLOCKED_TITLE = "\xF0\x9F\x9A\xA8 Threat Auto-Blocked: ";
constexpr const char* NOT_BLOCKED_TITLE = "\xF0\x9F\x9A\xA8 Threat Not Blocked: ";
constexpr const char* BLOCK_FAILED_TITLE = "\xF0\x9F\x9A\xA8 Threat Not Blocked (Block Failed): ";

AlertFacts facts_of(const AlertRecord& raw) {
    // Texts reach us valid UTF-8 from the watcher; a hand-made record is mended here so the
    // counting below and the JSON writer agree. Format characters (a right-to-left override
    // in a payload, say) would reorder what the reader sees: they are dropped.
    auto clean = [](const std::string& s) { return display_text(s); };
    AlertFacts f;
    f.threat_type = clean(raw.threat_type);
    f.severity = clean(raw.severity);
    const std::string src_ip = clean(raw.src_ip);
    // The title says what happened to the source: only a test hit from inside is a test hit,
    // and only a block that took effect is "Auto-Blocked".
    if (contains(raw.fw_status, FW_AUTO_BLOCKED)) {
        f.title_lead = BLOCKED_TITLE;
        f.title_ip = src_ip;
    } else if (contains(raw.fw_status, FW_BLOCK_FAILED)) {
        f.title_lead = BLOCK_FAILED_TITLE;
        f.title_ip = src_ip;
    } else if (contains(raw.fw_status, FW_NOT_BLOCKED)) {
        const bool test_hit = is_internal_source(raw.src_ip) && contains(raw.severity, "Internal Test");
        f.title_lead = test_hit ? TEST_HIT_TITLE : NOT_BLOCKED_TITLE;
        if (!test_hit)
            f.title_ip = src_ip;
    } else {
        f.title_lead = BLOCKED_TITLE;
        f.title_ip = src_ip;
    }
    f.color = webhook_color(raw.severity);
    f.fields = {{
        {"Source IP", src_ip, true, false},
        {"Decoy Port", clean(raw.target_port), true, false},
        {"Severity", f.severity, true, false},
        {"Firewall Status", clean(raw.fw_status), true, true},
        {"Location & ISP", replace_all(clean(raw.location_text), "\n", " | "), false, false},
        {"Timestamp", clean(raw.timestamp), true, false},
    }};
    const std::string payload = clean(raw.payload);
    f.snippet = payload_snippet_text(payload);
    f.payload_plain = utf8_prefix(payload, PAYLOAD_SNIPPET_CODE_POINTS);
    return f;
}

// The title within `max` characters, its address escaped for markdown or not.
std::string title_text(const AlertFacts& f, std::size_t max, bool markdown) {
    if (f.title_ip.empty() || !markdown)
        return cut_with_ellipsis(f.title_lead + f.title_ip, max);
    return f.title_lead + markdown_escape(f.title_ip, max - code_points(f.title_lead));
}

// A field's value within `max` characters, as Discord and Teams show it.
std::string markdown_value(const Field& field, std::size_t max) {
    return field.ours ? cut_with_ellipsis(field.value, max) : markdown_escape(field.value, max);
}

// ---- Discord -------------------------------------------------------------------------------

std::size_t embed_chars(const ojson& embed) {
    std::size_t n = code_points(embed["title"].get_ref<const std::string&>());
    for (const auto& field : embed["fields"]) {
        n += code_points(field["name"].get_ref<const std::string&>());
        n += code_points(field["value"].get_ref<const std::string&>());
    }
    n += code_points(embed["footer"]["text"].get_ref<const std::string&>());
    return n;
}

ojson discord_embed(const AlertRecord& alert) {
    const AlertFacts f = facts_of(alert);
    const std::string title = title_text(f, DISCORD_TITLE_MAX, true);
    const std::string snippet = "```" + f.snippet + "```";

    std::array<std::string, 6> values;
    auto cut_values = [&](std::size_t cap) {
        for (std::size_t i = 0; i < f.fields.size(); ++i)
            values[i] = markdown_value(f.fields[i], cap);
    };
    cut_values(DISCORD_FIELD_VALUE_MAX);

    // Within the 6,000-character total of a message: when the values together are too long
    // (only hand-made or hostile texts get there), the longest are cut to one common length.
    std::size_t fixed =
        code_points(title) + code_points(FOOTER) + code_points("Payload Snippet") + code_points(snippet);
    std::size_t total = 0;
    for (std::size_t i = 0; i < f.fields.size(); ++i) {
        fixed += code_points(f.fields[i].name);
        total += code_points(values[i]);
    }
    if (fixed + total > DISCORD_EMBEDS_TOTAL_MAX) {
        const std::size_t budget = DISCORD_EMBEDS_TOTAL_MAX - fixed;
        std::array<std::size_t, 6> lengths{};
        for (std::size_t i = 0; i < values.size(); ++i)
            lengths[i] = code_points(values[i]);
        std::size_t cap = DISCORD_FIELD_VALUE_MAX;
        auto total_at = [&](std::size_t c) {
            std::size_t t = 0;
            for (const std::size_t l : lengths)
                t += std::min(l, c);
            return t;
        };
        while (cap > 1 && total_at(cap) > budget)
            --cap;
        cut_values(cap);
    }

    ojson fields = ojson::array();
    auto add = [&fields](const char* name, const std::string& value, bool inline_field) {
        ojson field;
        field["name"] = name;
        field["value"] = value;
        field["inline"] = inline_field;
        fields.push_back(std::move(field));
    };
    for (std::size_t i = 0; i < f.fields.size(); ++i) {
        // Discord refuses a whole message over one empty field value (a carried empty
        // severity, say); a zero-width space shows the same nothing.
        add(f.fields[i].name, values[i].empty() ? std::string(ZERO_WIDTH_SPACE) : values[i], f.fields[i].inline_field);
    }
    add("Payload Snippet", snippet, false);

    ojson embed;
    embed["title"] = title;
    embed["color"] = f.color;
    embed["fields"] = std::move(fields);
    embed["footer"] = ojson{{"text", FOOTER}};
    return embed;
}

ojson no_mentions() {
    return ojson{{"parse", ojson::array()}};
}

// "HONEYPOT VANTREL ALERT: <type>" for one alert; for several, the count and their types in
// order of first appearance. The types escaped for markdown when asked.
std::string headline(std::span<const AlertRecord> alerts, std::size_t max, bool markdown) {
    auto fit = [markdown](std::string_view text, std::size_t room) {
        return markdown ? markdown_escape(text, room) : cut_with_ellipsis(text, room);
    };
    if (alerts.size() == 1) {
        const std::string lead = "HONEYPOT VANTREL ALERT: ";
        return lead + fit(display_text(alerts[0].threat_type), max - code_points(lead));
    }
    std::vector<std::string> types;
    for (const auto& a : alerts) {
        const std::string t = display_text(a.threat_type);
        if (std::find(types.begin(), types.end(), t) == types.end())
            types.push_back(t);
    }
    std::string list;
    for (const auto& t : types)
        list += (list.empty() ? "" : ", ") + t;
    const std::string lead = "HONEYPOT VANTREL ALERTS (" + std::to_string(alerts.size()) + "): ";
    return lead + fit(list, max - code_points(lead));
}

std::string discord_body(std::span<const AlertRecord> alerts) {
    ojson embeds = ojson::array();
    for (const auto& alert : alerts)
        embeds.push_back(discord_embed(alert));
    ojson body;
    body["username"] = USERNAME;
    body["content"] = "**" + headline(alerts, DISCORD_CONTENT_MAX - 4, true) + "**";
    body["embeds"] = std::move(embeds);
    body["allowed_mentions"] = no_mentions();
    return json_text(body);
}

// ---- Slack ---------------------------------------------------------------------------------

ojson slack_mrkdwn(std::string text) {
    // verbatim: Slack does not turn names, channels or addresses in it into mentions or links.
    return ojson{{"type", "mrkdwn"}, {"text", std::move(text)}, {"verbatim", true}};
}

std::string hex_color(int color) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "#";
    for (int shift = 20; shift >= 0; shift -= 4)
        out += HEX[(color >> shift) & 0xF];
    return out;
}

ojson slack_attachment(const AlertRecord& alert) {
    const AlertFacts f = facts_of(alert);
    ojson fields = ojson::array();
    for (const auto& field : f.fields) {
        const std::string name = "*" + slack_escape(field.name, 100) + "*\n";
        const std::string value = cut_with_ellipsis(field.value, DISCORD_FIELD_VALUE_MAX);
        fields.push_back(slack_mrkdwn(name + slack_escape(value, SLACK_FIELD_MAX - code_points(name))));
    }
    const std::string snippet_head = "*Payload Snippet*\n```";
    const std::string snippet =
        snippet_head + slack_escape(f.snippet, SLACK_SECTION_MAX - code_points(snippet_head) - 3) + "```";

    ojson blocks = ojson::array();
    blocks.push_back(
        {{"type", "header"},
         {"text", {{"type", "plain_text"}, {"text", title_text(f, SLACK_HEADER_MAX, false)}, {"emoji", true}}}});
    blocks.push_back({{"type", "section"}, {"fields", std::move(fields)}});
    blocks.push_back({{"type", "section"}, {"text", slack_mrkdwn(snippet)}});
    blocks.push_back(
        {{"type", "context"}, {"elements", ojson::array({ojson{{"type", "plain_text"}, {"text", FOOTER}}})}});

    ojson attachment;
    attachment["color"] = hex_color(f.color);
    attachment["blocks"] = std::move(blocks);
    return attachment;
}

std::string slack_body(std::span<const AlertRecord> alerts) {
    const std::string head = slack_escape(headline(alerts, DISCORD_CONTENT_MAX, false), SLACK_SECTION_MAX - 2);
    ojson attachments = ojson::array();
    for (const auto& alert : alerts)
        attachments.push_back(slack_attachment(alert));
    ojson body;
    body["text"] = head;
    body["blocks"] = ojson::array({ojson{{"type", "section"}, {"text", slack_mrkdwn("*" + head + "*")}}});
    body["attachments"] = std::move(attachments);
    return json_text(body);
}

// ---- Microsoft Teams (Adaptive Card) -------------------------------------------------------

const char* teams_style(std::string_view severity) {
    if (contains(severity, "CRITICAL") || contains(severity, "HIGH"))
        return "attention";
    if (contains(severity, "MEDIUM"))
        return "warning";
    return "good";
}

ojson teams_text(std::string text) {
    return ojson{{"type", "TextBlock"}, {"text", std::move(text)}, {"wrap", true}};
}

ojson teams_container(const AlertRecord& alert) {
    const AlertFacts f = facts_of(alert);
    ojson title = teams_text(title_text(f, DISCORD_TITLE_MAX, true));
    title["weight"] = "Bolder";
    title["size"] = "Medium";
    ojson facts = ojson::array();
    for (const auto& field : f.fields)
        facts.push_back({{"title", field.name}, {"value", markdown_value(field, DISCORD_FIELD_VALUE_MAX)}});
    ojson snippet_name = teams_text("Payload Snippet");
    snippet_name["weight"] = "Bolder";
    // A text run is never read as markdown: the payload shows exactly as it came.
    ojson run = ojson{{"type", "TextRun"}, {"text", f.payload_plain}, {"fontType", "Monospace"}};
    ojson snippet = ojson{{"type", "RichTextBlock"}, {"inlines", ojson::array({std::move(run)})}};

    ojson container;
    container["type"] = "Container";
    container["style"] = teams_style(f.severity);
    container["items"] =
        ojson::array({title, ojson{{"type", "FactSet"}, {"facts", std::move(facts)}}, snippet_name, snippet});
    return container;
}

std::string teams_message(ojson card_body) {
    ojson footer = teams_text(FOOTER);
    footer["isSubtle"] = true;
    footer["size"] = "Small";
    card_body.push_back(std::move(footer));
    ojson card;
    card["$schema"] = "http://adaptivecards.io/schemas/adaptive-card.json";
    card["type"] = "AdaptiveCard";
    card["version"] = "1.4";
    card["msteams"] = ojson{{"width", "Full"}};
    card["body"] = std::move(card_body);
    ojson attachment;
    attachment["contentType"] = "application/vnd.microsoft.card.adaptive";
    attachment["contentUrl"] = nullptr;
    attachment["content"] = std::move(card);
    ojson body;
    body["type"] = "message";
    body["attachments"] = ojson::array({std::move(attachment)});
    return json_text(body);
}

std::string teams_body(std::span<const AlertRecord> alerts) {
    ojson head = teams_text(headline(alerts, DISCORD_CONTENT_MAX, true));
    head["weight"] = "Bolder";
    head["size"] = "Large";
    ojson card_body = ojson::array({std::move(head)});
    for (const auto& alert : alerts)
        card_body.push_back(teams_container(alert));
    return teams_message(std::move(card_body));
}

} // namespace

// ---- Pure functions ------------------------------------------------------------------------

int webhook_color(std::string_view severity) {
    if (contains(severity, "CRITICAL"))
        return 10038562;
    if (contains(severity, "HIGH"))
        return 15158332;
    if (contains(severity, "MEDIUM"))
        return 16559872;
    return 3066993;
}

std::string cut_with_ellipsis(std::string_view utf8, std::size_t max) {
    if (code_points(utf8) <= max)
        return std::string(utf8);
    if (max == 0)
        return {};
    return utf8_prefix(utf8, max - 1) + ELLIPSIS;
}

std::string payload_snippet_text(std::string_view payload) {
    const std::string cut = utf8_prefix(payload, PAYLOAD_SNIPPET_CODE_POINTS);
    std::string out;
    out.reserve(cut.size() + 16);
    // A backtick next to the opening or closing fence would lengthen that fence.
    if (cut.starts_with('`'))
        out += ZERO_WIDTH_SPACE;
    for (std::size_t i = 0; i < cut.size(); ++i) {
        if (cut[i] == '`' && i > 0 && cut[i - 1] == '`')
            out += ZERO_WIDTH_SPACE;
        out += cut[i];
    }
    if (cut.ends_with('`'))
        out += ZERO_WIDTH_SPACE;
    return out;
}

std::string webhook_body(const AlertRecord& alert) {
    return discord_body(std::span<const AlertRecord>(&alert, 1));
}

std::string webhook_body(WebhookFormat format, std::span<const AlertRecord> alerts) {
    switch (format) {
    case WebhookFormat::slack:
        return slack_body(alerts);
    case WebhookFormat::teams:
        return teams_body(alerts);
    case WebhookFormat::discord:
        break;
    }
    return discord_body(alerts);
}

std::size_t webhook_batch_size(WebhookFormat format, std::span<const AlertRecord> alerts) {
    const std::size_t most = std::min(alerts.size(), BATCH_MAX);
    if (most <= 1)
        return most;
    if (format == WebhookFormat::discord) {
        std::size_t total = 0;
        for (std::size_t k = 0; k < most; ++k) {
            total += embed_chars(discord_embed(alerts[k]));
            if (total > DISCORD_EMBEDS_TOTAL_MAX)
                return std::max<std::size_t>(k, 1);
        }
        return most;
    }
    if (format == WebhookFormat::teams) {
        for (std::size_t k = 2; k <= most; ++k) {
            if (teams_body(alerts.first(k)).size() > TEAMS_BODY_BYTES_MAX)
                return k - 1;
        }
    }
    return most;
}

std::string flood_summary_text(const FloodSummary& s) {
    std::string text = std::to_string(s.alerts) + (s.alerts == 1 ? " more alert from " : " more alerts from ");
    if (s.addresses_capped)
        text += "more than ";
    text += std::to_string(s.addresses) + (s.addresses == 1 && !s.addresses_capped ? " address" : " addresses");
    if (!s.top_ports.empty()) {
        text += s.top_ports.size() == 1 ? ", top port " : ", top ports ";
        for (std::size_t i = 0; i < s.top_ports.size(); ++i) {
            if (i)
                text += ", ";
            text += cut_with_ellipsis(utf8_replace_invalid(s.top_ports[i].first), SUMMARY_PORT_TEXT_MAX) + " (" +
                    std::to_string(s.top_ports[i].second) + ")";
        }
    }
    return text;
}

std::string webhook_summary_body(WebhookFormat format, const FloodSummary& summary) {
    const std::string text = "HONEYPOT VANTREL FLOOD: " + flood_summary_text(summary);
    if (format == WebhookFormat::slack) {
        const std::string escaped = slack_escape(text, SLACK_SECTION_MAX - 2);
        ojson body;
        body["text"] = escaped;
        body["blocks"] = ojson::array({ojson{{"type", "section"}, {"text", slack_mrkdwn("*" + escaped + "*")}}});
        return json_text(body);
    }
    if (format == WebhookFormat::teams) {
        ojson head = teams_text(text);
        head["weight"] = "Bolder";
        head["size"] = "Large";
        head["color"] = "Attention";
        return teams_message(ojson::array({std::move(head)}));
    }
    ojson body;
    body["username"] = USERNAME;
    body["content"] = "**" + cut_with_ellipsis(text, DISCORD_CONTENT_MAX - 4) + "**";
    body["allowed_mentions"] = no_mentions();
    return json_text(body);
}

} // namespace vantrel
