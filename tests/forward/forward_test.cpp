/*
 * Tests the path of an event from the daily log files to a syslog collector. event_time turns a
 * line's display timestamp into RFC 3339 text and milliseconds, and event_message builds a JSON or
 * CEF body that carries the sensor and an event_id. rfc5424_message, append_octet_counted and
 * fitted_syslog_message frame that body and cut it down to a size limit. forward_settings reads
 * the forward member of the settings, and LogReader hands out whole lines with a Position that
 * save_cursor and load_cursor keep across restarts. Forwarder ties these together and counts sent,
 * cut and dropped events in metrics.
 */
#include "core/app_files.h"
#include "core/metrics.h"
#include "forward/forward_settings.h"
#include "forward/forwarder.h"
#include "forward/log_reader.h"
#include "forward/syslog_format.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>
#include <set>
#include <sstream>
#include <tuple>

using namespace vantrel;
using namespace vantrel::forward;
using vantrel::test::TempAppDir;

namespace {

// Sensor name, app name and body format shared by the formatting tests; the CEF context differs
// only in its format.
const MessageContext JSON_CONTEXT{"sensor-a", "HoneypotVantrel", Format::json};
const MessageContext CEF_CONTEXT{"sensor-a", "HoneypotVantrel", Format::cef};

// Every display timestamp here ends in EST, yet the offset is -4 or -5 hours, picked by the month
// of the UTC instant. For example, 12:00:02 PM on 4 July at -4 is 16:00:02 UTC, which is
// 1751644802.
TEST(ForwardFormat, EventTimeKeepsTheEasternOffsetOfTheUtcMonth) {
    struct Row {
        const char* display;
        const char* rfc3339; // empty: not a display timestamp
        std::int64_t utc_seconds;
    };
    // 12:00:00 AM is midnight, 00:00. Rows with an empty rfc3339 must be rejected: 30 February,
    // hour 13 with PM, missing seconds, an ISO string and an empty one.
    const Row rows[] = {
        {"04-07-2025 @ 12:00:02 PM EST", "2025-07-04T12:00:02-04:00", 1751644802},
        {"04-07-2025 @ 12:00:00 AM EST", "2025-07-04T00:00:00-04:00", 1751601600},
        {"14-01-2025 @ 10:00:00 PM EST", "2025-01-14T22:00:00-05:00", 1736910000},
        // 02:00 UTC on 1 March is already -4 h: 28 February 10 PM.
        {"28-02-2025 @ 10:00:00 PM EST", "2025-02-28T22:00:00-04:00", 1740794400},
        // 04:30 UTC on 1 December is -5 h: 30 November 11:30 PM.
        {"30-11-2025 @ 11:30:00 PM EST", "2025-11-30T23:30:00-05:00", 1764563400},
        {"30-02-2025 @ 10:00:00 PM EST", "", 0},
        {"04-07-2025 @ 13:00:00 PM EST", "", 0},
        {"04-07-2025 @ 12:00 PM EST", "", 0},
        {"2025-07-04T12:00:00Z", "", 0},
        {"", "", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.display);
        const auto t = event_time(row.display);
        if (*row.rfc3339 == '\0') {
            EXPECT_FALSE(t);
            continue;
        }
        ASSERT_TRUE(t);
        EXPECT_EQ(t->rfc3339, row.rfc3339);
        // utc_millis is the same instant as the rfc3339 text, counted in milliseconds.
        EXPECT_EQ(t->utc_millis, row.utc_seconds * 1000);
    }
}

// A JSON line's body is its own text with the closing brace replaced by the sensor and event_id
// members, so every escape in the line reaches the collector byte for byte. A trailing CR is
// dropped, and the timestamp is given as RFC 3339.
TEST(ForwardFormat, JsonBodyIsTheLineWithSensorAndEventId) {
    const std::string line = R"({"timestamp": "04-07-2025 @ 12:00:02 PM EST", "src_ip": "127.0.0.1", "target_port": 22, )"
                             R"("payload": "a \"q\" \u00e9\r\n", "protocol": "ssh"})";
    const auto m = event_message(line + "\r", JSON_CONTEXT, "abc");
    ASSERT_TRUE(m);
    // substr drops the line's final brace; the body goes on with the two added members.
    EXPECT_EQ(m->body, line.substr(0, line.size() - 1) + R"(, "sensor": "sensor-a", "event_id": "abc"})");
    EXPECT_EQ(m->timestamp, "2025-07-04T12:00:02-04:00");
    const auto doc = nlohmann::ordered_json::parse(m->body);
    EXPECT_EQ(doc["payload"], "a \"q\" \u00e9\r\n");
    EXPECT_EQ(doc["protocol"], "ssh");

    // An empty object gets no leading comma before the added members.
    EXPECT_EQ(event_message("{}", JSON_CONTEXT, "x")->body, R"({"sensor": "sensor-a", "event_id": "x"})");
    // A NUL after the object, as a crash can leave in a file: still one valid JSON body.
    const auto nul = event_message(std::string_view("{\"a\": 1}\r\0", 10), JSON_CONTEXT, "x");
    ASSERT_TRUE(nul);
    EXPECT_EQ(nul->body, R"({"a": 1, "sensor": "sensor-a", "event_id": "x"})");
    // The body ends where the first object closes, so the quoted b and the brace after the NULs
    // are not taken into it.
    const auto inner = event_message(std::string_view("{}\0\0\"b\"}", 8), JSON_CONTEXT, "x");
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->body, R"({"sensor": "sensor-a", "event_id": "x"})");
    // Only a complete JSON object is an event: empty, unfinished, array, string and non-JSON input
    // give no message.
    for (const char* bad : {"", "{\"timestamp\": \"04-07-2025", "[1, 2]", "\"text\"", "not json"}) {
        EXPECT_FALSE(event_message(bad, JSON_CONTEXT, "x")) << bad;
    }
}

