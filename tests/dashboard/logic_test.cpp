// The pure parts: request head parsing, Basic credential Base64, the stored-hash form,
// the feed document and the date. The wire behaviour is in server_test.cpp.
#include "dashboard/basic_auth.h"

#include "core/json_text.h"
#include "core/metrics.h"
#include "dashboard/handler.h"
#include "dashboard/http_request.h"
#include "dashboard/login_throttle.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <optional>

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

TEST(QueryText, PercentDecoding) {
    struct Row {
        const char* name;
        const char* text;
        std::optional<std::string> decoded;
    };
    const Row rows[] = {
        {"plain", "abc", "abc"},
        {"plus is a blank", "a+b", "a b"},
        {"escapes of either case", "%41%2f%2F", "A//"},
        {"escaped plus stays a plus", "%2B", "+"},
        {"a NUL byte", "a%00b", std::string("a\0b", 3)},
        {"one digit at the end", "%4", std::nullopt},
        {"lone percent at the end", "abc%", std::nullopt},
        {"not hex", "%zz", std::nullopt},
        {"percent of a percent", "%%41", std::nullopt},
        {"empty", "", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(percent_decode(row.text), row.decoded) << row.name;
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

// The first half of SHA-256 of the empty state's document, in hex.
constexpr std::string_view EMPTY_FEED_TAG = "6def7f3763657765ff0383c5e0f83c7b";

std::string gunzip(std::string_view compressed) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    std::string out;
    char chunk[16384];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - stream.avail_out);
    }
    EXPECT_EQ(result, Z_STREAM_END);
    EXPECT_EQ(stream.avail_in, 0u) << "bytes after the gzip member";
    inflateEnd(&stream);
    return out;
}

FeedSnapshot snapshot_with(int alerts, std::uint64_t total = 0) {
    FeedSnapshot s;
    s.total_threats = total;
    for (int i = 0; i < alerts; ++i)
        s.recent_alerts.push_back({"04-07-2025 @ 12:00:0" + std::to_string(i % 10) + " PM EST", "HIGH",
                                   "SSH Brute-Force", "203.0.113." + std::to_string(i % 250), "22",
                                   "City: Montr\xC3\xA9" "al, Canada\nISP: Example", "[AUTO-BLOCKED]",
                                   "IP auto-blocked in Windows Firewall. Decoy port 22.", "SSH-2.0-libssh"});
    return s;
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
        snapshot.recent_alerts = {AlertRecord{t, t, t, t, t, t, t, t, t, t}, AlertRecord{}};
        nlohmann::ordered_json alerts = nlohmann::ordered_json::array();
        for (const AlertRecord& a : snapshot.recent_alerts) {
            alerts.push_back({{"timestamp", a.timestamp},       {"severity", a.severity},
                              {"threat_type", a.threat_type},   {"src_ip", a.src_ip},
                              {"target_port", a.target_port},   {"location_text", a.location_text},
                              {"fw_status", a.fw_status},       {"recommendation", a.recommendation},
                              {"payload", a.payload}});
            if (!a.network.empty()) // only a known network is named
                alerts.back()["asn"] = a.network;
        }
        const nlohmann::ordered_json doc = {{"total_threats", 3}, {"blocked_ips", 2}, {"unique_ips", 1},
                                            {"active_ports", 23}, {"alerts", alerts}};
        EXPECT_EQ(encode_feed(snapshot), json_text(doc));
    }
}

TEST(Feed, FormatCharactersAreLeftOut) {
    // Bidirectional controls would reorder what the page shows ("gpj.exe" as "exe.jpg").
    FeedSnapshot snapshot;
    const std::string hostile = "invoice\xE2\x80\xAEgpj.exe\xE2\x81\xA6\xE2\x80\x8F \xC3\xA9";
    snapshot.recent_alerts = {
        AlertRecord{hostile, hostile, hostile, hostile, hostile, hostile, hostile, hostile, hostile, hostile}};
    const std::string clean = "invoicegpj.exe \xC3\xA9";
    nlohmann::ordered_json alert = nlohmann::ordered_json::object();
    for (const char* key : {"timestamp", "severity", "threat_type", "src_ip", "target_port", "location_text",
                            "fw_status", "recommendation", "payload", "asn"})
        alert[key] = clean;
    const nlohmann::ordered_json doc = {{"total_threats", 0},
                                        {"blocked_ips", 0},
                                        {"unique_ips", 0},
                                        {"active_ports", 0},
                                        {"alerts", nlohmann::ordered_json::array({alert})}};
    EXPECT_EQ(encode_feed(snapshot), json_text(doc));
}

