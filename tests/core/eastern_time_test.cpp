/*
 * Checks the conversion of instants to Eastern display text and daily log names. est_timestamp
 * renders a UTC instant as "DD-MM-YYYY @ hh:mm:ss AM/PM EST", and log_file_name builds the daily
 * file name from the result of to_eastern. parse_to_est turns a JSON value into that same display
 * text, using a supplied now for values that carry nothing. Both tables check the whole text, so
 * any change of format, offset or fallback shows up here.
 */
#include "core/eastern_time.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using namespace std::chrono;

// Builds an instant from UTC calendar fields by adding the hours, minutes and seconds to midnight
// of that day.
TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi = 0, int s = 0) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// The offset follows the UTC month rather than the day the clocks change: 02:00 UTC on 1 March
// moves back four hours to 22:00 on 28 February, while 04:30 UTC on 1 December moves back five
// hours to 23:30 on 30 November. The label reads EST in both cases, and the file is named for the
// Eastern date, not the UTC one.
TEST(EasternTime, FixedMonthRule) {
    struct Row {
        const char* name;
        TimePoint at;
        std::string display;
        std::string file;
    } rows[] = {
        {"1 March, month 3 already -4", utc(2025, 3, 1, 2), "28-02-2025 @ 10:00:00 PM EST",
         "honeypot_events_2025-02-28.log"},
        {"1 December -5", utc(2025, 12, 1, 4, 30), "30-11-2025 @ 11:30:00 PM EST", "honeypot_events_2025-11-30.log"},
        {"new year", utc(2026, 1, 1, 4), "31-12-2025 @ 11:00:00 PM EST", "honeypot_events_2025-12-31.log"},
        {"noon", utc(2025, 7, 4, 16), "04-07-2025 @ 12:00:00 PM EST", "honeypot_events_2025-07-04.log"},
        {"midnight", utc(2025, 7, 4, 4), "04-07-2025 @ 12:00:00 AM EST", "honeypot_events_2025-07-04.log"},
        {"fractions cut", utc(2025, 7, 4, 16, 0, 59) + milliseconds{999}, "04-07-2025 @ 12:00:59 PM EST",
         "honeypot_events_2025-07-04.log"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(est_timestamp(r.at), r.display) << r.name;
        EXPECT_EQ(log_file_name(to_eastern(r.at)), r.file) << r.name;
        // Each row's text is 28 characters, because fractions of a second are cut rather than
        // rounded: 12:00:59.999 shows as 12:00:59.
        EXPECT_EQ(est_timestamp(r.at).size(), 28u) << r.name;
    }
}

// Null, empty, zero, false and an empty array give now's text, but three blanks give an empty
// text. A text already holding hh:mm AM EST gains :00. A date-time anywhere in the text is read as
// UTC, with any fraction or offset dropped. Text it cannot read, a whole number among them, comes
// back unchanged.
TEST(EasternTime, ParseToEstTable) {
    const TimePoint now = utc(2025, 7, 4, 16);
    const std::string now_text = "04-07-2025 @ 12:00:00 PM EST";
    using J = nlohmann::json;
    struct Row {
        const char* name;
        J value;
        std::string expected;
    } rows[] = {
        {"null", nullptr, now_text},
        {"empty string", "", now_text},
        {"number zero", 0, now_text},
        {"false", false, now_text},
        {"empty array", J::array(), now_text},
        {"three spaces", "   ", ""},
        {"no seconds", "01-02-2025 @ 09:05 PM EST", "01-02-2025 @ 09:05:00 PM EST"},
        {"already whole", "01-02-2025 @ 09:05:07 PM EST", "01-02-2025 @ 09:05:07 PM EST"},
        {"two short times", "a @ 09:05 AM EST and b @ 10:15 PM EST", "a @ 09:05:00 AM EST and b @ 10:15:00 PM EST"},
        {"at and EST anywhere", "user@TEST", "user@TEST"},
        {"ISO Z", "2025-07-04T13:05:09Z", "04-07-2025 @ 09:05:09 AM EST"},
        {"offset ignored", "2025-07-04 13:05:09.123+02:00", "04-07-2025 @ 09:05:09 AM EST"},
        {"embedded, January", "seen 2025-01-15 03:00:00 here", "14-01-2025 @ 10:00:00 PM EST"},
        {"month read from text", "2025-03-01T02:00:00", "28-02-2025 @ 10:00:00 PM EST"},
        {"previous day", "2025-07-04T00:30:00", "03-07-2025 @ 08:30:00 PM EST"},
        {"tab separator", "2025-07-04\t13:05:09", "04-07-2025 @ 09:05:09 AM EST"},
        {"lower-case t", "2025-07-04t13:05:09", "2025-07-04t13:05:09"},
        {"no seconds ISO", "2025-07-04T13:05", "2025-07-04T13:05"},
        {"30 February", "2025-02-30T10:00:00", "2025-02-30T10:00:00"},
        {"hour 24", "2025-07-04T24:00:00", "2025-07-04T24:00:00"},
        {"second 60", "2025-07-04T23:59:60", "2025-07-04T23:59:60"},
        {"leaves year 1", "0001-01-01T03:00:00", "0001-01-01T03:00:00"},
        {"whole number", 1700000000, "1700000000"},
        {"trimmed", "  2025-07-04T13:05:09Z \n", "04-07-2025 @ 09:05:09 AM EST"},
        {"arabic-indic digits", "\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA5-07-04T13:05:09", "04-07-2025 @ 09:05:09 AM EST"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(parse_to_est(&r.value, now), r.expected) << r.name;
    }
    // A null pointer counts as an absent value and gives now's text, like a JSON null.
    EXPECT_EQ(parse_to_est(static_cast<const nlohmann::json*>(nullptr), now), now_text) << "absent";
}

} // namespace
} // namespace vantrel
