/*
 * Turns one JSON event line from a log file into an RFC 5424 syslog message. The body is either
 * the line itself with `sensor` and `event_id` members spliced in before its closing brace, or a
 * CEF record built from selected members. event_id hashes where the line sits into a stable hex
 * id. event_time reads the Eastern display timestamp and gives it an offset of -4 or -5 by the UTC
 * month. fitted_syslog_message builds the whole message first and, only when it is over the limit,
 * binary-searches the longest cut of string members that still fits.
 */
#include "forward/syslog_format.h"

#include "core/json_text.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <algorithm>

namespace vantrel::forward {

namespace {

constexpr std::string_view HEX = "0123456789abcdef";

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
    // January and February count as months 11 and 12 of the year before, so the leap day is the
    // last day of a year that starts in March.
    y -= m <= 2;
    // Floor division into 400-year eras, so negative years also land in the right era; for example
    // y = 2024 gives era 5 and yoe 24.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The constant moves day 0 to 1970-01-01: that date has y = 1969, era 4, yoe 369, doy 306 and
    // doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

int utc_month_of(std::int64_t seconds) {
    // Floor division, so a negative count falls on the day before: -1 second gives day -1
    // (1969-12-31), not day 0.
    const std::chrono::sys_days day{std::chrono::days{seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400}};
    return static_cast<int>(static_cast<unsigned>(std::chrono::year_month_day{day}.month()));
}

// Reads the `n` digits at `pos` as a decimal number. The caller must have checked that `pos + n`
// lies within `s`. It returns false on the first non-digit, and `out` then holds only the digits
// read so far.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// CEF header fields escape "\" and "|"; extension values "\", "=" and line breaks.
std::string cef_header(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '|') out += '\\';
        if (c == '\r' || c == '\n') c = ' ';
        out += c;
    }
    return out;
}

// Only the backslash and "=" get a backslash in front; CR and LF become the two-character texts \r
// and \n.
std::string cef_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '=': out += "\\="; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

// A member's value as plain text: strings as they are, anything else as its JSON text.
std::string member_text(const nlohmann::ordered_json& value) {
    // A port given as the number 22 becomes "22", in whatever form json_text writes it.
    return value.is_string() ? value.get<std::string>() : json_text(value);
}

// A missing, non-string or unknown severity scores 5, the same as MEDIUM.
int cef_severity(const nlohmann::ordered_json& event) {
    const auto it = event.find("severity");
    if (it == event.end() || !it->is_string()) return 5;
    const auto& s = it->get_ref<const std::string&>();
    if (s == "CRITICAL") return 10;
    if (s == "HIGH") return 8;
    if (s == "MEDIUM") return 5;
    if (s == "LOW") return 3;
    return 5;
}

// The header name comes from threat_type, or else from the port. The extension pairs follow in a
// fixed order, and each is added only when its member exists. The finished text then has every
// byte outside printable ASCII escaped.
std::string cef_record(const nlohmann::ordered_json& event, const MessageContext& context, std::string_view id) {
    std::string port;
    if (const auto it = event.find("target_port"); it != event.end()) port = member_text(*it);
    std::string name;
    if (const auto it = event.find("threat_type"); it != event.end() && it->is_string()) {
        name = it->get<std::string>();
    } else {
        // With target_port 2222 and no string threat_type, the name is "Connection to decoy port
        // 2222"; with no port at all it ends in "?".
        name = "Connection to decoy port " + (port.empty() ? std::string("?") : port);
    }
    // HONEYPOT_VERSION must expand to a string literal, because it is joined to the literals
    // around it at compile time.
    std::string out = "CEF:0|Vantrel|Honeypot Vantrel|" HONEYPOT_VERSION "|decoy-event|" + cef_header(name) + "|" +
                      std::to_string(cef_severity(event)) + "|";
    std::string ext;
    // Keys are fixed literals, so only the value is escaped; the pairs are separated by single
    // spaces.
    const auto add = [&](std::string_view key, std::string_view value) {
        if (!ext.empty()) ext += ' ';
        ext.append(key).append("=").append(cef_value(value));
    };
    std::string display;
    if (const auto it = event.find("timestamp"); it != event.end() && it->is_string()) {
        display = it->get<std::string>();
        // rt is present only when the text parses as a display timestamp, while cs1 below keeps
        // any non-empty timestamp string as written.
        if (const auto t = event_time(display)) add("rt", std::to_string(t->utc_millis));
    }
    if (const auto it = event.find("src_ip"); it != event.end()) add("src", member_text(*it));
    if (!port.empty()) add("dpt", port);
    if (const auto it = event.find("threat_type"); it != event.end()) add("cat", member_text(*it));
    add("externalId", id);
    add("dvchost", context.sensor);
    if (!display.empty()) {
        add("cs1Label", "eventTimestamp");
        add("cs1", display);
    }
    if (const auto it = event.find("protocol"); it != event.end()) add("app", member_text(*it));
    if (const auto it = event.find("payload"); it != event.end()) add("msg", member_text(*it));
    // CEF is carried as text: keep it pure ASCII like every other text of ours.
    std::string ascii;
    for (unsigned char c : out + ext) {
        if (c >= 0x20 && c < 0x7f) {
            ascii += static_cast<char>(c);
        } else {
            ascii += "\\u00";
            ascii += HEX[c >> 4];
            ascii += HEX[c & 15];
        }
    }
    return ascii;
}

} // namespace