TEST(FeedDocument, GzipFormInflatesToTheDocumentByteForByte) {
    for (const int alerts : {0, 1, 3000}) {
        SCOPED_TRACE(alerts);
        const auto doc = make_feed_document(snapshot_with(alerts, 5));
        EXPECT_EQ(doc->body(), encode_feed(snapshot_with(alerts, 5)));
        const std::string& compressed = doc->gzip_body();
        ASSERT_GE(compressed.size(), 18u);
        EXPECT_EQ(static_cast<unsigned char>(compressed[0]), 0x1f); // gzip magic
        EXPECT_EQ(static_cast<unsigned char>(compressed[1]), 0x8b);
        EXPECT_EQ(gunzip(compressed), doc->body());
        if (alerts == 3000) EXPECT_LT(compressed.size() * 10, doc->body().size()) << "alerts repeat a lot";
    }
}

TEST(FeedDocument, TagsFollowTheBytesAndDifferPerCoding) {
    const auto empty = make_feed_document({});
    EXPECT_EQ(empty->etag(), "\"" + std::string(EMPTY_FEED_TAG) + "\"");
    EXPECT_EQ(empty->gzip_etag(), "\"" + std::string(EMPTY_FEED_TAG) + "-gzip\"");

    struct Row {
        const char* name;
        FeedSnapshot snapshot;
        bool same_as_base;
    };
    FeedSnapshot later_revision = snapshot_with(10, 10);
    later_revision.revision = 99; // not part of the document
    FeedSnapshot one_letter = snapshot_with(10, 10);
    one_letter.recent_alerts[4].payload = "SSH-2.0-libssH";
    FeedSnapshot ports = snapshot_with(10, 10);
    ports.active_ports = 24;
    const Row rows[] = {
        {"same state", snapshot_with(10, 10), true},
        {"same document at another revision", later_revision, true},
        {"one more alert", snapshot_with(11, 10), false},
        {"one letter of one alert", one_letter, false},
        {"a counter", snapshot_with(10, 11), false},
        {"the number of ports", ports, false},
    };
    const auto base = make_feed_document(snapshot_with(10, 10));
    for (const Row& row : rows) {
        const auto doc = make_feed_document(row.snapshot);
        EXPECT_EQ(doc->etag() == base->etag(), row.same_as_base) << row.name;
        EXPECT_EQ(doc->gzip_etag() == base->gzip_etag(), row.same_as_base) << row.name;
        EXPECT_NE(doc->etag(), doc->gzip_etag()) << row.name;
    }
}

TEST(FeedCache, EncodesOnlyWhenTheRevisionMoves) {
    std::uint64_t revision = 1;
    int snapshots = 0;
    FeedSnapshot state = snapshot_with(3);
    FeedCache cache(
        [&] {
            ++snapshots;
            FeedSnapshot s = state;
            s.revision = revision;
            return s;
        },
        [&] { return revision; });
    const auto first = cache.current();
    EXPECT_EQ(cache.current(), first);
    EXPECT_EQ(snapshots, 1);

    state = snapshot_with(4);
    ++revision;
    const auto second = cache.current();
    EXPECT_EQ(snapshots, 2);
    EXPECT_NE(second->etag(), first->etag());
    EXPECT_EQ(cache.current(), second);

    // Without a revision source there is nothing to tell an unchanged state by.
    int plain_snapshots = 0;
    FeedCache uncached([&] { ++plain_snapshots; return state; }, {});
    uncached.current();
    uncached.current();
    EXPECT_EQ(plain_snapshots, 2);
}

