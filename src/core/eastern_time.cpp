/*
 * Converts UTC times to Eastern display text, and turns any JSON timestamp value into that text.
 * to_eastern shifts a time by -4 or -5 hours, chosen from the UTC month, and civil_of splits the
 * result into fields. display_timestamp and log_file_name format those fields. parse_to_est, for
 * either JSON type, runs parse_any's steps in order: empty values become now, display timestamps
 * get missing seconds added, the first ISO-like date-time is converted from UTC, and anything else
 * comes back trimmed.
 */
#include "core/eastern_time.h"

#include "core/json_text.h"
#include "core/text_util.h"

#include <cstdio>

namespace vantrel {
namespace {

using namespace std::chrono;

int eastern_shift_hours(int utc_month) { return (utc_month >= 3 && utc_month <= 11) ? -4 : -5; }

CivilTime civil_of(sys_seconds t) {
    // floor<days> rounds toward the past, so a time before 1970 still gets a non-negative time of
    // day.
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss hms{t - day};
    return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(hms.hours().count()),
            static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count())};
}

std::string two(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

// "@ dd:dd AM EST" / "PM" at position i of cps (digits of any script)?
bool short_time_at(const std::u32string& c, std::size_t i) {
    static const std::u32string tail = U" EST";
    // The pattern "@ 08:30 AM EST" is 14 code points. Checking the length first keeps every index
    // below in range.
    if (i + 14 > c.size()) return false;
    if (c[i] != U'@' || c[i + 1] != U' ') return false;
    if (unicode_digit_value(c[i + 2]) < 0 || unicode_digit_value(c[i + 3]) < 0) return false;
    if (c[i + 4] != U':') return false;
    if (unicode_digit_value(c[i + 5]) < 0 || unicode_digit_value(c[i + 6]) < 0) return false;
    if (c[i + 7] != U' ') return false;
    if (!((c[i + 8] == U'A' || c[i + 8] == U'P') && c[i + 9] == U'M')) return false;
    return c.compare(i + 10, 4, tail) == 0;
}

bool is_valid_civil(int y, int mo, int d, int h, int mi, int s) {
    // Day validity, leap days included, is left to year_month_day::ok, so 2023-02-29 fails and
    // 2024-02-29 passes.
    if (y < 1 || y > 9999 || mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 59) return false;
    return year_month_day{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}}.ok();
}