// The parts are joined with newlines. With generation 0 the last part is left out, so a first file
// gets the same ids as when no generation is passed. Only the first 16 digest bytes are kept,
// which gives 32 hex digits.
std::string event_id(std::string_view sensor, std::string_view file_name, std::uint64_t offset,
                     std::uint64_t generation) {
    std::string input;
    input.append(sensor).append(1, '\n').append(file_name).append(1, '\n').append(std::to_string(offset));
    if (generation > 0)
        input.append(1, '\n').append(std::to_string(generation));
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < 16 && i < length; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 15];
    }
    return out;
}

// Needs the exact 28-character layout. "04-07-2025 @ 12:00:02 PM EST" gives hour24 12, shift -4,
// utc = local + 14400, and the text "2025-07-04T12:00:02-04:00".
std::optional<EventTime> event_time(std::string_view s) {
    // dd-mm-YYYY @ hh:mm:ss AM EST
    if (s.size() != 28 || s[2] != '-' || s[5] != '-' || s.substr(10, 3) != " @ " || s[15] != ':' || s[18] != ':' ||
        s[21] != ' ' || s.substr(24) != " EST") {
        return std::nullopt;
    }
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (!digits(s, 0, 2, day) || !digits(s, 3, 2, month) || !digits(s, 6, 4, year) || !digits(s, 13, 2, hour) ||
        !digits(s, 16, 2, minute) || !digits(s, 19, 2, second)) {
        return std::nullopt;
    }
    const auto half = s.substr(22, 2);
    if ((half != "AM" && half != "PM") || hour < 1 || hour > 12 || minute > 59 || second > 59 || year < 1000) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok()) return std::nullopt;
    // 12 AM becomes 0, 12 PM stays 12, and 1 PM becomes 13.
    const int hour24 = hour % 12 + (half == "PM" ? 12 : 0);
    const std::int64_t local = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                               hour24 * 3600 + minute * 60 + second;
    // The shift is chosen by the UTC month: find the one that agrees with itself.
    int shift = -5;
    // local + 4 h is the UTC time under a -4 offset. For 15-12-2025 10:00 AM that time is still in
    // December, so the shift stays -5 and utc = local + 18000.
    if (const int m = utc_month_of(local + 4 * 3600); m >= 3 && m <= 11) {
        shift = -4;
    }
    const std::int64_t utc = local - shift * 3600;
    char text[64];
    // The shift is always 4 or 5, so the single "%d" after "-0" gives "-04:00" or "-05:00".
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d-0%d:00", year, month, day, hour24, minute, second,
                  -shift);
    return EventTime{text, utc * 1000};
}

// Trailing spaces, tabs and CR are trimmed before parsing so that the splice below finds the
// closing brace last. The timestamp stays empty when it is missing or does not parse.
std::optional<EventMessage> event_message(std::string_view line, const MessageContext& context, std::string_view id) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    // With exceptions turned off, bad text gives a discarded value instead of throwing.
    auto event = nlohmann::ordered_json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object()) {
        return std::nullopt;
    }
    EventMessage message;
    if (const auto it = event.find("timestamp"); it != event.end() && it->is_string()) {
        if (const auto t = event_time(it->get_ref<const std::string&>())) message.timestamp = t->rfc3339;
    }
    if (context.format == Format::cef) {
        message.body = cef_record(event, context, id);
        return message;
    }
    // The line cannot be empty here, because an empty line never parses to an object. If it does
    // not end in the object's brace, it is serialized again rather than spliced.
    if (line.back() != '}' || line.find('\0') != std::string_view::npos) {
        // The JSON reader stops at a NUL (as a crash can leave in a file): the line's own bytes
        // are then no JSON text, so the object it read is written anew.
        event["sensor"] = context.sensor;
        event["event_id"] = std::string(id);
        message.body = json_text(event);
        return message;
    }
    // The line as it stands, byte for byte, with the two members added before its brace.
    std::string out(line.substr(0, line.size() - 1));
    if (!event.empty()) out += ", ";
    out += "\"sensor\": ";
    append_json_string(out, context.sensor);
    out += ", \"event_id\": ";
    append_json_string(out, id);
    out += '}';
    message.body = std::move(out);
    return message;
}