TEST(ContentNegotiation, AcceptEncodingAllowsGzip) {
    struct Row {
        const char* name;
        std::optional<std::string> header;
        bool gzip;
    };
    const Row rows[] = {
        {"no header", std::nullopt, false},
        {"empty", "", false},
        {"gzip", "gzip", true},
        {"browser list", "gzip, deflate, br, zstd", true},
        {"upper case", "GZIP", true},
        {"x-gzip", "x-gzip", true},
        {"identity only", "identity", false},
        {"deflate only", "deflate, br", false},
        {"refused by q=0", "gzip;q=0", false},
        {"refused with spaces", "br, gzip ; q=0.000", false},
        {"low but allowed", "gzip;q=0.001", true},
        {"any coding", "*", true},
        {"any, but gzip refused", "gzip;q=0, *", false},
        {"any refused", "*;q=0", false},
        {"malformed q is no permission", "gzip;q=high", false},
        {"q above 1 is malformed", "gzip;q=1.5", false},
        {"gzip as part of another name", "gzipx, xgzip", false},
    };
    for (const Row& row : rows) EXPECT_EQ(accepts_gzip(row.header), row.gzip) << row.name;
}

TEST(ContentNegotiation, IfNoneMatchUsesTheWeakComparison) {
    const std::string tag = "\"0123abcd\"";
    struct Row {
        const char* name;
        std::optional<std::string> header;
        bool match;
    };
    const Row rows[] = {
        {"no header", std::nullopt, false},
        {"the tag", "\"0123abcd\"", true},
        {"weak form of the tag", "W/\"0123abcd\"", true},
        {"in a list", "\"old\", \"0123abcd\"", true},
        {"list without spaces", "\"old\",W/\"0123abcd\"", true},
        {"star", "*", true},
        {"another tag", "\"0123abce\"", false},
        {"unquoted", "0123abcd", false},
        {"prefix of the tag", "\"0123abc\"", false},
        {"unterminated", "\"0123abcd", false},
        {"lower-case weak marker", "w/\"0123abcd\"", false},
        {"empty", "", false},
    };
    for (const Row& row : rows) EXPECT_EQ(none_match(row.header, tag), row.match) << row.name;
}