TEST(ForwardFormat, CefEscapesHeaderAndExtension) {
    const std::string line = R"({"timestamp": "04-07-2025 @ 12:00:02 PM EST", "src_ip": "10.0.0.5", "target_port": 0, )"
                             R"("severity": "HIGH", "threat_type": "Odd|Name", "payload": "a=b\\c\nd \u00e9"})";
    const auto m = event_message(line, CEF_CONTEXT, "id1");
    ASSERT_TRUE(m);
    // The product version is read back from the body, between offset 31, just after
    // "CEF:0|Vantrel|Honeypot Vantrel|", and the next pipe, so the test does not fix it. HIGH maps
    // to severity 8, and rt is the event time in milliseconds.
    EXPECT_EQ(m->body, "CEF:0|Vantrel|Honeypot Vantrel|" + std::string(m->body.substr(31, m->body.find('|', 31) - 31)) +
                           "|decoy-event|Odd\\|Name|8|rt=1751644802000 src=10.0.0.5 dpt=0 cat=Odd|Name externalId=id1 "
                           "dvchost=sensor-a cs1Label=eventTimestamp cs1=04-07-2025 @ 12:00:02 PM EST "
                           "msg=a\\=b\\\\c\\nd \\u00c3\\u00a9");
    // A decoy's own line has no threat type: the name says the port.
    const auto plain = event_message(R"({"timestamp": "x", "src_ip": "1.2.3.4", "target_port": 23, "payload": ""})",
                                     CEF_CONTEXT, "id2");
    ASSERT_TRUE(plain);
    // Without a severity the level is 5, and a timestamp that is not in the display form leaves
    // out rt and gives an empty timestamp.
    EXPECT_NE(plain->body.find("|Connection to decoy port 23|5|src=1.2.3.4 dpt=23 externalId=id2"), std::string::npos)
        << plain->body;
    EXPECT_EQ(plain->timestamp, "");
}

// event_id gives 32 lowercase hex digits that depend only on its inputs, so a line read twice,
// after a restart too, keeps its id; a change of sensor, file name, offset or generation gives
// another id.
TEST(ForwardFormat, EventIdIsStableAndTellsSensorFileOffsetAndGenerationApart) {
    const auto id = event_id("sensor-a", "honeypot_events_2025-07-04.log", 120);
    EXPECT_EQ(id, event_id("sensor-a", "honeypot_events_2025-07-04.log", 120));
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(id, event_id("sensor-b", "honeypot_events_2025-07-04.log", 120));
    EXPECT_NE(id, event_id("sensor-a", "honeypot_events_2025-07-05.log", 120));
    EXPECT_NE(id, event_id("sensor-a", "honeypot_events_2025-07-04.log", 121));
    // Generation 0 is the id a sensor that never saw a replaced file has always given.
    EXPECT_EQ(id, event_id("sensor-a", "honeypot_events_2025-07-04.log", 120, 0));
    // The literal fixes the value itself, so any change in how ids are derived fails here.
    EXPECT_EQ(id, "3fa9845a4acd2a30d400b7807a48656c");
    // Generations above zero give ids of their own, distinct from each other and from generation
    // 0.
    const auto second = event_id("sensor-a", "honeypot_events_2025-07-04.log", 120, 1);
    EXPECT_NE(id, second);
    EXPECT_NE(second, event_id("sensor-a", "honeypot_events_2025-07-04.log", 120, 2));
    EXPECT_EQ(second.size(), 32u);
}

