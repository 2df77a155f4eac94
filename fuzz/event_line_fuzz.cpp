// One event log line, as the watcher takes it apart before any lookup or block: bytes that
// are not UTF-8 become U+FFFD, the text is trimmed and parsed as JSON, the rules classify
// it, and the alert and its webhook body are built. Every text that leaves this path must
// be valid UTF-8, the webhook body pure ASCII JSON, the lookup address one path segment,
// and only an IP literal may reach a firewall script.
#include "alerts/classification.h"
#include "alerts/geolocation.h"
#include "alerts/webhook.h"
#include "core/eastern_time.h"
#include "core/powershell_scripts.h"
#include "core/text_util.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdint>
#include <string>

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool all_utf8(const vantrel::AlertRecord& a) {
    for (const std::string* s : {&a.timestamp, &a.severity, &a.threat_type, &a.src_ip, &a.target_port,
                                 &a.location_text, &a.fw_status, &a.recommendation, &a.payload}) {
        if (!vantrel::is_valid_utf8(*s)) return false;
    }
    return true;
}

void check_body(const std::string& body) {
    for (const char c : body) check(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    check(!parsed.is_discarded() && parsed.is_object());
}

void check_alert(const vantrel::AlertRecord& alert) {
    check(all_utf8(alert));
    check_body(vantrel::webhook_body(alert));
    // The chat formats and a two-alert digest: same rules, whatever the texts hold.
    const vantrel::AlertRecord two[] = {alert, alert};
    for (const auto format : {vantrel::WebhookFormat::discord, vantrel::WebhookFormat::slack,
                              vantrel::WebhookFormat::teams}) {
        check_body(vantrel::webhook_body(format, two));
        check(vantrel::webhook_batch_size(format, two) >= 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const std::string line = vantrel::trim_unicode(vantrel::utf8_replace_invalid(raw));
    check(vantrel::is_valid_utf8(line));
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object()) return 0;

    const auto rules = vantrel::classify(event);
    if (!rules) return 0;

    const auto now = std::chrono::system_clock::time_point{} + std::chrono::hours{24 * 365 * 55};
    const auto ts = event.find("timestamp");
    std::string timestamp = vantrel::parse_to_est(ts == event.end() ? nullptr : &*ts, now);

    if (rules->needs_lookup_and_block()) {
        // The source goes into a URL path: it must stay a single segment of plain ASCII.
        const std::string base = "http://127.0.0.1:9";
        const std::string url = vantrel::geo_lookup_url(base, rules->src_ip);
        const std::string suffix = "?fields=country,city,isp";
        check(url.starts_with(base + "/json/") && url.ends_with(suffix));
        const std::string segment = url.substr(base.size() + 6, url.size() - base.size() - 6 - suffix.size());
        for (const char c : segment) {
            const auto u = static_cast<unsigned char>(c);
            check(u > 0x20 && u < 0x7F && c != '/' && c != '?' && c != '#' && c != '\\');
        }
        // Only a literal address reaches the firewall, and it carries no script syntax.
        if (const auto script = vantrel::block_rule_script(rules->src_ip)) {
            for (const char c : rules->src_ip) check(std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':');
        } else {
            check(!vantrel::is_ip_literal(rules->src_ip));
        }
        check_alert(vantrel::make_alert(*rules, timestamp, "City: Unknown, Unknown\nISP: Unknown"));
    } else {
        check_alert(vantrel::make_alert(*rules, std::move(timestamp)));
    }
    return 0;
}