TEST(Respond, FeedAnswersNotModifiedAndGzipByTheRequest) {
    FeedSnapshot state = snapshot_with(50, 50);
    const RequestContext context{"D", [] { return Settings::parse(R"({"web_pass": "pw"})"); },
                                 [&] { return state; }};
    const std::string auth = "Authorization: Basic YWRtaW46cHc=\r\n";
    const auto doc = make_feed_document(state);
    const std::string common = "Server: " + std::string(SERVER_NAME) + "\r\nDate: D\r\n";
    const std::string json = "Content-Type: application/json; charset=utf-8\r\n";
    // Every feed answer, 304 and gzip included, is revalidated before reuse and guarded.
    const std::string vary = "Vary: Accept-Encoding\r\n";
    const std::string guards = "Cache-Control: private, no-cache\r\n"
                               "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
                               "X-Frame-Options: DENY\r\nX-Content-Type-Options: nosniff\r\n"
                               "Referrer-Policy: no-referrer\r\n";
    const auto length_and_close = [](const std::string& body) {
        return "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
    };

    struct Row {
        const char* name;
        std::string version;
        std::string extra_headers;
        std::string expected_head;
        std::string expected_body; // after gunzip when the answer is gzip
    };
    const Row rows[] = {
        {"plain, HTTP/1.1", "HTTP/1.1", "",
         "HTTP/1.1 200 OK\r\n" + common + json + "ETag: " + doc->etag() + "\r\n" + vary + guards + length_and_close(doc->body()) +
             "\r\n",
         doc->body()},
        {"plain, HTTP/1.0 as written", "HTTP/1.0", "",
         "HTTP/1.0 200 OK\r\n" + common + json + "ETag: " + doc->etag() + "\r\n" + vary + guards + "\r\n",
         doc->body()},
        {"gzip when asked", "HTTP/1.1", "Accept-Encoding: gzip, deflate, br\r\n",
         "HTTP/1.1 200 OK\r\n" + common + json + "ETag: " + doc->gzip_etag() + "\r\n" + vary +
             "Content-Encoding: gzip\r\n" + guards + length_and_close(doc->gzip_body()) + "\r\n",
         doc->body()},
        {"gzip, HTTP/1.0", "HTTP/1.0", "Accept-Encoding: gzip\r\n",
         "HTTP/1.0 200 OK\r\n" + common + json + "ETag: " + doc->gzip_etag() + "\r\n" + vary +
             "Content-Encoding: gzip\r\n" + guards + "\r\n",
         doc->body()},
        {"unchanged", "HTTP/1.1", "If-None-Match: " + doc->etag() + "\r\n",
         "HTTP/1.1 304 Not Modified\r\n" + common + "ETag: " + doc->etag() + "\r\n" + vary + guards + "Connection: close\r\n\r\n",
         ""},
        {"unchanged, gzip", "HTTP/1.1", "Accept-Encoding: gzip\r\nIf-None-Match: " + doc->gzip_etag() + "\r\n",
         "HTTP/1.1 304 Not Modified\r\n" + common + "ETag: " + doc->gzip_etag() + "\r\n" + vary + guards +
             "Connection: close\r\n\r\n",
         ""},
        {"unchanged, HTTP/1.0", "HTTP/1.0", "If-None-Match: " + doc->etag() + "\r\n",
         "HTTP/1.0 304 Not Modified\r\n" + common + "ETag: " + doc->etag() + "\r\n" + vary + guards + "\r\n", ""},
        {"stale tag", "HTTP/1.1", "If-None-Match: \"0000\"\r\n",
         "HTTP/1.1 200 OK\r\n" + common + json + "ETag: " + doc->etag() + "\r\n" + vary + guards + length_and_close(doc->body()) +
             "\r\n",
         doc->body()},
        {"tag of the other coding", "HTTP/1.1", "If-None-Match: " + doc->gzip_etag() + "\r\n",
         "HTTP/1.1 200 OK\r\n" + common + json + "ETag: " + doc->etag() + "\r\n" + vary + guards + length_and_close(doc->body()) +
             "\r\n",
         doc->body()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string answer =
            respond_to_bytes("GET /api/data " + row.version + "\r\n" + auth + row.extra_headers + "\r\n", context);
        const std::size_t end = answer.find("\r\n\r\n") + 4;
        EXPECT_EQ(answer.substr(0, end), row.expected_head);
        const std::string body = answer.substr(end);
        const bool gzip = row.expected_head.find("Content-Encoding: gzip") != std::string::npos;
        EXPECT_EQ(gzip ? gunzip(body) : body, row.expected_body);
    }

    // No login, no tag: a refused request learns nothing about the state.
    const std::string refused = respond_to_bytes("GET /api/data HTTP/1.1\r\nIf-None-Match: *\r\n\r\n", context);
    EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.0 401 Unauthorized");
    EXPECT_EQ(refused.find("ETag"), std::string::npos);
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
              "HTTP/1.1 200 OK\r\nServer: " + std::string(SERVER_NAME) +
                  "\r\nDate: D\r\nContent-Type: application/json; charset=utf-8\r\n"
                  "ETag: \"" + std::string(EMPTY_FEED_TAG) + "\"\r\nVary: Accept-Encoding\r\n"
                  "Cache-Control: private, no-cache\r\n"
                  "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
                  "X-Frame-Options: DENY\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
                  "Content-Length: " +
                  std::to_string(encode_feed({}).size()) + "\r\nConnection: close\r\n\r\n" + encode_feed({}));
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

// One source's failed logins over time: shut out at the tenth failure within a minute, for
// a minute; checks still running count as failures; other sources are not touched.
TEST(LoginThrottleTest, ShutsOutASourceAfterTenFailuresInAMinute) {
    using namespace std::chrono_literals;
    using Clock = LoginThrottle::Clock;
    const Clock::time_point t0{};
    struct Step {
        const char* what;
        Clock::duration at;
        int failures;     // failed checks of 10.0.0.1 at this time
        bool shut;        // 10.0.0.1 shut out afterwards
        long long wait_s; // seconds it is told to wait
    };
    const Step steps[] = {
        {"nine failures", 0s, 9, false, 0},
        {"the first leaves the window before the tenth", 60s, 1, false, 0},
        {"ten failures, but over more than a minute", 61s, 0, false, 0},
        {"the tenth within one minute", 70s, 9, true, 60},
        {"still shut out, counting down", 100s, 0, true, 30},
        {"free again after the minute", 130s, 0, false, 0},
        {"starts counting afresh", 131s, 9, false, 0},
    };
    LoginThrottle throttle;
    const std::string src = "10.0.0.1";
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const auto now = t0 + step.at;
        for (int i = 0; i < step.failures; ++i) {
            throttle.begin_check(src, now);
            throttle.end_check(src, true, now);
        }
        const auto wait = throttle.shut_out(src, now);
        EXPECT_EQ(wait.has_value(), step.shut);
        if (wait && step.shut) {
            EXPECT_EQ(wait->count(), step.wait_s);
        }
        EXPECT_FALSE(throttle.shut_out("10.0.0.2", now));
    }
}

