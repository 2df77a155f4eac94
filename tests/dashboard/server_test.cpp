// The dashboard server over real loopback sockets, with a real TLS client that trusts
// only the server's own certificate.
#include "dashboard/server.h"

#include "core/app_files.h"
#include "core/shared_state.h"
#include "dashboard/handler.h"
#include "support/temp_app_dir.h"
#include "support/os_support.h"
#include "tls_client.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include <openssl/ssl.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <regex>
#include <thread>

namespace vantrel {
namespace {

using test::https_exchange;
using test::plain_exchange;
using test::read_file;
using test::write_file;

// "admin:s3cret"
constexpr const char* GOOD_AUTH = "Authorization: Basic YWRtaW46czNjcmV0\r\n";
constexpr const char* SETTINGS = R"({"webhook_url": "", "web_user": "admin", "web_pass": "s3cret"})";

// Checks the Date header's IMF-fixdate form and puts a fixed text in its place, so that
// answers can be compared whole.
std::string normalise_date(const std::string& answer) {
    static const std::regex date(
        R"(\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT\r\n)");
    return std::regex_replace(answer, date, "\r\nDate: <date>\r\n", std::regex_constants::format_first_only);
}

std::string head_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n\r\n") + 4); }
std::string body_of(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Every answer, the refusals before any login included, carries this line; it names no
// product, so a scanner learns nothing of what answers here.
const std::string SERVER_LINE = "Server: httpd\r\n";

// One server for the suite, on a free loopback port, TLS with the pair made in its
// temporary application directory. Its feed comes from `feed` unless a test uses the
// process-wide state through its own server.
class DashboardServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        app = std::make_unique<test::TempAppDir>();
        write_file(CONFIG_FILE(), SETTINGS);
        DashboardServerOptions options;
        options.bind_address = "127.0.0.1";
        // The login tables send many wrong credentials from this one address.
        options.login_failure_limit = 100'000;
        options.snapshot = [] {
            std::lock_guard lock(feed_mutex);
            return feed;
        };
        server = std::make_unique<DashboardServer>(options);
        ASSERT_TRUE(server->open(0));
        ASSERT_TRUE(server->uses_tls());
        thread = std::thread([] { server->run(); });
    }
    static void TearDownTestSuite() {
        server->stop();
        thread.join();
        server.reset();
        app.reset();
    }
    void SetUp() override {
        write_file(CONFIG_FILE(), SETTINGS);
        std::lock_guard lock(feed_mutex);
        feed = {};
    }

    static test::Reply get(const std::string& request) {
        return https_exchange(server->port(), request, CERT_FILE());
    }
    static std::string answer(const std::string& request) { return get(request).bytes; }

