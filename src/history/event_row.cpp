/*
 * Turns lines of the daily log files into index rows and does the Eastern civil-time arithmetic
 * they need. Times are counts of seconds on the Eastern wall clock, with no offset applied, so
 * eastern_seconds and civil_from_eastern_seconds convert back and forth between calendar fields
 * and that count. row_from_line cleans and parses a raw line and takes its alert facts from the
 * classifier, or from plain_facts when there is none. Its time comes from the display timestamp
 * and falls back to the day start that day_of_log_file gives for the file's name.
 */
#include "history/event_row.h"

#include "core/text_util.h"

#include <chrono>
#include <cstdio>

namespace vantrel::history {
namespace {

// Numbers and other non-string values give an empty text; they are not converted.
std::string text_of(const nlohmann::json& event, const char* key) {
    const auto it = event.find(key);
    if (it == event.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

bool all_digits(std::string_view text) {
    if (text.empty())
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

// Whole days times 86400 plus the time of day: 1970-01-02 01:00:00 gives 86400 + 3600 = 90000.
EasternSeconds eastern_seconds(const CivilTime& est) {
    using namespace std::chrono;
    const sys_days day{year{est.year} / month{static_cast<unsigned>(est.month)} /
                       std::chrono::day{static_cast<unsigned>(est.day)}};
    return static_cast<EasternSeconds>(day.time_since_epoch().count()) * SECONDS_PER_DAY + est.hour * 3600 +
           est.minute * 60 + est.second;
}

CivilTime civil_from_eastern_seconds(EasternSeconds seconds) {
    using namespace std::chrono;
    // Floor division: -1 gives day -1 and rest 86399, which is 1969-12-31 23:59:59.
    EasternSeconds days_count = seconds / SECONDS_PER_DAY;
    EasternSeconds rest = seconds % SECONDS_PER_DAY;
    if (rest < 0) {
        rest += SECONDS_PER_DAY;
        --days_count;
    }
    const year_month_day ymd{sys_days{days{days_count}}};
    return {static_cast<int>(ymd.year()),
            static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(static_cast<unsigned>(ymd.day())),
            static_cast<int>(rest / 3600),
            static_cast<int>(rest % 3600 / 60),
            static_cast<int>(rest % 60)};
}

EasternSeconds eastern_seconds_of(TimePoint utc) {
    return eastern_seconds(to_eastern(utc));
}

// The length check comes first, so every read of `number` stays within the text. A non-digit gives
// -1, which the range checks below then reject. Days above 31 and dates such as 31-02 are left to
// ok().
std::optional<EasternSeconds> parse_display_timestamp(std::string_view text) {
    // Exactly the form the producers write: 28 characters for four-digit years.
    if (text.size() != 28 || text.substr(10, 3) != " @ " || text.substr(24) != " EST")
        return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t n) -> int {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return -1;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    const int day = number(0, 2), month = number(3, 2), year = number(6, 4);
    const int hour12 = number(13, 2), minute = number(16, 2), second = number(19, 2);
    const std::string_view half = text.substr(22, 2);
    if (text[2] != '-' || text[5] != '-' || text[15] != ':' || text[18] != ':' || text[21] != ' ')
        return std::nullopt;
    if (day < 1 || month < 1 || month > 12 || year < 1000 || hour12 < 1 || hour12 > 12 || minute < 0 || minute > 59 ||
        second < 0 || second > 59 || (half != "AM" && half != "PM"))
        return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                          std::chrono::day{static_cast<unsigned>(day)}};
    if (!ymd.ok())
        return std::nullopt;
    // 12 AM becomes 0 and 12 PM stays 12.
    const int hour = hour12 % 12 + (half == "PM" ? 12 : 0);
    return eastern_seconds({year, month, day, hour, minute, second});
}

std::string eastern_text(EasternSeconds seconds) {
    const CivilTime t = civil_from_eastern_seconds(seconds);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return buf;
}

// Only names of the exact length are accepted. "honeypot_events_2025-07-04.log" gives 2025-07-04
// 00:00 in Eastern seconds. The digit checks run before stoi, so stoi cannot throw.
std::optional<EasternSeconds> day_of_log_file(std::string_view name) {
    constexpr std::string_view prefix = "honeypot_events_";
    constexpr std::string_view suffix = ".log";
    if (name.size() != prefix.size() + 10 + suffix.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - suffix.size()) != suffix)
        return std::nullopt;
    const std::string_view date = name.substr(prefix.size(), 10);
    if (date[4] != '-' || date[7] != '-' || !all_digits(date.substr(0, 4)) || !all_digits(date.substr(5, 2)) ||
        !all_digits(date.substr(8, 2)))
        return std::nullopt;
    const int year = std::stoi(std::string(date.substr(0, 4)));
    const int month = std::stoi(std::string(date.substr(5, 2)));
    const int day = std::stoi(std::string(date.substr(8, 2)));
    const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                          std::chrono::day{static_cast<unsigned>(day)}};
    if (!ymd.ok())
        return std::nullopt;
    return eastern_seconds({year, month, day, 0, 0, 0});
}

std::optional<EventFacts> plain_facts(const nlohmann::json& event) {
    EventFacts facts;
    facts.severity = text_of(event, "severity");
    facts.threat_type = text_of(event, "threat_type");
    const auto src = event.find("src_ip");
    facts.src_ip = src == event.end() ? "0.0.0.0" : src->is_string() ? src->get<std::string>() : src->dump();
    const auto port = event.find("target_port");
    facts.target_port = port == event.end() ? "0" : port->is_string() ? port->get<std::string>() : port->dump();
    const auto payload = event.find("payload");
    facts.payload = payload == event.end() ? "[Empty Connection]"
                    : payload->is_string() ? payload->get<std::string>()
                                           : payload->dump();
    return facts;
}

// The whole body is inside a try, so a throw from cleaning, parsing, the classifier or a
// conversion becomes nullopt.
std::optional<EventRow> row_from_line(std::string_view raw, const Classifier& classify, EasternSeconds day_start) {
    try {
        // Invalid UTF-8 is replaced before trimming and parsing, so the parser gets well-formed
        // text.
        const std::string line = trim_unicode(utf8_replace_invalid(raw));
        if (line.empty())
            return std::nullopt;
        const auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_discarded() || !event.is_object())
            return std::nullopt;
        const std::optional<EventFacts> facts = classify ? classify(event) : plain_facts(event);
        if (!facts)
            return std::nullopt;
        EventRow row;
        row.time = day_start;
        const auto ts = event.find("timestamp");
        // There are three cases. A display timestamp is used as it is. An empty text keeps the day
        // start. Any other text is converted by parse_to_est against the current time and read
        // back in display form, and if that read fails the day start stays.
        if (ts != event.end() && ts->is_string()) {
            if (const auto t = parse_display_timestamp(ts->get_ref<const std::string&>()))
                row.time = *t;
            else if (ts->get_ref<const std::string&>().empty())
                ; // the empty text would stand for "now": the file's day is steadier
            else if (const auto shown = parse_display_timestamp(parse_to_est(&*ts, std::chrono::system_clock::now())))
                row.time = *shown;
        }
        row.src_ip = facts->src_ip;
        row.severity = facts->severity;
        row.threat_type = facts->threat_type;
        row.payload = facts->payload;
        std::string_view port = facts->target_port;
        // Only strings of one to six digits become a port: "22" gives 22, while "-1", "abc" or
        // "1234567" leave -1. Six digits always fit in stoll.
        if (!port.empty() && port.size() <= 6 && all_digits(port))
            row.port = std::stoll(std::string(port));
        row.protocol = text_of(event, "protocol");
        row.country = text_of(event, "country");
        row.network = text_of(event, "network");
        const auto logins = event.find("logins");
        // Array elements that are not objects are skipped; a missing user or password becomes an
        // empty text.
        if (logins != event.end() && logins->is_array()) {
            for (const auto& login : *logins) {
                if (!login.is_object())
                    continue;
                row.logins.push_back({text_of(login, "user"), text_of(login, "password")});
            }
        }
        return row;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace vantrel::history
