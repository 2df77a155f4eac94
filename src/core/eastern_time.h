#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace vantrel {

using TimePoint = std::chrono::system_clock::time_point;
// Source of "now" (UTC); tests hand in their own to cross midnight without waiting.
using Clock = std::function<TimePoint()>;
Clock system_clock();

// A civil date and time with no zone.
struct CivilTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    bool operator==(const CivilTime&) const = default;
};

CivilTime utc_civil(TimePoint utc);
// Fixed month rule: -4 h when the UTC month is 3..11, else -5 h.
CivilTime to_eastern(TimePoint utc);
CivilTime get_est_now();

// "%d-%m-%Y @ %I:%M:%S %p EST"
std::string display_timestamp(const CivilTime& est);
std::string est_timestamp(TimePoint utc);
std::string est_timestamp_now();

// "honeypot_events_%Y-%m-%d.log"
std::string log_file_name(const CivilTime& est);

// Any timestamp value of a line to a display text; `now` serves the empty cases.
// `value` null pointer means the member is absent.
std::string parse_to_est(const nlohmann::json* value, TimePoint now);
std::string parse_to_est(const nlohmann::ordered_json* value, TimePoint now);

} // namespace vantrel