template <class Json> std::string parse_any(const Json* value, TimePoint now) {
    // 1. Empty values (absent, null, "", 0, false, [] or {}) mean "now".
    if (value == nullptr || value->is_null() || (value->is_string() && value->template get_ref<const std::string&>().empty()) ||
        (value->is_boolean() && !value->template get<bool>()) ||
        (value->is_number() && value->template get<double>() == 0.0) ||
        ((value->is_array() || value->is_object()) && value->empty())) {
        return est_timestamp(now);
    }
    // 2. Its text, trimmed.
    std::string raw;
    if (value->is_string()) {
        raw = utf8_replace_invalid(value->template get_ref<const std::string&>());
    } else if (value->is_number_integer() || value->is_number_unsigned()) {
        raw = value->dump();
    } else {
        // Floating numbers, true, and non-empty arrays or objects are written out by json_text and
        // go through the same steps.
        raw = json_text(nlohmann::ordered_json(*value));
    }
    std::string text = trim_unicode(raw);

    // 3. Already a display timestamp; add ":00" seconds to times written without them.
    if (text.find('@') != std::string::npos && text.find("EST") != std::string::npos) {
        std::u32string c = utf8_to_u32(text);
        std::u32string out;
        out.reserve(c.size() + 8);
        bool changed = false;
        for (std::size_t i = 0; i < c.size();) {
            if (short_time_at(c, i)) {
                // For example, "15-03-2025 @ 08:30 AM EST" becomes "15-03-2025 @ 08:30:00 AM EST".
                // The original digits are copied unchanged.
                out.append(c, i, 7); // "@ hh:mm"
                out += U":00 ";
                out.append(c, i + 8, 2); // AM / PM
                out += U" EST";
                i += 14;
                changed = true;
            } else {
                out.push_back(c[i++]);
            }
        }
        // A text holding both '@' and "EST" is returned here even when no short time matched, so
        // it never reaches the date search below.
        return changed ? u32_to_utf8(out) : text;
    }

    // 4. The first "YYYY-MM-DD[T or space]hh:mm:ss" anywhere, taken as UTC.
    std::u32string c = utf8_to_u32(text);
    static constexpr std::size_t N = 19;
    // For example, in "at 2025-07-04T12:00:00Z" the match starts at index 3. July gives -4 h, so
    // the result is "04-07-2025 @ 08:00:00 AM EST".
    for (std::size_t i = 0; i + N <= c.size(); ++i) {
        auto num = [&](std::size_t at, std::size_t len) {
            int v = 0;
            for (std::size_t k = 0; k < len; ++k) {
                int d = unicode_digit_value(c[at + k]);
                if (d < 0) return -1;
                v = v * 10 + d;
            }
            return v;
        };
        int y = num(i, 4), mo = num(i + 5, 2), d = num(i + 8, 2), h = num(i + 11, 2), mi = num(i + 14, 2),
            s = num(i + 17, 2);
        if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0) continue;
        if (c[i + 4] != U'-' || c[i + 7] != U'-' || c[i + 13] != U':' || c[i + 16] != U':') continue;
        if (!(c[i + 10] == U'T' || is_unicode_space(c[i + 10]))) continue;
        // The first match decides; an impossible date does not send us looking further.
        if (!is_valid_civil(y, mo, d, h, mi, s)) return text;
        sys_seconds utc = sys_days{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}} +
                          hours{h} + minutes{mi} + seconds{s};
        CivilTime est = civil_of(utc + hours{eastern_shift_hours(mo)});
        // The shift can leave the supported range: 0001-01-01 03:00:00 minus 5 hours falls in year
        // 0, so the text is returned unchanged.
        if (est.year < 1 || est.year > 9999) return text;
        return display_timestamp(est);
    }
    // 5. Anything else stays as it was written.
    return text;
}

} // namespace

Clock system_clock() {
    return [] { return std::chrono::system_clock::now(); };
}

CivilTime utc_civil(TimePoint utc) { return civil_of(floor<seconds>(utc)); }

CivilTime to_eastern(TimePoint utc) {
    auto t = floor<seconds>(utc);
    int month = utc_civil(utc).month;
    // The shift is chosen from the UTC month, not the Eastern one. So 2025-03-01T02:00Z gets -4 h
    // and becomes 2025-02-28 22:00 Eastern.
    return civil_of(t + hours{eastern_shift_hours(month)});
}

CivilTime get_est_now() { return to_eastern(std::chrono::system_clock::now()); }

std::string display_timestamp(const CivilTime& est) {
    // Hours 0 and 12 both show as 12: 00:15 gives "12:15:00 AM" and 12:15 gives "12:15:00 PM",
    // while 13:05 shows as "01:05:00 PM".
    int h12 = est.hour % 12 == 0 ? 12 : est.hour % 12;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s-%s-%04d @ %s:%s:%s %s EST", two(est.day).c_str(), two(est.month).c_str(),
                  est.year, two(h12).c_str(), two(est.minute).c_str(), two(est.second).c_str(),
                  est.hour < 12 ? "AM" : "PM");
    return buf;
}

std::string est_timestamp(TimePoint utc) { return display_timestamp(to_eastern(utc)); }
std::string est_timestamp_now() { return est_timestamp(std::chrono::system_clock::now()); }

std::string log_file_name(const CivilTime& est) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "honeypot_events_%04d-%02d-%02d.log", est.year, est.month, est.day);
    return buf;
}

std::string parse_to_est(const nlohmann::json* value, TimePoint now) { return parse_any(value, now); }
std::string parse_to_est(const nlohmann::ordered_json* value, TimePoint now) { return parse_any(value, now); }

} // namespace vantrel
