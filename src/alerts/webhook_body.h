#pragma once

#include "core/alert_record.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The chat messages of alerts: pure functions from alerts to one-line JSON bodies.
namespace vantrel {

// Chat services whose message shape we speak.
enum class WebhookFormat { discord, slack, teams };

// Embed colour by the first severity word found: CRITICAL, HIGH, MEDIUM, else green.
int webhook_color(std::string_view severity);

// Discord's documented message limits, in characters (code points).
inline constexpr std::size_t DISCORD_CONTENT_MAX = 2000;
inline constexpr std::size_t DISCORD_TITLE_MAX = 256;
inline constexpr std::size_t DISCORD_FIELD_VALUE_MAX = 1024;
inline constexpr std::size_t DISCORD_FOOTER_MAX = 2048;
inline constexpr std::size_t DISCORD_EMBEDS_TOTAL_MAX = 6000;
inline constexpr std::size_t DISCORD_EMBEDS_MAX = 10;

// The text cut to at most `max` code points: a longer one keeps its first max-1 and ends
// with an ellipsis (U+2026).
std::string cut_with_ellipsis(std::string_view utf8, std::size_t max);

// The payload snippet's inner text: the first 300 code points of the payload, where every
// backtick that follows a backtick, and a backtick at either end, is set apart by a
// zero-width space (U+200B), so the text can never close or lengthen its code fence.
std::string payload_snippet_text(std::string_view payload);

// The one-line, pure-ASCII JSON body of the Discord message for one alert: the written
// message, then "allowed_mentions": {"parse": []} so no text in it can ping anyone.
std::string webhook_body(const AlertRecord& alert);

// One message for several alerts, in the given format: one alert gives exactly the body of
// the single alert; Discord takes one embed per alert (at most 10, within the 6,000-character
// total), Slack one coloured attachment per alert, Teams one container per alert.
std::string webhook_body(WebhookFormat format, std::span<const AlertRecord> alerts);

// How many alerts from the front of `alerts` (at least one, at most 10) one message of that
// format can carry within the service's limits.
std::size_t webhook_batch_size(WebhookFormat format, std::span<const AlertRecord> alerts);

// What a flood left out of the messages of one minute.
struct FloodSummary {
    std::uint64_t alerts = 0;
    std::uint64_t addresses = 0;
    bool addresses_capped = false;                                // more distinct addresses than were kept
    std::vector<std::pair<std::string, std::uint64_t>> top_ports; // most frequent first, at most 5
};

// "N more alerts from M addresses, top ports 22 (300), 23 (200)".
std::string flood_summary_text(const FloodSummary& summary);
std::string webhook_summary_body(WebhookFormat format, const FloodSummary& summary);

} // namespace vantrel
