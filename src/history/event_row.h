#pragma once

#include "core/eastern_time.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::history {

// Times in the index are Eastern civil times counted as seconds from 1970-01-01 00:00 (no
// zone): the log files, the display timestamps and the hours of the charts all go by the
// Eastern clock, so one day of the index is one daily file.
using EasternSeconds = std::int64_t;
inline constexpr EasternSeconds SECONDS_PER_HOUR = 3600;
inline constexpr EasternSeconds SECONDS_PER_DAY = 86400;

EasternSeconds eastern_seconds(const CivilTime& est);
CivilTime civil_from_eastern_seconds(EasternSeconds seconds);
// The Eastern instant of a UTC time.
EasternSeconds eastern_seconds_of(TimePoint utc);
// "dd-mm-YYYY @ hh:mm:ss AM EST" to seconds; nullopt for any other text.
std::optional<EasternSeconds> parse_display_timestamp(std::string_view text);
// "YYYY-MM-DD HH:MM:SS"
std::string eastern_text(EasternSeconds seconds);
// The day of a daily file name ("honeypot_events_2025-07-04.log"); nullopt for other names.
std::optional<EasternSeconds> day_of_log_file(std::string_view file_name);

// What the alert rules make of an event: the same texts the console shows.
struct EventFacts {
    std::string severity;
    std::string threat_type;
    std::string src_ip;
    std::string target_port; // text form of the port value
    std::string payload;
};
// nullopt: the event gives no alert, so it has no row either.
using Classifier = std::function<std::optional<EventFacts>(const nlohmann::json& event)>;
// Takes severity and threat type as the line carries them (empty when absent); for callers
// without the alert rules at hand.
std::optional<EventFacts> plain_facts(const nlohmann::json& event);

struct Login {
    std::string user;
    std::string password;
    bool operator==(const Login&) const = default;
};

// One event of the index, with where its line stands in its daily file.
struct EventRow {
    std::string file; // the daily file's name
    std::int64_t offset = 0;
    EasternSeconds time = 0;
    std::string src_ip;
    std::int64_t port = -1; // -1 when the port value holds no port number
    std::string threat_type;
    std::string severity;
    std::string protocol;
    std::string country; // empty when not known
    std::string network;
    std::string payload;
    std::vector<Login> logins;
};

// One line of a daily file into its row; nullopt for blank lines, lines that are not a JSON
// object and events the rules make no alert of. A line without a readable timestamp counts
// at the start of its file's day (`day_start`). Never throws.
std::optional<EventRow> row_from_line(std::string_view line, const Classifier& classify, EasternSeconds day_start);

} // namespace vantrel::history