TEST(LoginThrottleTest, RunningChecksCountAndSuccessesDoNot) {
    using namespace std::chrono_literals;
    const LoginThrottle::Clock::time_point now{};
    LoginThrottle throttle;
    for (int i = 0; i < 10; ++i) throttle.begin_check("a", now);
    EXPECT_TRUE(throttle.shut_out("a", now)) << "ten checks already queued";
    for (int i = 0; i < 10; ++i) throttle.end_check("a", false, now);
    EXPECT_FALSE(throttle.shut_out("a", now)) << "they all succeeded";

    // Memory stays bounded: sources with nothing left to remember make room.
    LoginThrottle small(10, 1min, 1min, 4);
    for (int i = 0; i < 100; ++i) {
        const std::string src = "10.0.1." + std::to_string(i);
        small.begin_check(src, now + std::chrono::minutes(i));
        small.end_check(src, true, now + std::chrono::minutes(i));
    }
    EXPECT_LE(small.tracked_sources(), 4u);
}

TEST(SecurityHeaders, PagePolicyAllowsOnlyThePagesOwnScript) {
    const std::string& policy = page_content_security_policy();
    EXPECT_TRUE(policy.starts_with("default-src 'none'; script-src 'sha256-")) << policy;
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
    EXPECT_EQ(policy.find("script-src 'unsafe-inline'"), std::string::npos);
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(policy.find("http"), std::string::npos) << "no other origin";
}

TEST(SecurityHeaders, TooManyRequestsSaysWhenToComeBack) {
    const std::string out = too_many_requests(std::chrono::seconds(42), "D");
    EXPECT_TRUE(out.starts_with("HTTP/1.0 429 Too Many Requests\r\n")) << out;
    EXPECT_NE(out.find("\r\nRetry-After: 42\r\n"), std::string::npos) << out;
    EXPECT_NE(too_many_requests(std::chrono::seconds(0), "D").find("\r\nRetry-After: 1\r\n"), std::string::npos);
}

} // namespace
} // namespace vantrel::dashboard

namespace vantrel::dashboard {
namespace {

TEST(Respond, MetricsBehindTheLoginInPrometheusTextFormat) {
    metrics::count("vantrel_connections_total", {{"port", "2222"}}, 5);
    const RequestContext context{"D", [] { return Settings::parse(R"({"web_pass": "pw"})"); },
                                 [] { return FeedSnapshot{}; }, {}};
    const std::string refused = respond_to_bytes("GET /metrics HTTP/1.1\r\n\r\n", context);
    EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.0 401 Unauthorized");
    EXPECT_EQ(refused.find("vantrel_"), std::string::npos);

    const std::string answer =
        respond_to_bytes("GET /metrics HTTP/1.1\r\nAuthorization: Basic YWRtaW46cHc=\r\n\r\n", context);
    const std::size_t end = answer.find("\r\n\r\n") + 4;
    const std::string head = answer.substr(0, end), body = answer.substr(end);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_NE(head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos);
    for (const char* line : {"# TYPE vantrel_connections_total counter\n", "vantrel_connections_total{port=\"2222\"} 5\n",
                             "vantrel_build_info{version=\"", "# TYPE vantrel_uptime_seconds gauge\n",
                             "vantrel_connections_open 0\n"}) {
        EXPECT_NE(body.find(line), std::string::npos) << line << "\n" << body;
    }
}

} // namespace
} // namespace vantrel::dashboard
