#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Turning event lines into syslog messages: pure functions, no I/O.
namespace vantrel::forward {

enum class Format { json, cef };

// Where a message comes from and how it is labelled.
struct MessageContext {
    std::string sensor;   // RFC 5424 HOSTNAME and the `sensor` member
    std::string app_name; // RFC 5424 APP-NAME
    Format format = Format::json;
};

// A stable identity for the event at `offset` of the log file `file_name` on `sensor`: the same
// line always gets the same id (so a collector can drop the copies a resend makes), and two
// sensors never share one. 32 lower-case hexadecimal digits. `generation` counts the files
// found in place of an earlier one under the same name (0 for the first, whose ids are those
// of a sensor that never saw a replacement), so the lines of each have ids of their own.
std::string event_id(std::string_view sensor, std::string_view file_name, std::uint64_t offset,
                     std::uint64_t generation = 0);

// The display timestamp of an event line ("04-07-2025 @ 12:00:02 PM EST") as an RFC 3339
// time with its Eastern offset ("2025-07-04T12:00:02-04:00"), and the UTC instant in
// milliseconds since 1970. nullopt when the text is not a display timestamp.
struct EventTime {
    std::string rfc3339;
    std::int64_t utc_millis = 0;
};
std::optional<EventTime> event_time(std::string_view display_timestamp);

// The message of one event line (without its line end): the body is the line itself with
// `sensor` and `event_id` appended (JSON), or the same fields as a CEF record; the timestamp is
// the event's own time in RFC 3339 (empty when its line has none we can read). nullopt when
// the line is not a JSON object (a torn or foreign line: nothing to forward).
struct EventMessage {
    std::string body;
    std::string timestamp;
};
std::optional<EventMessage> event_message(std::string_view line, const MessageContext& context, std::string_view id);

// What ends a text cut short to make a message fit.
inline constexpr std::string_view CUT_MARKER = "...[truncated]";

// The RFC 5424 message of an event line, made to fit `max_size` bytes: when it is too long
// the event's longest texts are cut to one length, as long as fits (each ending in
// CUT_MARKER), and the JSON body gets "truncated": true; every other member stays, and the
// body stays one valid record.
// nullopt when the line is not an event, or when even with its texts cut it cannot fit.
std::optional<std::string> fitted_syslog_message(std::string_view line, const MessageContext& context,
                                                 std::string_view id, std::size_t max_size);

// One RFC 5424 message: "<133>1 TIMESTAMP HOSTNAME APP-NAME - event - BODY" (facility local0,
// severity notice). `timestamp` empty gives the NILVALUE "-".
std::string rfc5424_message(std::string_view timestamp, const MessageContext& context, std::string_view body);

// RFC 6587 octet counting: "LENGTH SP MESSAGE", appended to `out`.
void append_octet_counted(std::string& out, std::string_view message);

// Texts RFC 5424 allows as HOSTNAME (1..255) and APP-NAME (1..48): printable ASCII without
// spaces.
bool valid_header_field(std::string_view text, std::size_t max_length);

} // namespace vantrel::forward
