#include "core/app_files.h"
#include "forward/forward_settings.h"
#include "forward/log_reader.h"
#include "forward/syslog_format.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

using namespace vantrel;
using namespace vantrel::forward;
using vantrel::test::TempAppDir;

namespace {

const MessageContext JSON_CONTEXT{"sensor-a", "HoneypotVantrel", Format::json};
const MessageContext CEF_CONTEXT{"sensor-a", "HoneypotVantrel", Format::cef};

TEST(ForwardFormat, EventTimeKeepsTheEasternOffsetOfTheUtcMonth) {
    struct Row {
        const char* display;
        const char* rfc3339; // empty: not a display timestamp
        std::int64_t utc_seconds;
    };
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
        EXPECT_EQ(t->utc_millis, row.utc_seconds * 1000);
    }
}

TEST(ForwardFormat, JsonBodyIsTheLineWithSensorAndEventId) {
    const std::string line = R"({"timestamp": "04-07-2025 @ 12:00:02 PM EST", "src_ip": "127.0.0.1", "target_port": 22, )"
                             R"("payload": "a \"q\" \u00e9\r\n", "protocol": "ssh"})";
    const auto m = event_message(line + "\r", JSON_CONTEXT, "abc");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, line.substr(0, line.size() - 1) + R"(, "sensor": "sensor-a", "event_id": "abc"})");
    EXPECT_EQ(m->timestamp, "2025-07-04T12:00:02-04:00");
    const auto doc = nlohmann::ordered_json::parse(m->body);
    EXPECT_EQ(doc["payload"], "a \"q\" \u00e9\r\n");
    EXPECT_EQ(doc["protocol"], "ssh");

    EXPECT_EQ(event_message("{}", JSON_CONTEXT, "x")->body, R"({"sensor": "sensor-a", "event_id": "x"})");
    // A NUL after the object, as a crash can leave in a file: still one valid JSON body.
    const auto nul = event_message(std::string_view("{\"a\": 1}\r\0", 10), JSON_CONTEXT, "x");
    ASSERT_TRUE(nul);
    EXPECT_EQ(nul->body, R"({"a": 1, "sensor": "sensor-a", "event_id": "x"})");
    const auto inner = event_message(std::string_view("{}\0\0\"b\"}", 8), JSON_CONTEXT, "x");
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->body, R"({"sensor": "sensor-a", "event_id": "x"})");
    for (const char* bad : {"", "{\"timestamp\": \"04-07-2025", "[1, 2]", "\"text\"", "not json"}) {
        EXPECT_FALSE(event_message(bad, JSON_CONTEXT, "x")) << bad;
    }
}

TEST(ForwardFormat, CefEscapesHeaderAndExtension) {
    const std::string line = R"({"timestamp": "04-07-2025 @ 12:00:02 PM EST", "src_ip": "10.0.0.5", "target_port": 0, )"
                             R"("severity": "HIGH", "threat_type": "Odd|Name", "payload": "a=b\\c\nd \u00e9"})";
    const auto m = event_message(line, CEF_CONTEXT, "id1");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, "CEF:0|Vantrel|Honeypot Vantrel|" + std::string(m->body.substr(31, m->body.find('|', 31) - 31)) +
                           "|decoy-event|Odd\\|Name|8|rt=1751644802000 src=10.0.0.5 dpt=0 cat=Odd|Name externalId=id1 "
                           "dvchost=sensor-a cs1Label=eventTimestamp cs1=04-07-2025 @ 12:00:02 PM EST "
                           "msg=a\\=b\\\\c\\nd \\u00c3\\u00a9");
    // A decoy's own line has no threat type: the name says the port.
    const auto plain = event_message(R"({"timestamp": "x", "src_ip": "1.2.3.4", "target_port": 23, "payload": ""})",
                                     CEF_CONTEXT, "id2");
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->body.find("|Connection to decoy port 23|5|src=1.2.3.4 dpt=23 externalId=id2"), std::string::npos)
        << plain->body;
    EXPECT_EQ(plain->timestamp, "");
}

