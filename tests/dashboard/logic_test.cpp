// The pure parts: request head parsing, Basic credential Base64, the stored-hash form,
// the feed document and the date. The wire behaviour is in server_test.cpp.
#include "dashboard/basic_auth.h"

#include "core/json_text.h"
#include "dashboard/handler.h"
#include "dashboard/http_request.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vantrel::dashboard {
namespace {

TEST(RequestHead, States) {
    struct Row {
        const char* name;
        std::string bytes;
        ParseState state;
        int status;
    };
    const Row rows[] = {
        {"nothing yet", "", ParseState::incomplete, 0},
        {"request line not ended", "GET / HT", ParseState::incomplete, 0},
        {"head not ended", "GET / HTTP/1.1\r\nHost: x\r\n", ParseState::incomplete, 0},
        {"complete, CR LF", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", ParseState::complete, 0},
        {"complete, bare LF", "GET / HTTP/1.0\nHost: x\n\n", ParseState::complete, 0},
        {"bad request line judged before the head ends", "NONSENSE\r\nHost: x\r\n", ParseState::failed, 400},
        {"HTTP/0.9 version", "GET / HTTP/0.9\r\n\r\n", ParseState::failed, 400},
        {"HTTP/3", "GET / HTTP/3.0\r\n\r\n", ParseState::failed, 505},
        {"control byte in target", "GET /\x01 HTTP/1.1\r\n\r\n", ParseState::failed, 400},
        {"method not a token", "G(T / HTTP/1.1\r\n\r\n", ParseState::failed, 400},
        {"control byte in a header value", "GET / HTTP/1.1\r\nX: a\x01" "b\r\n\r\n", ParseState::failed, 400},
        {"endless request line", std::string(65538, 'a'), ParseState::failed, 414},
        {"request line of 65,537 bytes with CR LF", "GET /" + std::string(65523, 'a') + " HTTP/1.1\r\n",
         ParseState::failed, 414},
        {"endless header line", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'), ParseState::failed, 431},
        {"headers at the limit, final CR alone",
         "GET / HTTP/1.1\r\nX: " + std::string(HEADER_BYTES_LIMIT - 5, 'a') + "\r\n\r", ParseState::incomplete, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ParseOutcome out = parse_request_head(row.bytes);
        EXPECT_EQ(out.state, row.state);
        EXPECT_EQ(out.error_status, row.status);
    }
}

TEST(RequestHead, FieldsAndFirstHeader) {
    const std::string bytes = "GET /api/data?x=%41 HTTP/1.1\r\nHost: h\r\nAUTHORIZATION:  Basic  a b \t\r\n"
                              "Authorization: second\r\n\r\nbody";
    const ParseOutcome out = parse_request_head(bytes);
    ASSERT_EQ(out.state, ParseState::complete);
    EXPECT_EQ(out.request.method, "GET");
    EXPECT_EQ(out.request.target, "/api/data?x=%41");
    EXPECT_EQ(out.request.version, "HTTP/1.1");
    EXPECT_EQ(out.request.header("authorization"), "Basic  a b");
    EXPECT_EQ(out.request.header("missing"), std::nullopt);
    EXPECT_EQ(out.head_size, bytes.size() - 4);
}

TEST(BasicBase64, Decoding) {
    struct Row {
        const char* name;
        std::string text;
        std::optional<std::string> decoded;
    };
    const Row rows[] = {
        {"empty", "", std::string()},
        {"full groups", "YWRtaW46cGFzcw==", std::string("admin:pass")},
        {"no padding needed", "YWJj", std::string("abc")},
        {"one = needed", "YWI=", std::string("ab")},
        {"missing ==", "YQ", std::nullopt},
        {"missing =", "YWI", std::nullopt},
        {"half of ==", "YQ=", std::nullopt},
        {"single stray data character", "YWJjZ", std::nullopt},
        {"characters outside the alphabet skipped", "Y!W-J.j", std::string("abc")},
        {"blank, tab, underscore skipped", "Y W\tJ_j", std::string("abc")},
        {"= inside a group before two characters skipped", "=YWJj", std::string("abc")},
        {"nothing read after the padding", "YQ==YWJj", std::string("a")},
        {"binary bytes", "/+8A", std::string("\xff\xef\x00", 3)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(decode_basic_base64(row.text), row.decoded);
    }
}

TEST(StoredPassword, HashedFormParsing) {
    struct Row {
        const char* name;
        std::string stored;
        bool hashed;
    };
    const Row rows[] = {
        {"well formed", "pbkdf2_sha256$1000$NaCl42$R3B+GJjrJsZzXWPy/WhS0Q==", true},
        {"other algorithm", "pbkdf2_sha1$1000$NaCl42$R3B+GJjrJsZzXWPy/WhS0Q==", false},
        {"no iterations", "pbkdf2_sha256$$NaCl42$R3B+GJjrJsZzXWPy/WhS0Q==", false},
        {"zero iterations", "pbkdf2_sha256$0$NaCl42$R3B+GJjrJsZzXWPy/WhS0Q==", false},
        {"iterations not a number", "pbkdf2_sha256$1e3$NaCl42$R3B+GJjrJsZzXWPy/WhS0Q==", false},
        {"empty salt", "pbkdf2_sha256$1000$$R3B+GJjrJsZzXWPy/WhS0Q==", false},
        {"hash not Base64", "pbkdf2_sha256$1000$NaCl42$R3B+GJjr!sZzXWPy/WhS0Q==", false},
        {"empty hash", "pbkdf2_sha256$1000$NaCl42$", false},
        {"a fifth part", "pbkdf2_sha256$1000$NaCl42$R3B+GJjrJsZzXWPy/WhS0Q==$x", false},
        {"a plain password", "hunter2", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_pbkdf2_password(row.stored).has_value(), row.hashed);
    }
}

TEST(StoredPassword, Matching) {
    struct Row {
        const char* name;
        std::string offered;
        std::string stored;
        bool match;
    };
    const std::string hashed = "pbkdf2_sha256$1000$NaCl42$R3B+GJjrJsZzXWPy/WhS0bUmyzPl/VeTkrRdB3kV9hQ=";
    const Row rows[] = {
        {"plain equal", "s3cret", "s3cret", true},
        {"plain prefix", "s3cre", "s3cret", false},
        {"plain longer", "s3crets", "s3cret", false},
        {"plain with NUL", std::string("s3cret\0", 7), "s3cret", false},
        {"hashed right", "correct horse", hashed, true},
        {"hashed right again (remembered)", "correct horse", hashed, true},
        {"hashed wrong", "correct horsE", hashed, false},
        {"hashed, stored text offered", hashed, hashed, false},
        {"malformed hash form is a plain password", "pbkdf2_sha256$x", "pbkdf2_sha256$x", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(password_matches(row.offered, row.stored), row.match);
    }
}

TEST(Feed, EmptyStateDocument) {
    EXPECT_EQ(encode_feed({}),
              R"({"total_threats": 0, "blocked_ips": 0, "unique_ips": 0, "active_ports": 0, "alerts": []})");
}

// The feed's hand-built document must be exactly what the program's JSON writer gives for
// the same object, whatever the texts hold.
TEST(Feed, SameTextAsTheJsonWriter) {
    const std::string texts[] = {
        "plain ASCII with / slash",
        "quote \" and backslash \\",
        "controls \b\f\n\r\t\x01\x1f and DEL \x7f",
        "City: Montr\xC3\xA9" "al, Canada\nISP: Example",
        "emoji \xF0\x9F\x98\x80 beyond U+FFFF",
        "invalid \xC3 UTF-8 \xFF",
        "",
        // One byte to escape in the first, second and last place of eight-byte steps.
        "\"2345678abcdefgh", "12345678\\bcdefgh", "1234567\x7f", "123456789012345\x1f", "12345678abcdefg\x80",
        "1234567812345678~ }{ !",
    };
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        FeedSnapshot snapshot;
        snapshot.total_threats = 3;
        snapshot.blocked_ips = 2;
        snapshot.unique_ips = 1;
        snapshot.active_ports = 23;
        snapshot.recent_alerts = {AlertRecord{t, t, t, t, t, t, t, t, t}, AlertRecord{}};
        nlohmann::ordered_json alerts = nlohmann::ordered_json::array();
        for (const AlertRecord& a : snapshot.recent_alerts) {
            alerts.push_back({{"timestamp", a.timestamp},       {"severity", a.severity},
                              {"threat_type", a.threat_type},   {"src_ip", a.src_ip},
                              {"target_port", a.target_port},   {"location_text", a.location_text},
                              {"fw_status", a.fw_status},       {"recommendation", a.recommendation},
                              {"payload", a.payload}});
        }
        const nlohmann::ordered_json doc = {{"total_threats", 3}, {"blocked_ips", 2}, {"unique_ips", 1},
                                            {"active_ports", 23}, {"alerts", alerts}};
        EXPECT_EQ(encode_feed(snapshot), json_text(doc));
    }
}

TEST(HttpDate, ImfFixdate) {
    using namespace std::chrono;
    EXPECT_EQ(http_date(system_clock::time_point(seconds(784111777))), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http_date(system_clock::time_point(seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(Respond, SettingsAndSnapshotAreReadOnlyWhenNeeded) {
    int settings_reads = 0;
    int snapshot_reads = 0;
    const RequestContext context{"D",
                                 [&] {
                                     ++settings_reads;
                                     return Settings::parse(R"({"web_pass": "pw"})");
                                 },
                                 [&] {
                                     ++snapshot_reads;
                                     return FeedSnapshot{};
                                 }};
    respond_to_bytes("POST /api/data HTTP/1.1\r\n\r\n", context);
    respond_to_bytes("GET / HTTP/1.1\r\nX\r\n\r\n", context);
    EXPECT_EQ(settings_reads, 0); // neither a 501 nor a 400 asks for a login
    respond_to_bytes("GET /api/data HTTP/1.1\r\n\r\n", context);
    EXPECT_EQ(settings_reads, 1);
    EXPECT_EQ(snapshot_reads, 0); // refused: no state is read
    EXPECT_EQ(respond_to_bytes("GET /api/data HTTP/1.1\r\nAuthorization: Basic YWRtaW46cHc=\r\n\r\n", context),
              "HTTP/1.0 200 OK\r\nServer: " + std::string(SERVER_NAME) +
                  "\r\nDate: D\r\nContent-Type: application/json; charset=utf-8\r\n\r\n" + encode_feed({}));
    EXPECT_EQ(settings_reads, 2);
    EXPECT_EQ(snapshot_reads, 1);
}

TEST(Page, EmbeddedAsWritten) {
    const std::string_view page = dashboard_page();
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
    EXPECT_NE(page.find("\xF0\x9F\x9B\xA1\xEF\xB8\x8F HONEYPOT VANTREL // SECURE HTTPS TABLET VIEW"), std::string::npos);
    EXPECT_EQ(page.find("innerHTML"), std::string::npos);
    EXPECT_EQ(page.find('\0'), std::string::npos);
}

} // namespace
} // namespace vantrel::dashboard