std::optional<std::string> fitted_syslog_message(std::string_view line, const MessageContext& context,
                                                 std::string_view id, std::size_t max_size) {
    const auto whole = event_message(line, context, id);
    if (!whole)
        return std::nullopt;
    auto message = rfc5424_message(whole->timestamp, context, whole->body);
    if (message.size() <= max_size)
        return message;

    // Parsed again only on this slower path. The copy taken in each trial below starts from the
    // untouched texts.
    const auto event = nlohmann::ordered_json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object())
        return std::nullopt;
    // Every text longer than `cap` bytes cut to it: the longest texts give up the same.
    const auto message_with_cap = [&](std::size_t cap) {
        // Each cap works on a fresh copy, so cuts from earlier trials never add up.
        auto record = event;
        for (auto& [key, value] : record.items()) {
            if (!value.is_string())
                continue;
            const auto& text = value.get_ref<const std::string&>();
            // Only top-level string values are cut. Keys, numbers and nested objects or arrays
            // stay whole.
            if (text.size() <= cap)
                continue;
            std::size_t kept = cap;
            // Never inside a UTF-8 sequence.
            while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xc0) == 0x80)
                --kept;
            value = text.substr(0, kept) + std::string(CUT_MARKER);
        }
        // The CEF body gets no truncation flag; only its texts carry CUT_MARKER.
        if (context.format == Format::cef) {
            return rfc5424_message(whole->timestamp, context, cef_record(record, context, id));
        }
        record["sensor"] = context.sensor;
        record["event_id"] = std::string(id);
        // The JSON body is now serialized from the parsed record, not taken byte for byte from the
        // line.
        record["truncated"] = true;
        return rfc5424_message(whole->timestamp, context, json_text(record));
    };
    // The search only needs to look at caps from 0 up to the longest string length.
    std::size_t longest = 0;
    for (const auto& [key, value] : event.items()) {
        if (value.is_string())
            longest = std::max(longest, value.get_ref<const std::string&>().size());
    }
    // The largest cap that fits: `low` always fits, `high` never does.
    std::size_t low = 0, high = longest;
    // Cap 0 gives the shortest body: every non-empty text is reduced to CUT_MARKER alone. If even
    // that is too big, nothing can fit.
    message = message_with_cap(0);
    if (message.size() > max_size)
        return std::nullopt;
    // Each trial halves the range, so a longest text of 1000 bytes takes about 10 message builds.
    while (high - low > 1) {
        const std::size_t middle = low + (high - low) / 2;
        (message_with_cap(middle).size() <= max_size ? low : high) = middle;
    }
    // The loop keeps only the bounds, so the fitting message is built once more at `low`.
    return message_with_cap(low);
}

// The header fields are written as given; valid_header_field is the check for them.
std::string rfc5424_message(std::string_view timestamp, const MessageContext& context, std::string_view body) {
    std::string out = "<133>1 ";
    out.append(timestamp.empty() ? std::string_view("-") : timestamp);
    out += ' ';
    out += context.sensor;
    out += ' ';
    out += context.app_name;
    out += " - event - ";
    out.append(body);
    return out;
}

// The length is the message's byte count in decimal: a 5-byte message is written as "5 " followed
// by its bytes.
void append_octet_counted(std::string& out, std::string_view message) {
    out += std::to_string(message.size());
    out += ' ';
    out.append(message);
}

// Accepts only bytes 33..126, so space, control characters and any non-ASCII byte are all refused.
bool valid_header_field(std::string_view text, std::size_t max_length) {
    if (text.empty() || text.size() > max_length) return false;
    for (unsigned char c : text) {
        if (c < 33 || c > 126) return false;
    }
    return true;
}

} // namespace vantrel::forward