TEST(ForwardFormat, EventIdIsStableAndTellsSensorFileAndOffsetApart) {
    const auto id = event_id("sensor-a", "honeypot_events_2025-07-04.log", 120);
    EXPECT_EQ(id, event_id("sensor-a", "honeypot_events_2025-07-04.log", 120));
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(id, event_id("sensor-b", "honeypot_events_2025-07-04.log", 120));
    EXPECT_NE(id, event_id("sensor-a", "honeypot_events_2025-07-05.log", 120));
    EXPECT_NE(id, event_id("sensor-a", "honeypot_events_2025-07-04.log", 121));
}

TEST(ForwardFormat, Rfc5424MessageWithOctetCounting) {
    const auto message = rfc5424_message("2025-07-04T12:00:02-04:00", JSON_CONTEXT, "{\"a\": 1}");
    EXPECT_EQ(message, "<133>1 2025-07-04T12:00:02-04:00 sensor-a HoneypotVantrel - event - {\"a\": 1}");
    EXPECT_EQ(rfc5424_message("", JSON_CONTEXT, "x"), "<133>1 - sensor-a HoneypotVantrel - event - x");
    std::string wire;
    append_octet_counted(wire, "abc");
    append_octet_counted(wire, message);
    EXPECT_EQ(wire, "3 abc" + std::to_string(message.size()) + " " + message);
}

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
    EXPECT_EQ(forward_settings(Settings::parse(R"({"forward": {"syslog": "tls://c"}})"), "myhost", err)->context.sensor,
              "myhost");
}

class LogReaderTest : public ::testing::Test {
protected:
    TempAppDir app;
    std::filesystem::path dir = app.path() / "logs";
    void SetUp() override { std::filesystem::create_directories(dir); }
    void append(const std::string& name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary | std::ios::app) << bytes;
    }
};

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
    EXPECT_EQ(batch.next, (Position{day1, 22}));

    // The line being written is not read, and with no later file the reader stays.
    for (int i = 0; i < 2; ++i) {
        batch = reader.read(batch.next, 100, 1 << 20);
        EXPECT_TRUE(batch.lines.empty());
        EXPECT_EQ(batch.next, (Position{day1, 22}));
    }
    append(day1, "}\r\n");
    batch = reader.read(batch.next, 100, 1 << 20);
    ASSERT_EQ(batch.lines.size(), 1u);
    EXPECT_EQ(batch.lines[0].text, "{\"n\": 3}");

    // A torn last line is left behind once a later day exists and the file has stopped growing.
    append(day1, "{\"torn");
    append(day2, "{\"n\": 4}\r\n");
    Position at = batch.next;
    for (int i = 0; i < 3 && at.file == day1; ++i) at = reader.read(at, 100, 1 << 20).next;
    EXPECT_EQ(at, (Position{day2, 0}));
    batch = reader.read(at, 100, 1 << 20);
    ASSERT_EQ(batch.lines.size(), 1u);
    EXPECT_EQ(batch.lines[0].text, "{\"n\": 4}");
    EXPECT_EQ(reader.count_lines_after({day1, 0}), 5u); // line ends, the blank line's too
    EXPECT_EQ(reader.count_lines_after(batch.next), 0u);

    // Batches are bounded by lines.
    batch = reader.read({day1, 0}, 1, 1 << 20);
    ASSERT_EQ(batch.lines.size(), 1u);
    EXPECT_EQ(batch.next, (Position{day1, 10}));
}

TEST_F(LogReaderTest, CursorRoundTripAndRejects) {
    const auto path = app.path() / "forward_cursor.json";
    EXPECT_FALSE(load_cursor(path));
    const Position p{"honeypot_events_2025-07-04.log", 123456789012ull};
    ASSERT_TRUE(save_cursor(path, p));
    EXPECT_EQ(load_cursor(path), p);
    EXPECT_FALSE(std::filesystem::exists(app.path() / "forward_cursor.json.tmp"));
    for (const char* bad : {"", "{", R"({"file": "../../etc/passwd", "offset": 1})",
                            R"({"file": "honeypot_events_2025-07-04.log", "offset": -1})",
                            R"({"file": "honeypot_events_2025-07-04.log"})"}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
        EXPECT_FALSE(load_cursor(path)) << bad;
    }
}

} // namespace
