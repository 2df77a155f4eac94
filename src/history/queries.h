#pragma once

#include "history/event_row.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::history {

struct Count {
    std::string key;
    std::int64_t count = 0;
};

struct SourceSummary {
    std::string src_ip;
    std::int64_t count = 0;
    std::string country;
    EasternSeconds first_seen = 0;
    EasternSeconds last_seen = 0;
};

struct HourSeverity {
    EasternSeconds hour = 0; // start of the hour
    std::string severity;
    std::int64_t count = 0;
};

struct DayCount {
    EasternSeconds day = 0; // start of the day
    std::int64_t count = 0;
};

// Everything in [from, to): whole hours, the last one the hour of `now`.
struct Stats {
    EasternSeconds from = 0;
    EasternSeconds to = 0;
    std::int64_t total = 0;
    std::vector<HourSeverity> per_hour; // hours without events are left out
    std::vector<SourceSummary> top_sources;
    std::vector<Count> top_users;
    std::vector<Count> top_passwords;
    std::vector<Count> top_pairs; // key "user / password"
    std::vector<Count> top_ports;
    std::vector<Count> top_threat_types;
    std::vector<DayCount> new_sources; // sources first seen (across all days kept) on each day
};

inline constexpr std::size_t TOP_LIMIT = 10;
inline constexpr std::size_t PAGE_SIZE = 50;

// The window of a stats range ending with the hour of `now`.
struct Window {
    EasternSeconds from = 0;
    EasternSeconds to = 0;
};
Window window_of(EasternSeconds now, int hours);

struct SearchQuery {
    std::optional<std::string> ip;
    std::optional<std::int64_t> port;
    std::optional<std::string> user;
    std::optional<std::string> text; // words that must all stand in the payload
    std::optional<EasternSeconds> from;
    std::optional<EasternSeconds> to; // exclusive
    std::size_t page = 1;
    std::size_t page_size = PAGE_SIZE; // 0: every match (exports)
};

struct FoundEvent {
    std::int64_t id = 0;
    EventRow row;
};

// Matches are counted up to this many, or to the end of the page asked when it lies
// further: a common word or address would otherwise cost a walk over all its events.
inline constexpr std::size_t COUNT_LIMIT = 10'000;

struct SearchPage {
    std::int64_t total = 0;         // matches over all pages; with `more`, at least this many
    bool more = false;              // there are more matches than `total`
    std::vector<FoundEvent> events; // newest first
};

struct SourceTimeline {
    std::string src_ip;
    std::int64_t total = 0;
    std::vector<FoundEvent> events; // oldest first, at most `limit`
    std::vector<Count> logins;      // "user / password" pairs with their counts
};

} // namespace vantrel::history