// PRI 133 is facility 16 times 8 plus severity 5. Version 1 follows, then the timestamp, the
// sensor as host, the app name, no procid, msgid event and no structured data.
TEST(ForwardFormat, Rfc5424MessageWithOctetCounting) {
    const auto message = rfc5424_message("2025-07-04T12:00:02-04:00", JSON_CONTEXT, "{\"a\": 1}");
    EXPECT_EQ(message, "<133>1 2025-07-04T12:00:02-04:00 sensor-a HoneypotVantrel - event - {\"a\": 1}");
    // An empty timestamp becomes the nil value, a single dash.
    EXPECT_EQ(rfc5424_message("", JSON_CONTEXT, "x"), "<133>1 - sensor-a HoneypotVantrel - event - x");
    std::string wire;
    // Octet counting writes the byte length, a space and the message, with nothing between
    // messages, so a stream reader splits them by length alone.
    append_octet_counted(wire, "abc");
    append_octet_counted(wire, message);
    EXPECT_EQ(wire, "3 abc" + std::to_string(message.size()) + " " + message);
}

// fitted_syslog_message returns the whole RFC 5424 message when it fits max_size. Otherwise it
// cuts the longest texts, marks them with CUT_MARKER and keeps the body one valid record. When
// there is no text to cut, or the line is not an event, it returns nothing.
TEST(ForwardFormat, FittedMessageCutsTheLongestTextsAndStaysOneRecord) {
    const std::string timestamp = R"("timestamp": "04-07-2025 @ 12:00:02 PM EST")";
    struct Row {
        const char* name;
        std::string line;
        const MessageContext* context;
        std::size_t max_size;
        bool fits;
    };
    const std::string small = "{" + timestamp + R"(, "src_ip": "127.0.0.1", "payload": "hello"})";
    const std::string big = "{" + timestamp + R"(, "src_ip": "127.0.0.1", "target_port": 80, "payload": ")" +
                            std::string(100000, 'p') + R"(", "note": ")" + std::string(2000, 'n') + R"("})";
    // Each byte of "é" is 2 bytes in the line and 6 in the message ("\u00e9"); cut inside it
    // would be invalid UTF-8.
    std::string accents;
    for (int i = 0; i < 30000; ++i)
        accents += "\xc3\xa9";
    const std::string escaped = "{" + timestamp + R"(, "payload": ")" + accents + R"("})";
    // No text to cut: numbers only.
    std::string numbers = "{\"a\": [";
    // 20000 numbers make a body of more than 100,000 bytes with no string in it.
    for (int i = 0; i < 20000; ++i)
        numbers += (i ? ", " : "") + std::to_string(i);
    numbers += "]}";
    const Row rows[] = {
        {"fits as it is", small, &JSON_CONTEXT, 65000, true},
        {"large payload", big, &JSON_CONTEXT, 65000, true},
        {"large payload, small limit", big, &JSON_CONTEXT, 1024, true},
        {"large payload as CEF", big, &CEF_CONTEXT, 65000, true},
        {"escaped texts", escaped, &JSON_CONTEXT, 65000, true},
        {"nothing to cut", numbers, &JSON_CONTEXT, 65000, false},
        {"not an event", "not json", &JSON_CONTEXT, 65000, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // whole is the unfitted message, which the fitted one must equal when it already fits.
        const auto whole = event_message(row.line, *row.context, "id1");
        const auto fitted = fitted_syslog_message(row.line, *row.context, "id1", row.max_size);
        ASSERT_EQ(fitted.has_value(), row.fits);
        if (!fitted)
            continue;
        EXPECT_LE(fitted->size(), row.max_size);
        const auto as_is = rfc5424_message(whole->timestamp, *row.context, whole->body);
        // Within the limit the message is passed on unchanged, not rebuilt.
        if (as_is.size() <= row.max_size) {
            EXPECT_EQ(*fitted, as_is);
            continue;
        }
        // The syslog header is kept whole; only the body is shortened.
        const std::string head = "<133>1 2025-07-04T12:00:02-04:00 sensor-a HoneypotVantrel - event - ";
        ASSERT_EQ(fitted->substr(0, head.size()), head);
        const auto body = fitted->substr(head.size());
        // Most of the room is used: the cut takes what is over, not more.
        EXPECT_GT(fitted->size(), row.max_size - 64);
        // In CEF the msg extension is cut and ends the body, while externalId and dvchost before
        // it survive.
        if (row.context->format == Format::cef) {
            EXPECT_NE(body.find("msg=ppp"), std::string::npos);
            EXPECT_EQ(body.substr(body.size() - CUT_MARKER.size()), CUT_MARKER);
            EXPECT_NE(body.find("externalId=id1 dvchost=sensor-a"), std::string::npos);
            continue;
        }
        const auto doc = nlohmann::json::parse(body); // valid JSON, valid UTF-8
        // A cut JSON body gains "truncated": true and keeps the identity members and the original
        // timestamp.
        EXPECT_EQ(doc["truncated"], true);
        EXPECT_EQ(doc["event_id"], "id1");
        EXPECT_EQ(doc["sensor"], "sensor-a");
        EXPECT_EQ(doc["timestamp"], "04-07-2025 @ 12:00:02 PM EST");
        const auto payload = doc["payload"].get<std::string>();
        EXPECT_TRUE(payload.ends_with(CUT_MARKER)) << payload.substr(payload.size() - 20);
        if (row.line == big) {
            EXPECT_EQ(doc["src_ip"], "127.0.0.1");
            EXPECT_EQ(doc["target_port"], 80);
            // The payload is cut inside its run of p and the marker comes right after, so nothing
            // else was spliced in.
            EXPECT_EQ(payload.find_first_not_of('p'), payload.size() - CUT_MARKER.size());
        }
    }
}

// Each row parses a settings document, calls forward_settings with myhost as the fallback sensor,
// and compares the result and the error text. An error either turns forwarding off or, for format,
// app_name and a lone cert_file, keeps it on with a fallback; either way it writes one line.
TEST(ForwardSettingsTest, ValuesAndTheirErrors) {
    TempAppDir app;
    struct Row {
        const char* name;
        const char* json;
        bool on;
        Transport transport;
        const char* host;
        int port;
        const char* err; // part of the one stderr line, or "" for none
    };
    // A URL without a port takes 6514 for tls, an IPv6 host loses its brackets, and ports 0 and
    // 70000 are refused.
    const Row rows[] = {
        {"absent", R"({})", false, Transport::tls, "", 0, ""},
        {"tls", R"({"forward": {"syslog": "tls://collector.example:6514"}})", true, Transport::tls,
         "collector.example", 6514, ""},
        {"tls default port", R"({"forward": {"syslog": "tls://c"}})", true, Transport::tls, "c", 6514, ""},
        {"tcp", R"({"forward": {"syslog": "tcp://10.1.2.3:1514"}})", true, Transport::tcp, "10.1.2.3", 1514, ""},
        {"udp ipv6", R"({"forward": {"syslog": "udp://[::1]:514"}})", true, Transport::udp, "::1", 514, ""},
        {"bad scheme", R"({"forward": {"syslog": "http://c:1"}})", false, Transport::tls, "", 0, "must start with"},
        {"port zero", R"({"forward": {"syslog": "tcp://c:0"}})", false, Transport::tls, "", 0, "port"},
        {"port too big", R"({"forward": {"syslog": "tcp://c:70000"}})", false, Transport::tls, "", 0, "port"},
        {"host with a space", R"({"forward": {"syslog": "tcp://a b:1"}})", false, Transport::tls, "", 0, "host"},
        {"no host", R"({"forward": {"syslog": "tcp://:1"}})", false, Transport::tls, "", 0, "no host"},
        {"not an object", R"({"forward": "tls://c:1"})", false, Transport::tls, "", 0, "must be an object"},
        {"no syslog", R"({"forward": {"ca_file": "x"}})", false, Transport::tls, "", 0, "\"syslog\""},
        {"bad format", R"({"forward": {"syslog": "tls://c", "format": "xml"}})", true, Transport::tls, "c", 6514,
         "json is used"},
        {"bad app_name", R"({"forward": {"syslog": "tls://c", "app_name": "has space"}})", true, Transport::tls, "c",
         6514, "app_name"},
        {"cert without key", R"({"forward": {"syslog": "tls://c", "cert_file": "c.pem"}})", true, Transport::tls, "c",
         6514, "go together"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::ostringstream err;
        const auto s = forward_settings(Settings::parse(row.json), "myhost", err);
        EXPECT_EQ(s.has_value(), row.on);
        const std::string text = err.str();
        if (*row.err) {
            EXPECT_NE(text.find(row.err), std::string::npos) << text;
            // Exactly one newline: each error is reported on a single line.
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        } else {
            EXPECT_EQ(text, "");
        }
        if (s) {
            EXPECT_EQ(s->transport, row.transport);
            EXPECT_EQ(s->host, row.host);
            EXPECT_EQ(s->port, row.port);
        }
    }
    // An absolute path stays as written; a relative one lies in the application directory.
#ifdef _WIN32
    const std::string absolute_cert = "C:/etc/c.pem";
#else
    const std::string absolute_cert = "/etc/c.pem";
#endif
    std::ostringstream err;
    // ca_file and key_file are relative and resolve under APP_DIR(), the absolute cert_file is
    // kept as written, and hostname replaces the sensor name the caller gave.
    const auto s = forward_settings(
        Settings::parse(R"({"forward": {"syslog": "tls://c", "ca_file": "ca.pem", "cert_file": ")" + absolute_cert +
                        R"(", "key_file": "k.pem", "format": "cef", "app_name": "vantrel", "hostname": "edge-1"}})"),
        "myhost", err);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ca_file, APP_DIR() / "ca.pem");
    EXPECT_EQ(s->cert_file, std::filesystem::path(absolute_cert));
    EXPECT_EQ(s->key_file, APP_DIR() / "k.pem");
    EXPECT_EQ(s->context.format, Format::cef);
    EXPECT_EQ(s->context.app_name, "vantrel");
    EXPECT_EQ(s->context.sensor, "edge-1");
    // Without hostname, the sensor is the name forward_settings was given.
    EXPECT_EQ(forward_settings(Settings::parse(R"({"forward": {"syslog": "tls://c"}})"), "myhost", err)->context.sensor,
              "myhost");
}

// File and offset only.
Position place(const Position& p) { return {p.file, p.offset}; }

// Each test gets a fresh application directory with an empty logs folder. append opens the file in
// binary append mode, so CR LF endings and torn lines are written exactly as given.
class LogReaderTest : public ::testing::Test {
protected:
    TempAppDir app;
    std::filesystem::path dir = app.path() / "logs";
    void SetUp() override { std::filesystem::create_directories(dir); }
    void append(const std::string& name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary | std::ios::app) << bytes;
    }
};

// read(position, max lines, max bytes) hands back only lines that end in CR LF and skips blank
// ones while still counting their bytes in offsets. It moves to the next day's file only once such
// a file exists and the current one has stopped growing for the settle time, zero here.
TEST_F(LogReaderTest, WholeLinesOnlyThenTheNextDayOnceThisOneHasSettled) {
    const std::string day1 = "honeypot_events_2025-07-04.log", day2 = "honeypot_events_2025-07-05.log";
    append(day1, "{\"n\": 1}\r\n\r\n{\"n\": 2}\r\n{\"n\": 3");
    LogReader reader(dir, std::chrono::milliseconds(0));
    auto batch = reader.read({day1, 0}, 100, 1 << 20);
    ASSERT_EQ(batch.lines.size(), 2u);
    EXPECT_EQ(batch.lines[0].text, "{\"n\": 1}");
    EXPECT_EQ(batch.lines[0].offset, 0u);
    EXPECT_EQ(batch.lines[1].text, "{\"n\": 2}");
    EXPECT_EQ(batch.lines[1].offset, 12u);
    EXPECT_EQ(place(batch.next), (Position{day1, 22}));

    // The line being written is not read, and with no later file the reader stays.
    for (int i = 0; i < 2; ++i) {
        batch = reader.read(batch.next, 100, 1 << 20);
        EXPECT_TRUE(batch.lines.empty());
        EXPECT_EQ(place(batch.next), (Position{day1, 22}));
    }
    // Finishing the line makes it readable from the same position.
    append(day1, "}\r\n");
    batch = reader.read(batch.next, 100, 1 << 20);
    ASSERT_EQ(batch.lines.size(), 1u);
    EXPECT_EQ(batch.lines[0].text, "{\"n\": 3}");

    // A torn last line is left behind once a later day exists and the file has stopped growing.
    append(day1, "{\"torn");
    append(day2, "{\"n\": 4}\r\n");
    Position at = batch.next;
    // Up to three reads let the reader see the later file and the settled torn line before it
    // moves on.
    for (int i = 0; i < 3 && at.file == day1; ++i) at = reader.read(at, 100, 1 << 20).next;
    EXPECT_EQ(place(at), (Position{day2, 0}));
    batch = reader.read(at, 100, 1 << 20);
    ASSERT_EQ(batch.lines.size(), 1u);
    EXPECT_EQ(batch.lines[0].text, "{\"n\": 4}");
    // There are four line ends in day1, the blank one included, and one in day2; the torn line has
    // no end and is not counted.
    EXPECT_EQ(reader.count_lines_after({day1, 0}), 5u); // line ends, the blank line's too
    EXPECT_EQ(reader.count_lines_after(batch.next), 0u);

    // Batches are bounded by lines.
    batch = reader.read({day1, 0}, 1, 1 << 20);
    ASSERT_EQ(batch.lines.size(), 1u);
    EXPECT_EQ(place(batch.next), (Position{day1, 10}));
}

// Every line under the name exactly once, whatever was done to the file between two reads
// (and a restart, through the cursor file, in between).
TEST_F(LogReaderTest, AFileReplacedUnderItsNameIsReadFromItsStartWithIdsOfItsOwn) {
    const std::string day = "honeypot_events_2025-07-04.log";
    const auto lines_of = [](int from, int count, const std::string& tag) {
        std::string text;
        for (int i = from; i < from + count; ++i)
            text += "{\"" + tag + "\": " + std::to_string(i) + "}\r\n";
        return text;
    };
    const std::string first = lines_of(1, 4, "a"); // 4 lines of 10 bytes
    enum class Change { grow, rename_over, truncate_and_write };
    struct Row {
        const char* name;
        Change change;
        std::string bytes;   // appended, or the new file's whole content
        bool earlier_cursor; // the cursor as an earlier version wrote it: file and offset
        std::uint64_t cursor_offset;
        int lines_after; // lines read after the change
        std::uint64_t generation;
    };
    const Row rows[] = {
        {"same file grown", Change::grow, lines_of(5, 2, "a"), false, 40, 2, 0},
        {"replaced by a longer file", Change::rename_over, lines_of(1, 6, "b"), false, 40, 6, 1},
        {"replaced by a shorter file", Change::rename_over, lines_of(1, 2, "b"), false, 40, 2, 1},
        // Another inode, but the same first line: still another file.
        {"replaced by a file with the same first line", Change::rename_over, lines_of(1, 1, "a") + lines_of(2, 5, "c"),
         false, 40, 6, 1},
        {"cut short and written anew", Change::truncate_and_write, lines_of(1, 7, "b"), false, 40, 7, 1},
        {"earlier cursor, same file grown", Change::grow, lines_of(5, 2, "a"), true, 40, 2, 0},
        {"earlier cursor, replaced by a shorter file", Change::rename_over, lines_of(1, 2, "b"), true, 40, 2, 1},
        // A longer file fits the offset, but the offset falls inside one of its lines.
        {"earlier cursor, replaced by a longer file", Change::rename_over, lines_of(1, 6, "bb"), true, 40, 6, 1},
        // A longer file whose line ends fall where the old one's did: nothing can tell it
        // apart from the same file grown, so it is taken as that (as an earlier version did).
        {"earlier cursor, replaced on the same line ends", Change::rename_over, lines_of(1, 6, "b"), true, 40, 2, 0},
    };
    const auto cursor = app.path() / "forward_cursor.json";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(dir / day);
        append(day, first);
        std::map<std::string, std::string> sent; // event id -> line
        // drain reads batches of at most three lines until a read brings nothing and does not
        // move, within 20 reads, then saves the cursor it reached. A new reader each call means
        // only the cursor file carries state between calls.
        const auto drain = [&](Position at) {
            LogReader reader(dir, std::chrono::milliseconds(0));
            int read = 0;
            for (int i = 0; i < 20; ++i) {
                const auto batch = reader.read(at, 3, 1 << 20);
                for (const auto& line : batch.lines) {
                    const auto id = event_id("s", batch.file, line.offset, batch.generation);
                    // An id seen before would mean a line was sent twice, or that lines of two
                    // files shared file name, offset and generation.
                    EXPECT_TRUE(sent.emplace(id, line.text).second) << "id " << id << " again for " << line.text;
                    ++read;
                }
                if (batch.lines.empty() && batch.next == at)
                    break;
                at = batch.next;
            }
            EXPECT_TRUE(save_cursor(cursor, at));
            return std::pair{at, read};
        };
        auto [at, read] = drain(Position{day, 0});
        EXPECT_EQ(read, 4);
        EXPECT_EQ(at.offset, 40u);
        if (row.earlier_cursor) {
            // Overwrites the saved cursor with file and offset only, without the file's identity,
            // so the reader must judge the change from the offset alone.
            std::ofstream(cursor, std::ios::binary | std::ios::trunc)
                << R"({"file": ")" << day << R"(", "offset": )" << row.cursor_offset << "}";
        }
        switch (row.change) {
        case Change::grow:
            append(day, row.bytes);
            break;
        case Change::rename_over: {
            // Writing a new file and renaming it over the name puts another file under the name,
            // while the saved identity still describes the old one.
            append("replacement.tmp", row.bytes);
            std::filesystem::rename(dir / "replacement.tmp", dir / day);
            break;
        }
        case Change::truncate_and_write:
            // Truncating and writing keeps the file itself but rewrites its content from the
            // start, longer than before in this row.
            std::ofstream(dir / day, std::ios::binary | std::ios::trunc) << row.bytes;
            break;
        }
        const auto loaded = load_cursor(cursor);
        ASSERT_TRUE(loaded);
        std::tie(at, read) = drain(*loaded);
        EXPECT_EQ(read, row.lines_after);
        EXPECT_EQ(at.generation, row.generation);
        // Reading ends at the current file's size: nothing is left unread and nothing is read past
        // the end.
        EXPECT_EQ(at.offset, std::filesystem::file_size(dir / day));
        // Every line read whole, and the new file's lines all of them.
        for (const auto& [id, text] : sent) {
            EXPECT_TRUE(text.front() == '{' && text.back() == '}') << text;
        }
        // For a replaced file, every line of the new content must have been sent; getline drops
        // the LF and substr the CR.
        if (row.generation > 0) {
            std::set<std::string> texts;
            for (const auto& [id, text] : sent)
                texts.insert(text);
            std::istringstream fresh(row.bytes);
            for (std::string line; std::getline(fresh, line);) {
                EXPECT_EQ(texts.count(line.substr(0, line.size() - 1)), 1u) << line;
            }
        }
        // Read again from where it ended: nothing more.
        EXPECT_EQ(drain(at).second, 0);
    }
}

// With at most 16 bytes per read, the 100-byte line can never be whole in one batch, so the reader
// passes over it to its end, and the lines around it still come through.
TEST_F(LogReaderTest, ALineLongerThanAWholeReadIsPassedOverToItsEnd) {
    const std::string day = "honeypot_events_2025-07-04.log";
    append(day, "{\"n\": 1}\r\n" + std::string(100, 'x') + "\r\n{\"n\": 2}\r\n");
    LogReader reader(dir, std::chrono::milliseconds(0));
    std::vector<std::string> texts;
    Position at{day, 0};
    for (int i = 0; i < 10; ++i) {
        const auto batch = reader.read(at, 100, 16);
        for (const auto& line : batch.lines)
            texts.push_back(line.text);
        if (batch.lines.empty() && batch.next == at)
            break;
        at = batch.next;
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"{\"n\": 1}", "{\"n\": 2}"}));
    // Passing over a long line is not taken as a change of file.
    EXPECT_EQ(at.generation, 0u);
}

// load_cursor rejects a missing or damaged cursor and restores a saved one exactly. It reads the
// two-member form, or one whose newer members are damaged, as file and offset only.
TEST_F(LogReaderTest, CursorRoundTripAndRejects) {
    const auto path = app.path() / "forward_cursor.json";
    // No file yet, so no cursor.
    EXPECT_FALSE(load_cursor(path));
    // An offset beyond 32 bits must survive the round trip.
    const Position p{"honeypot_events_2025-07-04.log", 123456789012ull};
    ASSERT_TRUE(save_cursor(path, p));
    EXPECT_EQ(load_cursor(path), p);
    // The file's identity, first line and generation, with values past 2^53.
    const Position named{"honeypot_events_2025-07-04.log", 10,
                         file_io::FileIdentity{18446744073709551615ull, 9007199254740993ull}, "0123abcd", 3};
    // 18446744073709551615 is the largest 64-bit value and 9007199254740993 is 2^53 + 1, which a
    // double cannot hold, so this shows whether the numbers are read back as integers.
    ASSERT_TRUE(save_cursor(path, named));
    EXPECT_EQ(load_cursor(path), named);
    // An earlier version's cursor, and one whose newer members are damaged: file and offset.
    for (const char* old : {R"({"file": "honeypot_events_2025-07-04.log", "offset": 10})",
                            R"({"file": "honeypot_events_2025-07-04.log", "offset": 10, "device": -1, "inode": 2,)"
                            R"( "first_line": 5, "generation": "x"})"}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << old;
        EXPECT_EQ(load_cursor(path), (Position{"honeypot_events_2025-07-04.log", 10})) << old;
    }
    // Saving leaves no .tmp file beside the cursor.
    EXPECT_FALSE(std::filesystem::exists(app.path() / "forward_cursor.json.tmp"));
    // A file name that climbs out of the directory, a negative offset and a missing offset are
    // rejected, like empty or cut-off JSON.
    for (const char* bad : {"", "{", R"({"file": "../../etc/passwd", "offset": 1})",
                            R"({"file": "honeypot_events_2025-07-04.log", "offset": -1})",
                            R"({"file": "honeypot_events_2025-07-04.log"})"}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
        EXPECT_FALSE(load_cursor(path)) << bad;
    }
}

// Over UDP every event is one datagram: a line too long for one is cut to fit, or (nothing
// to cut) left out with one stderr line; neither is counted as something it is not.
TEST_F(LogReaderTest, UdpSendsCutEventsAndCountsWhatItCannotSend) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::udp::socket collector(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string day = "honeypot_events_2025-07-04.log";
    std::string numbers = "{\"a\": [";
    for (int i = 0; i < 20000; ++i)
        numbers += (i ? ", " : "") + std::to_string(i);
    numbers += "]}";
    append(day, "{\"n\": 1}\r\n{\"n\": 2, \"payload\": \"" + std::string(200000, 'p') + "\"}\r\n" + numbers +
                    "\r\n{\"n\": 3}\r\n");
    const auto cursor = app.path() / "forward_cursor.json";
    // A cursor at offset 0 makes the forwarder start with the first line.
    ASSERT_TRUE(save_cursor(cursor, {day, 0}));

    ForwardSettings settings;
    settings.transport = Transport::udp;
    settings.host = "127.0.0.1";
    settings.port = collector.local_endpoint().port();
    settings.context = JSON_CONTEXT;
    // Only the change in each counter across the run is checked.
    const auto sent_before = metrics::value("vantrel_forward_events_sent_total");
    const auto cut_before = metrics::value("vantrel_forward_events_truncated_total");
    const auto dropped_before = metrics::value("vantrel_forward_dropped_total");
    std::ostringstream err;
    std::atomic<bool> stop{false};
    ForwarderOptions options{dir, cursor};
    options.settle = std::chrono::milliseconds(0);
    std::thread thread([&] {
        Forwarder forwarder(settings, options, err);
        forwarder.run(stop);
    });
    std::vector<std::string> received;
    // Room for more than the 65000 bytes a datagram may hold here, so a received datagram is not
    // cut short.
    std::string buffer(70000, '\0');
    while (received.size() < 3) {
        // Polling a non-blocking socket with a ten-second deadline keeps a missing datagram from
        // hanging the test.
        collector.non_blocking(true);
        boost::system::error_code ec;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::size_t n = 0;
        // The comma expression receives first and then tests the error, looping while nothing has
        // arrived.
        while ((n = collector.receive(asio::buffer(buffer), 0, ec)), ec == asio::error::would_block) {
            if (std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A timeout or socket error ends the wait with fewer datagrams, which the size check below
        // reports.
        if (ec)
            break;
        received.emplace_back(buffer.data(), n);
    }
    // The cursor passes the batch once it is sent: then the counters are final.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits until the saved cursor reaches the end of the log, which marks the last batch as sent.
    while (std::chrono::steady_clock::now() < deadline &&
           (!load_cursor(cursor) || load_cursor(cursor)->offset != std::filesystem::file_size(dir / day))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Setting stop lets run end, so the thread can be joined.
    stop = true;
    thread.join();

    ASSERT_EQ(received.size(), 3u);
    std::vector<int> numbers_seen;
    for (const auto& datagram : received) {
        EXPECT_LE(datagram.size(), 65000u);
        // The body starts after the 11 characters of " - event - ", the msgid and the empty
        // structured data.
        const auto body = datagram.substr(datagram.find(" - event - ") + 11);
        const auto doc = nlohmann::json::parse(body);
        numbers_seen.push_back(doc["n"].get<int>());
        if (doc["n"] == 2) {
            EXPECT_EQ(doc["truncated"], true);
            // The cut event still fills most of the datagram.
            EXPECT_GT(datagram.size(), 64000u);
        }
    }
    EXPECT_EQ(numbers_seen, (std::vector<int>{1, 2, 3}));
    // The cut event counts both as sent and as truncated; the numbers line counts only as dropped.
    EXPECT_EQ(metrics::value("vantrel_forward_events_sent_total") - sent_before, 3);
    EXPECT_EQ(metrics::value("vantrel_forward_events_truncated_total") - cut_before, 1);
    EXPECT_EQ(metrics::value("vantrel_forward_dropped_total") - dropped_before, 1);
    const auto text = err.str();
    // One stderr line, for the event that could not be cut.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("cannot be cut to fit one UDP datagram"), std::string::npos) << text;
}

} // namespace