    static inline std::unique_ptr<test::TempAppDir> app;
    static inline std::unique_ptr<DashboardServer> server;
    static inline std::thread thread;
    static inline std::mutex feed_mutex;
    static inline FeedSnapshot feed;
};

TEST_F(DashboardServerTest, InterfaceTableAnswersByteForByte) {
    const std::string guards = "X-Frame-Options: DENY\r\nX-Content-Type-Options: nosniff\r\n"
                               "Referrer-Policy: no-referrer\r\n";
    const std::string page_head = "HTTP/1.0 200 OK\r\n" + SERVER_LINE +
                                  "Date: <date>\r\nContent-Type: text/html; charset=utf-8\r\n"
                                  "Content-Security-Policy: " +
                                  dashboard::page_content_security_policy() + "\r\n" + guards + "\r\n";
    const std::string unauthorized = "HTTP/1.0 401 Unauthorized\r\n" + SERVER_LINE +
                                     "Date: <date>\r\n"
                                     "WWW-Authenticate: Basic realm=\"Honeypot Vantrel Secure Login\"\r\n"
                                     "Content-Type: text/html; charset=utf-8\r\n\r\n"
                                     "<h3>Unauthorized Access. Authentication Required.</h3>";
    const std::string not_found = "HTTP/1.0 404 Not Found\r\n" + SERVER_LINE + "Date: <date>\r\n\r\n";
    // The tag is the first half of SHA-256 of the document, in hex. An HTTP/1.1 client gets its
    // feed as HTTP/1.1 (browsers use the tag of no other), with length and close announced.
    const std::string feed_answer = "HTTP/1.1 200 OK\r\n" + SERVER_LINE +
                                    "Date: <date>\r\nContent-Type: application/json; charset=utf-8\r\n"
                                    "ETag: \"6def7f3763657765ff0383c5e0f83c7b\"\r\nVary: Accept-Encoding\r\n"
                                    "Cache-Control: private, no-cache\r\n"
                                    "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n" +
                                    guards + "Content-Length: 88\r\nConnection: close\r\n\r\n" +
                                    R"({"total_threats": 0, "blocked_ips": 0, "unique_ips": 0, "active_ports": 0, "alerts": []})";
    const std::string page = page_head + std::string(dashboard::dashboard_page());

    struct Row {
        const char* name;
        std::string request;
        std::string expected;
    };
    const std::string auth = GOOD_AUTH;
    const Row rows[] = {
        {"no login, page", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", unauthorized},
        {"no login, feed", "GET /api/data HTTP/1.1\r\n\r\n", unauthorized},
        {"no login, unknown path gets 401 not 404", "GET /nothing HTTP/1.1\r\n\r\n", unauthorized},
        {"wrong password", "GET / HTTP/1.1\r\nAuthorization: Basic YWRtaW46d3Jvbmc=\r\n\r\n", unauthorized},
        {"page at /", "GET / HTTP/1.1\r\n" + auth + "\r\n", page},
        {"page at /index.html", "GET /index.html HTTP/1.1\r\n" + auth + "\r\n", page},
        {"HTTP/1.0 request", "GET / HTTP/1.0\r\n" + auth + "\r\n", page},
        {"keep-alive asked for, still one answer and close",
         "GET / HTTP/1.1\r\nConnection: keep-alive\r\n" + auth + "\r\n", page},
        {"feed", "GET /api/data HTTP/1.1\r\n" + auth + "\r\n", feed_answer},
        {"unknown path", "GET /nothing HTTP/1.1\r\n" + auth + "\r\n", not_found},
        {"query is part of the target", "GET /api/data?x=1 HTTP/1.1\r\n" + auth + "\r\n", not_found},
        {"no prefix matching", "GET /index.htm HTTP/1.1\r\n" + auth + "\r\n", not_found},
        {"no percent-decoding", "GET /%69ndex.html HTTP/1.1\r\n" + auth + "\r\n", not_found},
        {"case of the path kept", "GET /API/DATA HTTP/1.1\r\n" + auth + "\r\n", not_found},
        {"absolute form is not /", "GET https://127.0.0.1/ HTTP/1.1\r\n" + auth + "\r\n", not_found},
        {"doubled slash", "GET // HTTP/1.1\r\n" + auth + "\r\n", not_found},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const test::Reply reply = get(row.request);
        ASSERT_TRUE(reply.handshake_ok);
        EXPECT_EQ(normalise_date(reply.bytes), row.expected);
    }
}

TEST_F(DashboardServerTest, OtherMethodsGet501WithoutLogin) {
    struct Row {
        const char* name;
        std::string request;
        std::string status;
        bool body;
    };
    const Row rows[] = {
        {"POST without login", "POST /api/data HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.0 501 Unsupported method ('POST')", true},
        {"POST with login", std::string("POST / HTTP/1.1\r\n") + GOOD_AUTH + "\r\n",
         "HTTP/1.0 501 Unsupported method ('POST')", true},
        {"HEAD gets headers only", "HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Unsupported method ('HEAD')", false},
        {"methods are case-sensitive", "get / HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Unsupported method ('get')", true},
        {"DELETE", "DELETE /api/data HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Unsupported method ('DELETE')", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string reply = answer(row.request);
        EXPECT_EQ(status_line(reply), row.status);
        const std::string head = normalise_date(head_of(reply));
        const std::string body = body_of(reply);
        const auto length_at = head.find("Content-Length: ");
        ASSERT_NE(length_at, std::string::npos);
        const std::size_t length = std::stoul(head.substr(length_at + 16));
        EXPECT_EQ(head, row.status + "\r\n" + SERVER_LINE +
                            "Date: <date>\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n"
                            "Content-Length: " + std::to_string(length) + "\r\n\r\n");
        EXPECT_GT(length, 0u);
        if (row.body) {
            EXPECT_EQ(length, body.size());
        }
        EXPECT_EQ(reply.find("WWW-Authenticate"), std::string::npos);
        if (row.body) {
            EXPECT_NE(body.find("<html"), std::string::npos);
            EXPECT_NE(body.find("501"), std::string::npos);
        } else {
            EXPECT_TRUE(body.empty());
        }
    }
}

TEST_F(DashboardServerTest, LoginTable) {
    struct Row {
        const char* name;
        std::string settings;
        std::string authorization_lines; // whole header lines, CR LF each
        bool admitted;
    };
    const std::string plain = SETTINGS;
    // "correct horse" under PBKDF2-SHA256, 1000 rounds, salt NaCl42, 32- and 16-byte keys.
    const std::string hashed =
        R"({"web_pass": "pbkdf2_sha256$1000$NaCl42$R3B+GJjrJsZzXWPy/WhS0bUmyzPl/VeTkrRdB3kV9hQ="})";
    const std::string hashed_short = R"({"web_pass": "pbkdf2_sha256$1000$NaCl42$R3B+GJjrJsZzXWPy/WhS0Q=="})";
    const Row rows[] = {
        {"right login", plain, "Authorization: Basic YWRtaW46czNjcmV0\r\n", true},
        {"header name in any case", plain, "authorization: Basic YWRtaW46czNjcmV0\r\n", true},
        {"no header", plain, "", false},
        {"lower-case scheme", plain, "Authorization: basic YWRtaW46czNjcmV0\r\n", false},
        {"other scheme", plain, "Authorization: Bearer YWRtaW46czNjcmV0\r\n", false},
        {"two blanks leave an empty credential", plain, "Authorization: Basic  YWRtaW46czNjcmV0\r\n", false},
        {"text after the credential is ignored", plain, "Authorization: Basic YWRtaW46czNjcmV0 extra\r\n", true},
        {"wrong password", plain, "Authorization: Basic YWRtaW46czNjcmVU\r\n", false},
        {"password case matters", plain, "Authorization: Basic YWRtaW46UzNDUkVU\r\n", false}, // admin:S3CRET
        {"wrong user", plain, "Authorization: Basic cm9vdDpzM2NyZXQ=\r\n", false},             // root:s3cret
        {"no colon", plain, "Authorization: Basic YWRtaW5zM2NyZXQ=\r\n", false},               // admins3cret
        // admin:pw is YWRtaW46cHc=
        {"padding present", R"({"web_pass": "pw"})", "Authorization: Basic YWRtaW46cHc=\r\n", true},
        {"missing padding", R"({"web_pass": "pw"})", "Authorization: Basic YWRtaW46cHc\r\n", false},
        {"stray characters outside the alphabet skipped", R"({"web_pass": "pw"})",
         "Authorization: Basic YW.Rt*aW4_6c-Hc=\r\n", true},
        {"password with colons", R"({"web_pass": "a:b:c"})", "Authorization: Basic YWRtaW46YTpiOmM=\r\n", true},
        {"user name with a colon never logs in", R"({"web_user": "ad:min", "web_pass": "pw"})",
         "Authorization: Basic YWQ6bWluOnB3\r\n", false}, // ad:min:pw
        {"default user is admin", R"({"web_pass": "pw"})", "Authorization: Basic YWRtaW46cHc=\r\n", true},
        {"empty web_pass refuses admin with empty password", R"({"web_pass": ""})",
         "Authorization: Basic YWRtaW46\r\n", false},
        {"absent web_pass refuses all", R"({"web_user": "admin"})", "Authorization: Basic YWRtaW46\r\n", false},
        {"no settings file content refuses all", "not json", "Authorization: Basic YWRtaW46\r\n", false},
        // admin:é in UTF-8, then in Latin-1 (not UTF-8)
        {"UTF-8 password", R"({"web_pass": "\u00e9"})", "Authorization: Basic YWRtaW46w6k=\r\n", true},
        {"password bytes not UTF-8", R"({"web_pass": "\u00e9"})", "Authorization: Basic YWRtaW466Q==\r\n", false},
        // Decoding that replaced bad bytes by U+FFFD would let this one in.
        {"bad bytes are not read as U+FFFD", R"({"web_pass": "\ufffd"})", "Authorization: Basic YWRtaW466Q==\r\n",
         false},
        {"U+FFFD itself as password", R"({"web_pass": "\ufffd"})", "Authorization: Basic YWRtaW4677+9\r\n", true},
        {"first of two headers counts (wrong first)", plain,
         "Authorization: Basic YWRtaW46d3Jvbmc=\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\n", false},
        {"first of two headers counts (right first)", plain,
         "Authorization: Basic YWRtaW46czNjcmV0\r\nAuthorization: Basic YWRtaW46d3Jvbmc=\r\n", true},
        // admin:correct horse / admin:correct horsE
        {"hashed web_pass, right password", hashed, "Authorization: Basic YWRtaW46Y29ycmVjdCBob3JzZQ==\r\n", true},
        {"hashed web_pass, wrong password", hashed, "Authorization: Basic YWRtaW46Y29ycmVjdCBob3JzRQ==\r\n", false},
        {"hashed web_pass, short key", hashed_short, "Authorization: Basic YWRtaW46Y29ycmVjdCBob3JzZQ==\r\n", true},
        {"hashed web_pass, the stored text itself is no password", hashed,
         "Authorization: Basic " + std::string("YWRtaW46cGJrZGYyX3NoYTI1NiQxMDAwJE5hQ2w0MiRSM0IrR0pqckpzWnpYV1B5L1doUzBiVW15elBsL1ZlVGtyUmRCM2tWOWhRPQ==") +
             "\r\n",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(CONFIG_FILE(), row.settings);
        const std::string reply = answer("GET /api/data HTTP/1.1\r\n" + row.authorization_lines + "\r\n");
        const std::string status = status_line(reply);
        if (row.admitted) {
            EXPECT_EQ(status, "HTTP/1.1 200 OK");
        } else {
            EXPECT_EQ(status, "HTTP/1.0 401 Unauthorized");
        }
    }
}

TEST_F(DashboardServerTest, MalformedAndOversizeRequestsGet4xxBeforeLogin) {
    struct Row {
        const char* name;
        std::string request;
        std::string status;
    };
    const std::string line_65536 = "GET /" + std::string(65536 - 14, 'a') + " HTTP/1.1"; // 65,536 bytes
    const std::string line_65537 = "GET /" + std::string(65537 - 14, 'a') + " HTTP/1.1";
    std::string many_headers = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 101; ++i) many_headers += "X-N" + std::to_string(i) + ": v\r\n";
    const Row rows[] = {
        {"one word", "GARBAGE\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"two words", "GET /\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"doubled blank", "GET  / HTTP/1.1\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"not HTTP", "GET / FOO/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", "HTTP/1.0 505 HTTP Version Not Supported"},
        {"header without colon", "GET / HTTP/1.1\r\nNoColonHere\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"blank before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"folded header line", "GET / HTTP/1.1\r\nX-A: 1\r\n  2\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"request line of 65,537 bytes", line_65537 + "\r\n\r\n", "HTTP/1.0 414 URI Too Long"},
        {"request line of 65,537 bytes, no line end yet", line_65537 + "aaaa", "HTTP/1.0 414 URI Too Long"},
        {"request line of 65,536 bytes is read", line_65536 + "\r\n\r\n", "HTTP/1.0 401 Unauthorized"},
        {"header lines over 64 KiB", "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n",
         "HTTP/1.0 431 Request Header Fields Too Large"},
        {"over 100 header lines", many_headers + "\r\n", "HTTP/1.0 431 Request Header Fields Too Large"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string reply = answer(row.request);
        EXPECT_EQ(status_line(reply), row.status);
        if (row.status.find(" 4") != std::string::npos && row.status.find("401") == std::string::npos) {
            EXPECT_EQ(reply.find("WWW-Authenticate"), std::string::npos);
            EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
        }
    }
}

TEST_F(DashboardServerTest, PlainHttpToTheTlsPortGetsNoAnswerAndTheNextClientIsServed) {
    const test::Reply plain = plain_exchange(server->port(), std::string("GET / HTTP/1.0\r\n") + GOOD_AUTH + "\r\n");
    ASSERT_TRUE(plain.connected);
    EXPECT_EQ(plain.bytes.find("HTTP/"), std::string::npos);
    EXPECT_EQ(status_line(answer(std::string("GET / HTTP/1.1\r\n") + GOOD_AUTH + "\r\n")), "HTTP/1.0 200 OK");
}

TEST_F(DashboardServerTest, SilentClientsBlockNobody) {
    // One client connected without a word, one mid-handshake-free but with half a head.
    const auto silent = test::connect_loopback(server->port());
    ASSERT_GE(silent, 0);
    const auto second_silent = test::connect_loopback(server->port());
    ASSERT_GE(second_silent, 0);
    for (int i = 0; i < 3; ++i) {
        const std::string reply = answer(std::string("GET /api/data HTTP/1.1\r\n") + GOOD_AUTH + "\r\n");
        EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
    }
    test::os::close_socket(silent);
    test::os::close_socket(second_silent);
}

TEST_F(DashboardServerTest, FeedCarriesTheSnapshotInOrder) {
    {
        std::lock_guard lock(feed_mutex);
        feed.total_threats = 7;
        feed.blocked_ips = 5;
        feed.unique_ips = 3;
        feed.active_ports = 23;
        feed.recent_alerts = {
            {"01-02-2025 @ 03:04:05 PM EST", "HIGH", "SSH Brute-Force", "203.0.113.7", "22",
             "City: Montr\xC3\xA9" "al, Canada\nISP: Example \"Net\"", "[AUTO-BLOCKED]",
             "IP auto-blocked in Windows Firewall. Decoy port 22.", "SSH-2.0-x\r\n\t/\\"},
            {"t2", "LOW (Internal Test)", "Web App Attack / Scan", "127.0.0.1", "8080",
             "City: Local Loopback\nISP: Localhost / Private LAN", "[NOT BLOCKED]",
             "No action required. Internal test connection.", "\xF0\x9F\x98\x80"},
        };
    }
    const std::string reply = answer(std::string("GET /api/data HTTP/1.1\r\n") + GOOD_AUTH + "\r\n");
    EXPECT_EQ(body_of(reply),
              R"j({"total_threats": 7, "blocked_ips": 5, "unique_ips": 3, "active_ports": 23, "alerts": [)j"
              R"j({"timestamp": "01-02-2025 @ 03:04:05 PM EST", "severity": "HIGH", "threat_type": "SSH Brute-Force", )j"
              R"j("src_ip": "203.0.113.7", "target_port": "22", "location_text": "City: Montr\u00e9al, Canada\nISP: Example \"Net\"", )j"
              R"j("fw_status": "[AUTO-BLOCKED]", "recommendation": "IP auto-blocked in Windows Firewall. Decoy port 22.", )j"
              R"j("payload": "SSH-2.0-x\r\n\t/\\"}, )j"
              R"j({"timestamp": "t2", "severity": "LOW (Internal Test)", "threat_type": "Web App Attack / Scan", )j"
              R"j("src_ip": "127.0.0.1", "target_port": "8080", "location_text": "City: Local Loopback\nISP: Localhost / Private LAN", )j"
              R"j("fw_status": "[NOT BLOCKED]", "recommendation": "No action required. Internal test connection.", )j"
              R"j("payload": "\ud83d\ude00"}]})j");
}

// Servers of their own: the process-wide state, short time limits, certificate cases.
class OwnServer {
public:
    explicit OwnServer(DashboardServerOptions options = {}) {
        options.bind_address = "127.0.0.1";
        server = std::make_unique<DashboardServer>(std::move(options));
        opened = server->open(0);
        if (opened) thread = std::thread([this] { server->run(); });
    }
    ~OwnServer() {
        server->stop();
        if (thread.joinable()) thread.join();
    }
    std::unique_ptr<DashboardServer> server;
    std::thread thread;
    bool opened = false;
};

TEST(DashboardFeed, ProcessStateFeedFreshThenWithAccentedCity) {
    test::TempAppDir app;
    write_file(CONFIG_FILE(), SETTINGS);
    OwnServer own;
    ASSERT_TRUE(own.opened);
    const std::string request = std::string("GET /api/data HTTP/1.1\r\n") + GOOD_AUTH + "\r\n";

    const std::string fresh = body_of(https_exchange(own.server->port(), request, CERT_FILE()).bytes);
    if (shared_state().feed_snapshot().recent_alerts.empty()) {
        EXPECT_EQ(fresh, R"({"total_threats": 0, "blocked_ips": 0, "unique_ips": 0, "active_ports": 0, "alerts": []})");
    }

    AlertRecord alert;
    alert.location_text = "City: Qu\xC3\xA9" "bec, Canada\nISP: Example";
    shared_state().append_alert(alert);
    shared_state().count_alert("198.51.100.1", true);
    const std::string body = body_of(https_exchange(own.server->port(), request, CERT_FILE()).bytes);
    EXPECT_NE(body.find(R"("location_text": "City: Qu\u00e9bec, Canada\nISP: Example")"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("blocked_ips": )"), std::string::npos);
    EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
}

std::string header_value(const std::string& answer, const std::string& name) {
    const std::string head = head_of(answer);
    const std::string key = "\r\n" + name + ": ";
    const auto at = head.find(key);
    if (at == std::string::npos) return {};
    const auto begin = at + key.size();
    return head.substr(begin, head.find("\r\n", begin) - begin);
}

std::string gunzip(std::string_view compressed) {
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return "<inflateInit2 failed>";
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
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out : "<not gzip>";
}

// The process-wide state behind the real server: a poll of an unchanged state gets only a
// head, any change to what the feed shows gives a new tag, and gzip is what the client asked.
TEST(DashboardFeed, TagFollowsTheStateAndGzipIsNegotiated) {
    test::TempAppDir app;
    write_file(CONFIG_FILE(), SETTINGS);
    OwnServer own;
    ASSERT_TRUE(own.opened);
    const auto get = [&](const std::string& extra) {
        return https_exchange(own.server->port(),
                              std::string("GET /api/data HTTP/1.1\r\n") + GOOD_AUTH + extra + "\r\n", CERT_FILE())
            .bytes;
    };

    const std::string first = get("");
    ASSERT_EQ(status_line(first), "HTTP/1.1 200 OK");
    const std::string tag = header_value(first, "ETag");
    ASSERT_FALSE(tag.empty());

    const std::string unchanged = get("If-None-Match: " + tag + "\r\n");
    EXPECT_EQ(status_line(unchanged), "HTTP/1.1 304 Not Modified");
    EXPECT_EQ(body_of(unchanged), "");
    EXPECT_EQ(header_value(unchanged, "ETag"), tag);
    EXPECT_LT(unchanged.size(), 1024u);

    struct Step {
        const char* name;
        std::function<void()> change;
    };
    AlertRecord alert;
    alert.src_ip = "198.51.100.77";
    const Step steps[] = {
        {"an alert appended", [&] { shared_state().append_alert(alert); }},
        {"an alert counted", [&] { shared_state().count_alert(alert.src_ip, true); }},
        {"a port opened", [&] { shared_state().add_active_port(65001); }},
    };
    std::string current = tag;
    for (const Step& step : steps) {
        step.change();
        const std::string answer = get("If-None-Match: " + current + "\r\n");
        EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << step.name;
        const std::string next = header_value(answer, "ETag");
        EXPECT_NE(next, current) << step.name;
        current = next;
        EXPECT_EQ(status_line(get("If-None-Match: " + current + "\r\n")), "HTTP/1.1 304 Not Modified") << step.name;
    }

    const std::string identity = get("");
    const std::string gzip = get("Accept-Encoding: gzip, deflate, br\r\n");
    EXPECT_EQ(header_value(identity, "Content-Encoding"), "");
    EXPECT_EQ(header_value(gzip, "Content-Encoding"), "gzip");
    EXPECT_EQ(header_value(gzip, "Vary"), "Accept-Encoding");
    EXPECT_EQ(gunzip(body_of(gzip)), body_of(identity));
    EXPECT_EQ(status_line(get("Accept-Encoding: gzip\r\nIf-None-Match: " + header_value(gzip, "ETag") + "\r\n")),
              "HTTP/1.1 304 Not Modified");
}

// curl, a client of the protocol that is not ours: it decodes the gzip answer and revalidates
// with the tag it was given.
TEST(DashboardFeed, CurlDecodesGzipAndRevalidates) {
    if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    test::TempAppDir app;
    write_file(CONFIG_FILE(), SETTINGS);
    OwnServer own;
    ASSERT_TRUE(own.opened);
    const std::string base = "curl -sS --cacert '" + CERT_FILE().string() + "' -u admin:s3cret ";
    const std::string url = "https://127.0.0.1:" + std::to_string(own.server->port()) + "/api/data";
    const auto dir = app.path();

    ASSERT_EQ(std::system((base + "--compressed -D '" + (dir / "h1").string() + "' -o '" + (dir / "b1").string() +
                           "' --etag-save '" + (dir / "tag").string() + "' " + url)
                              .c_str()),
              0);
    const std::string head = read_file(dir / "h1");
    EXPECT_NE(head.find("Content-Encoding: gzip"), std::string::npos) << head;
    const std::string identity =
        body_of(https_exchange(own.server->port(), std::string("GET /api/data HTTP/1.1\r\n") + GOOD_AUTH + "\r\n",
                               CERT_FILE())
                    .bytes);
    EXPECT_EQ(read_file(dir / "b1"), identity);

    ASSERT_EQ(std::system((base + "--compressed -o /dev/null -w '%{http_code} %{size_download}' --etag-compare '" +
                           (dir / "tag").string() + "' " + url + " > '" + (dir / "second").string() + "'")
                              .c_str()),
              0);
    EXPECT_EQ(read_file(dir / "second"), "304 0");
}

TEST(DashboardDeadlines, StalledClientsAreClosedAfterTheirLimit) {
    test::TempAppDir app;
    write_file(CONFIG_FILE(), SETTINGS);
    DashboardServerOptions options;
    options.handshake_timeout = std::chrono::milliseconds(300);
    options.request_timeout = std::chrono::milliseconds(300);
    OwnServer own(options);
    ASSERT_TRUE(own.opened);

    // Says nothing at all: the handshake limit closes it.
    const auto silent = test::connect_loopback(own.server->port());
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(test::wait_for_close(silent, 3000));
    test::os::close_socket(silent);

    // A well-behaved client is still served afterwards.
    EXPECT_EQ(status_line(https_exchange(own.server->port(), std::string("GET / HTTP/1.1\r\n") + GOOD_AUTH + "\r\n",
                                         CERT_FILE())
                              .bytes),
              "HTTP/1.0 200 OK");
}

// Connections past an address's share wait, but only so many in all and only so long: the
// ones past the cap are closed at once, the waiting ones at their limit, while those being
// served keep their own deadlines.
TEST(DashboardDeadlines, WaitingConnectionsAreCappedAndClosedAfterTheirLimit) {
    test::TempAppDir app;
    write_file(CONFIG_FILE(), SETTINGS);
    DashboardServerOptions options;
    options.handshake_timeout = std::chrono::milliseconds(30'000);
    options.wait_timeout = std::chrono::milliseconds(2'500);
    OwnServer own(options);
    ASSERT_TRUE(own.opened);
    constexpr int SERVED = 8, WAITING = 256, PAST = 20; // the server's share per address and cap in all
    std::vector<long long> held;
    for (int i = 0; i < SERVED + WAITING + PAST; ++i) {
        const auto fd = test::connect_loopback(own.server->port());
        ASSERT_GE(fd, 0) << i;
        held.push_back(fd);
    }
    for (int i = SERVED + WAITING; i < SERVED + WAITING + PAST; ++i)
        EXPECT_TRUE(test::wait_for_close(held[i], 2000)) << "past the cap, " << i;
    EXPECT_FALSE(test::wait_for_close(held[SERVED + WAITING - 1], 100)) << "the last one waiting";
    EXPECT_FALSE(test::wait_for_close(held[SERVED], 0)) << "the first one waiting";
    for (int i = SERVED; i < SERVED + WAITING; ++i)
        EXPECT_TRUE(test::wait_for_close(held[i], 5000)) << "waiting past the limit, " << i;
    for (int i = 0; i < SERVED; ++i)
        EXPECT_FALSE(test::wait_for_close(held[i], 0)) << "being served, " << i;
    for (const auto fd : held)
        test::os::close_socket(fd);
}

TEST(DashboardDeadlines, HalfARequestIsCutOffAfterTheRequestLimit) {
    test::TempAppDir app;
    DashboardServerOptions options;
    options.request_timeout = std::chrono::milliseconds(300);
    OwnServer own(options);
    ASSERT_TRUE(own.opened);
    // A completed handshake, then half a request head: the request limit alone is at work.
    const auto fd = test::connect_loopback(own.server->port());
    ASSERT_GE(fd, 0);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
    SSL_set_fd(ssl.get(), static_cast<int>(fd));
    const bool handshake_ok = SSL_connect(ssl.get()) == 1;
    const std::string partial = "GET / HTTP/1.1\r\nHost: x\r\n";
    const bool sent = handshake_ok &&
                      SSL_write(ssl.get(), partial.data(), static_cast<int>(partial.size())) ==
                          static_cast<int>(partial.size());
    const auto start = std::chrono::steady_clock::now();
    char byte = 0;
    const int answered = sent ? SSL_read(ssl.get(), &byte, 1) : 0;
    const auto waited = std::chrono::steady_clock::now() - start;
    ssl.reset();
    test::os::close_socket(fd);
    ASSERT_TRUE(handshake_ok);
    ASSERT_TRUE(sent);
    EXPECT_LE(answered, 0) << "an answer to half a request";
    EXPECT_LT(waited, std::chrono::seconds(3));
}

// A pair that cannot be written (here "cert.pem" is a directory) is served from memory:
// the login never travels in the clear, and one stderr line says why.
TEST(DashboardNoPlainHttp, APairThatCannotBeWrittenIsServedFromMemory) {
    test::TempAppDir app;
    write_file(CONFIG_FILE(), SETTINGS);
    std::filesystem::create_directory(CERT_FILE());
    testing::internal::CaptureStderr();
    OwnServer own;
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(own.opened);
    EXPECT_TRUE(own.server->uses_tls());
    EXPECT_FALSE(std::filesystem::exists(KEY_FILE()));
    EXPECT_NE(err.find("kept in memory"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    const std::string request = std::string("GET /api/data HTTP/1.0\r\n") + GOOD_AUTH + "\r\n";
    // Plain HTTP gets nothing back, not even a 401.
    EXPECT_EQ(plain_exchange(own.server->port(), request).bytes.find("HTTP/1.0"), std::string::npos);
    // The real OpenSSL client gets the feed over TLS.
    const std::string command = "printf '" + std::string("GET /api/data HTTP/1.0\\r\\n") +
                                "Authorization: Basic YWRtaW46czNjcmV0\\r\\n\\r\\n' | timeout 20 openssl s_client "
                                "-quiet -ign_eof -connect 127.0.0.1:" + std::to_string(own.server->port()) +
                                " 2>/dev/null";
    const std::optional<std::string> out = test::os::shell_output(command);
    if (!out) GTEST_SKIP() << "no shell to run the openssl tool";
    EXPECT_EQ(status_line(*out), "HTTP/1.0 200 OK") << *out;
    EXPECT_NE(out->find("\"total_threats\""), std::string::npos);
}

TEST(DashboardStart, ADamagedPairEndsTheServerWithoutFallback) {
    test::TempAppDir app;
    write_file(CERT_FILE(), "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n");
    write_file(KEY_FILE(), "junk\n");
    DashboardServer server;
    EXPECT_FALSE(server.open(0));
    // The files are the operator's: never replaced while both exist.
    EXPECT_EQ(read_file(KEY_FILE()), "junk\n");
}

TEST(DashboardStart, ATakenPortEndsTheServer) {
    test::TempAppDir app;
    DashboardServerOptions options;
    options.bind_address = "127.0.0.1";
    DashboardServer first(options);
    ASSERT_TRUE(first.open(0));
    DashboardServer second(options);
    EXPECT_FALSE(second.open(first.port()));
}

TEST(DashboardStart, StopFlagEndsTheServingThread) {
    test::TempAppDir app;
    std::atomic<bool> stop{false};
    const int port = test::free_loopback_port();
    std::thread t([&] { start_secure_web_server(port, &stop); });
    // Served once it is up (certificate generation comes first).
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
        served = https_exchange(port, "GET / HTTP/1.1\r\n\r\n", CERT_FILE()).handshake_ok;
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(served);
    stop = true;
    t.join();
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// "correct horse" under PBKDF2-SHA256, 1000 rounds, salt NaCl42.
constexpr const char* HASHED_SETTINGS =
    R"({"web_user": "admin", "web_pass": "pbkdf2_sha256$1000$NaCl42$R3B+GJjrJsZzXWPy/WhS0bUmyzPl/VeTkrRdB3kV9hQ="})";
constexpr const char* HORSE_AUTH = "Authorization: Basic YWRtaW46Y29ycmVjdCBob3JzZQ==\r\n"; // admin:correct horse
constexpr const char* WRONG_HORSE = "Authorization: Basic YWRtaW46Y29ycmVjdCBob3JzRQ==\r\n"; // admin:correct horsE

// Ten refused credentials in a minute shut the address out: 429 with Retry-After and no
// password check at all (no further failed-login line), while a credential it already
// admitted still gets in. Each refused credential is one stderr line naming the source.
TEST(DashboardLogin, TenFailuresShutTheSourceOutWithoutAnotherCheck) {
    test::TempAppDir app;
    write_file(CONFIG_FILE(), HASHED_SETTINGS);
    OwnServer own;
    ASSERT_TRUE(own.opened);
    const auto get = [&](const std::string& auth) {
        return https_exchange(own.server->port(), "GET /api/data HTTP/1.1\r\n" + auth + "\r\n", CERT_FILE()).bytes;
    };
    // The feed answers an HTTP/1.1 client in HTTP/1.1; refusals stay HTTP/1.0.
    ASSERT_EQ(status_line(get(HORSE_AUTH)), "HTTP/1.1 200 OK");

    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(status_line(get("")), "HTTP/1.0 401 Unauthorized") << "no credential";
    for (int i = 0; i < 10; ++i) EXPECT_EQ(status_line(get(WRONG_HORSE)), "HTTP/1.0 401 Unauthorized") << i;
    const std::string shut = get(WRONG_HORSE);
    const std::string other_user = get("Authorization: Basic cm9vdDpjb3JyZWN0IGhvcnNl\r\n"); // root:correct horse
    const std::string admitted_before = get(HORSE_AUTH);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(count_of(err, "failed login from 127.0.0.1\n"), 10u) << err;
    EXPECT_EQ(count_of(err, "shut out"), 1u) << err;
    EXPECT_EQ(status_line(shut), "HTTP/1.0 429 Too Many Requests");
    const std::smatch m = [&] {
        std::smatch found;
        static const std::regex retry("\r\nRetry-After: (\\d+)\r\n");
        std::regex_search(shut, found, retry);
        return found;
    }();
    ASSERT_FALSE(m.empty()) << shut;
    EXPECT_GE(std::stoi(m[1]), 55);
    EXPECT_LE(std::stoi(m[1]), 60);
    EXPECT_EQ(status_line(other_user), "HTTP/1.0 429 Too Many Requests");
    EXPECT_EQ(status_line(admitted_before), "HTTP/1.1 200 OK");
    EXPECT_EQ(err.find("correct"), std::string::npos) << "no credential in the log";
}

// The password hash runs beside the serving thread: while a slow check (two million PBKDF2
// rounds) is under way, another client is answered.
TEST(DashboardLogin, ASlowPasswordCheckHoldsNobodyElse) {
    test::TempAppDir app;
    write_file(CONFIG_FILE(), R"({"web_pass": "pbkdf2_sha256$2000000$salt$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})");
    OwnServer own;
    ASSERT_TRUE(own.opened);
    std::atomic<bool> slow_done{false};
    std::thread slow([&] {
        https_exchange(own.server->port(), std::string("GET / HTTP/1.1\r\n") + GOOD_AUTH + "\r\n", CERT_FILE(),
                       60'000);
        slow_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // its check is running now
    const std::string quick = https_exchange(own.server->port(), "GET / HTTP/1.1\r\n\r\n", CERT_FILE()).bytes;
    const bool answered_first = !slow_done;
    slow.join();
    EXPECT_EQ(status_line(quick), "HTTP/1.0 401 Unauthorized");
    EXPECT_TRUE(answered_first) << "the second client waited for the first one's password check";
}

// A history query runs beside the serving thread: while one is held up, the feed is served,
// and the held answer still reaches its client afterwards.
TEST(DashboardHistory, AStuckQueryDelaysNeitherTheFeedNorItsOwnAnswer) {
    test::TempAppDir app;
    write_file(CONFIG_FILE(), SETTINGS);
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false;
    DashboardServerOptions options;
    options.history_api = [&](std::string_view target) {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
        return dashboard::ApiAnswer{200, "application/json; charset=utf-8", "{\"target\": \"" + std::string(target) + "\"}", {}};
    };
    OwnServer own(options);
    ASSERT_TRUE(own.opened);
    std::atomic<bool> stats_done{false};
    std::string stats;
    std::thread held([&] {
        stats = https_exchange(own.server->port(), std::string("GET /api/stats?range=30d HTTP/1.1\r\n") + GOOD_AUTH + "\r\n",
                               CERT_FILE(), 30'000)
                    .bytes;
        stats_done = true;
    });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    const auto asked = std::chrono::steady_clock::now();
    const std::string feed =
        https_exchange(own.server->port(), std::string("GET /api/data HTTP/1.1\r\n") + GOOD_AUTH + "\r\n", CERT_FILE())
            .bytes;
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_FALSE(stats_done);
    {
        std::lock_guard lock(m);
        released = true;
    }
    cv.notify_all();
    held.join();
    EXPECT_EQ(status_line(feed), "HTTP/1.1 200 OK");
    EXPECT_LT(waited, std::chrono::seconds(3)) << "the feed waited for the held query";
    EXPECT_EQ(status_line(stats), "HTTP/1.0 200 OK");
    EXPECT_EQ(body_of(stats), R"({"target": "/api/stats?range=30d"})");
}

// A burst of connections waits in the kernel's queue: the backlog is the system's maximum.
TEST(DashboardStart, ListensWithTheSystemsLargestBacklog) {
    test::TempAppDir app;
    OwnServer own;
    ASSERT_TRUE(own.opened);
    // ss shows a listening socket's backlog in its Send-Q column; the kernel lowers the
    // backlog asked for to net.core.somaxconn.
    const std::optional<std::string> out = test::os::shell_output(
        "ss -ltnH 'sport = :" + std::to_string(own.server->port()) + "' 2>/dev/null");
    std::istringstream fields(out.value_or(""));
    std::string state, recv_q, send_q;
    fields >> state >> recv_q >> send_q;
    if (state.empty()) GTEST_SKIP() << "ss (iproute2) is not available";
    const std::string somaxconn = read_file("/proc/sys/net/core/somaxconn");
    EXPECT_EQ(send_q, std::to_string(std::min(test::os::largest_listen_backlog(), std::stoi(somaxconn)))) << *out;
}

} // namespace
} // namespace vantrel
