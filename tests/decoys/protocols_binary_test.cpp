/*
 * Drives the binary and text decoys with bytes built the way real clients build them, using small
 * encoders for MySQL, PostgreSQL, TDS, X.224, BSON and TLS records. It then checks the reply
 * bytes, whether the conversation finished, and what its record holds for logins, client and
 * extras. HTTP replies are read back with Beast's response parser, so framing and lengths have to
 * be right. The login and ClientHello parsers are also fed every truncated prefix to show they
 * stop at the input's end. The closing tests turn a hostile peer's record into an event line and
 * check its size, its characters and its truncation flag.
 */
#include "decoys/protocols/common.h"
#include "decoys/protocols/mongodb.h"
#include "decoys/protocols/mssql.h"
#include "decoys/protocols/mysql.h"
#include "decoys/protocols/protocols.h"
#include "decoys/protocols/rdp.h"
#include "decoys/protocols/tls_hello.h"

#include "decoys/conversation_test_util.h"

#include "core/event_log.h"
#include "core/text_util.h"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vantrel::decoys {
namespace {

using json = nlohmann::ordered_json;
namespace http = boost::beast::http;

// Lets test bytes be written as small integers; each value becomes one char.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

// ---- HTTP ----

struct ParsedResponse {
    // Stays zero until a response is parsed. A header the response lacks is read back as an empty
    // string.
    unsigned status = 0;
    unsigned version = 0;
    std::string date, server, connection, content_length, content_type, www_authenticate, body;
};

// Every response in `out`, read by Beast's own response parser: the replies must be well
// formed, with lengths that match, one after another. `heads` marks which ones answer HEAD.
std::vector<ParsedResponse> parse_responses(std::string out, std::vector<bool> heads = {}) {
    // Each loop pass parses one response off the front of `out` and erases the bytes it used, so
    // pipelined replies are read in order.
    std::vector<ParsedResponse> responses;
    while (!out.empty()) {
        http::response_parser<http::string_body> parser;
        // Eager parsing reads the body in the same `put` call as the header.
        parser.eager(true);
        // A reply to HEAD carries a Content-Length but no body, so the parser is told to skip the
        // body for those.
        if (responses.size() < heads.size() && heads[responses.size()])
            parser.skip(true);
        boost::system::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(out), ec);
        // An error, or a response cut short, fails the test and stops the loop, so leftover bytes
        // are reported rather than ignored.
        if (ec || !parser.is_done()) {
            ADD_FAILURE() << "unparsable response: " << ec.message() << "\n" << out;
            break;
        }
        out.erase(0, used);
        const auto& m = parser.get();
        ParsedResponse r;
        r.status = m.result_int();
        r.version = m.version();
        r.date = std::string(m[http::field::date]);
        r.server = std::string(m[http::field::server]);
        r.connection = std::string(m[http::field::connection]);
        r.content_length = std::string(m[http::field::content_length]);
        r.content_type = std::string(m[http::field::content_type]);
        r.www_authenticate = std::string(m[http::field::www_authenticate]);
        r.body = m.body();
        responses.push_back(r);
    }
    return responses;
}

TEST(HttpDecoy, Requests) {
    // The plus signs and `%40` must decode to "p@ss word" in the recorded login.
    const std::string form = "username=root&password=p%40ss+word&submit=Sign+in";
    struct Case {
        const char* name;
        std::string request;
        std::vector<bool> heads;
        std::vector<unsigned> statuses;
        unsigned version;
        bool finished;
        json logins;
        std::string body_part;
    };
    // For each request: the status of each response in order, then the HTTP version, finished
    // state and body text of the last one, and the logins recorded.
    const std::vector<Case> cases = {
        {"login_page", "GET / HTTP/1.1\r\nHost: shop\r\nUser-Agent: curl/7.88.1\r\n\r\n", {}, {200}, 11, false,
         json::array(), "type=\"password\""},
        {"admin_path_with_query", "GET /wp-login.php?redirect_to=x HTTP/1.1\r\nHost: a\r\n\r\n", {}, {200}, 11, false,
         json::array(), "<form"},
        {"unknown_path_http10", "GET /nope HTTP/1.0\r\n\r\n", {}, {404}, 10, true, json::array(), "Not Found"},
        {"head_has_no_body", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", {true}, {200}, 11, false, json::array(), ""},
        {"http10_keep_alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {}, {200}, 10, false,
         json::array(), "<form"},
        {"pipelined_then_close",
         "GET /x HTTP/1.1\r\nHost: a\r\n\r\nHEAD /login HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n"
         "Connection: close\r\n\r\n",
         {false, true, false}, {404, 200, 200}, 11, true, json::array(), "<form"},
        {"form_post", "POST /login HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                      "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form,
         {}, {200}, 11, false, json::array({{{"user", "root"}, {"password", "p@ss word"}}}), "Invalid username"},
        {"basic_on_protected_path", "GET /manager/html HTTP/1.1\r\nHost: a\r\nAuthorization: Basic " +
                                        base64_encode("tomcat:s3cret") + "\r\n\r\n",
         {}, {401}, 11, false, json::array({{{"user", "tomcat"}, {"password", "s3cret"}}}), "Unauthorized"},
        {"protected_path_asks_for_basic", "GET /manager/html HTTP/1.1\r\nHost: a\r\n\r\n", {}, {401}, 11, false,
         json::array(), ""},
        {"put_not_allowed", "PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", {}, {405}, 11, false,
         json::array(), ""},
        {"malformed", "GARBAGE\r\n\r\n", {}, {400}, 11, true, json::array(), "Bad Request"},
        {"body_too_large", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\nxx", {}, {413}, 11, true,
         json::array(), ""},
    };
    // Each request is fed whole and then one byte at a time; both runs must give the same replies.
    for (const bool bytewise : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (bytewise ? " bytewise" : ""));
            auto conversation = make_http_conversation(test::linux_persona());
            // HTTP waits for the client, so `start()` sends nothing.
            EXPECT_EQ(conversation->start(), "");
            const std::string out = test::feed_all(*conversation, c.request, bytewise);
            const auto responses = parse_responses(out, c.heads);
            ASSERT_EQ(responses.size(), c.statuses.size()) << out;
            for (std::size_t i = 0; i < responses.size(); ++i) {
                EXPECT_EQ(responses[i].status, c.statuses[i]);
                EXPECT_EQ(responses[i].server, "Apache/2.4.41 (Ubuntu)");
                EXPECT_TRUE(responses[i].date.ends_with(" GMT")) << responses[i].date;
                // Every reply needs a date in the fixed-width GMT form, 29 characters long.
                EXPECT_EQ(responses[i].date.size(), 29u) << responses[i].date;
                if (i < c.heads.size() && c.heads[i]) {
                    // A HEAD reply still announces the length of the body it leaves out.
                    EXPECT_NE(responses[i].content_length, "0");
                }
            }
            EXPECT_EQ(responses.back().version, c.version);
            EXPECT_EQ(conversation->finished(), c.finished);
            // A finished conversation says "close"; one kept open says "Keep-Alive", including an
            // HTTP/1.0 request that asked for it.
            EXPECT_EQ(responses.back().connection, c.finished ? "close" : "Keep-Alive");
            if (!c.body_part.empty()) {
                EXPECT_NE(responses.back().body.find(c.body_part), std::string::npos) << responses.back().body;
            }
            if (c.statuses.back() == 401) {
                EXPECT_EQ(responses.back().www_authenticate, "Basic realm=\"Restricted Area\"");
            }
            // Logins come only from the form post and the Basic header; every other case records
            // an empty array.
            EXPECT_EQ(conversation->record.logins, c.logins);
            EXPECT_EQ(conversation->record.protocol, "http");
        }
    }
}

TEST(HttpDecoy, RecordsTheFirstRequestAndAnswersExpectContinue) {
    auto c = make_http_conversation(test::linux_persona());
    std::string out = c->feed("POST /admin HTTP/1.1\r\nHost: intranet\r\nUser-Agent: Mozilla/5.0\r\n"
                              "Expect: 100-continue\r\nContent-Length: 22\r\n\r\n");
    // "100 Continue" is sent as soon as the headers arrive, before any body.
    EXPECT_EQ(out, "HTTP/1.1 100 Continue\r\n\r\n");
    out = c->feed("user=admin&pass=letmein");
    // The 23rd byte belongs to the next request, which stays incomplete.
    const auto responses = parse_responses(out);
    ASSERT_EQ(responses.size(), 1u);
    // Only 22 body bytes are read, so the recorded password ends at "letmei". The field named
    // "pass" is recorded as the password.
    EXPECT_EQ(c->record.logins, json::array({{{"user", "admin"}, {"password", "letmei"}}}));
    EXPECT_EQ(c->record.client, "Mozilla/5.0");
    EXPECT_EQ(c->record.extra["request"],
              json({{"method", "POST"}, {"target", "/admin"}, {"host", "intranet"}, {"user_agent", "Mozilla/5.0"}}));
    c->feed("GET /second HTTP/1.1\r\nHost: other\r\n\r\n");
    // The record keeps the first request's details; a later request does not replace them.
    EXPECT_EQ(c->record.extra["request"]["target"], "/admin");
}

// Apache 2.4.72 (Debian 12, its security.conf: ServerSignature On), captured from the real
// server: the error documents the decoy must give byte for byte.
constexpr std::string_view APACHE_404 =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">\n"
    "<html><head>\n<title>404 Not Found</title>\n</head><body>\n<h1>Not Found</h1>\n"
    "<p>The requested URL was not found on this server.</p>\n<hr>\n"
    "<address>Apache/2.4.72 (Debian) Server at www.example.com Port 8080</address>\n</body></html>\n";
// The 401 page keeps Apache's line breaks and the double space after "requested."; the body is
// compared byte for byte.
constexpr std::string_view APACHE_401 =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">\n"
    "<html><head>\n<title>401 Unauthorized</title>\n</head><body>\n<h1>Unauthorized</h1>\n"
    "<p>This server could not verify that you\nare authorized to access the document\nrequested.  Either you "
    "supplied the wrong\ncredentials (e.g., bad password), or your\nbrowser doesn't understand how to supply\nthe "
    "credentials required.</p>\n<hr>\n<address>Apache/2.4.72 (Debian) Server at 127.0.0.1 Port 80</address>\n"
    "</body></html>\n";

TEST(HttpDecoy, ErrorPagesAreApachesOwn) {
    const Persona& debian = *find_persona("debian-12");
    struct Row {
        const char* name;
        const Persona* persona;
        int port;
        std::string request;
        unsigned status;
        std::string body; // empty: only the footer and doctype are checked
        std::string footer;
    };
    // The persona's host name, which the footer uses when the request has no Host header.
    const std::string host = debian.host();
    // The Host header decides the name and port in the footer, so the first row shows 8080 while
    // listening on 80. Without a Host header, the name is the machine's and the port is the
    // listener's.
    const std::vector<Row> rows = {
        {"404, port of the Host header", &debian, 80, "GET /nothing HTTP/1.1\r\nHost: www.example.com:8080\r\n\r\n",
         404, std::string(APACHE_404), ""},
        {"401", &debian, 80, "GET /private HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 401, std::string(APACHE_401), ""},
        {"no Host: the machine's name and our port", &debian, 8443, "GET /nothing HTTP/1.0\r\n\r\n", 404, "",
         "<address>Apache/2.4.72 (Debian) Server at " + host + " Port 8443</address>"},
        {"malformed", &debian, 80, "GARBAGE\r\n\r\n", 400, "",
         "understand.<br />\n</p>\n<hr>\n<address>Apache/2.4.72 (Debian) Server at " + host + " Port 80</address>"},
        {"markup in the Host header is escaped", &debian, 80, "GET /x HTTP/1.1\r\nHost: <b>&\"x\":80\r\n\r\n", 404, "",
         "<address>Apache/2.4.72 (Debian) Server at &lt;b&gt;&amp;&quot;x&quot; Port 80</address>"},
        {"Ubuntu's 2.4.41 keeps the HTML 2.0 doctype", &test::linux_persona(), 80,
         "GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n", 404, "",
         "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html><head>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The listener's port is passed in because the footer falls back to it.
        auto conversation = make_http_conversation(*row.persona, row.port);
        const auto responses = parse_responses(conversation->feed(row.request));
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].status, row.status);
        EXPECT_EQ(responses[0].content_type, "text/html; charset=iso-8859-1");
        // Content-Length must match the body exactly, since the pages are fixed byte strings.
        EXPECT_EQ(responses[0].content_length, std::to_string(responses[0].body.size()));
        if (!row.body.empty()) {
            EXPECT_EQ(responses[0].body, row.body);
        }
        if (!row.footer.empty()) {
            EXPECT_NE(responses[0].body.find(row.footer), std::string::npos) << responses[0].body;
        }
    }
}

TEST(ElasticsearchDecoy, BannerSearchAndErrors) {
    auto c = make_elasticsearch_conversation();
    // Three pipelined requests, the second with a two-byte JSON body.
    const std::string out = c->feed("GET / HTTP/1.1\r\nHost: es\r\n\r\n"
                                    "POST /logs-*/_search HTTP/1.1\r\nHost: es\r\nContent-Type: application/json\r\n"
                                    "Content-Length: 2\r\n\r\n{}"
                                    "GET /secret%22index/_doc/1 HTTP/1.1\r\nHost: es\r\n\r\n");
    const auto responses = parse_responses(out);
    ASSERT_EQ(responses.size(), 3u);
    // The Elasticsearch decoy sends no Server header.
    EXPECT_EQ(responses[0].server, "");
    EXPECT_EQ(json::parse(responses[0].body)["version"]["number"], "7.10.2");
    EXPECT_EQ(json::parse(responses[0].body)["tagline"], "You Know, for Search");
    EXPECT_EQ(json::parse(responses[1].body)["hits"]["total"]["value"], 0);
    EXPECT_EQ(responses[2].status, 404u);
    // An unknown index answers 404 with a JSON error body.
    EXPECT_EQ(json::parse(responses[2].body)["error"]["type"], "index_not_found_exception");
    EXPECT_EQ(c->record.protocol, "elasticsearch");
    // The transcript shows method, target and body on one line.
    EXPECT_NE(c->record.transcript.text().find("POST /logs-*/_search {}"), std::string::npos);
}

// ---- MySQL ----

struct Greeting {
    std::string version, salt, plugin;
};

// Reads the server greeting packet, which starts with a 4-byte packet header.
Greeting read_greeting(const std::string& packet) {
    Greeting g;
    const std::string p = packet.substr(4);
    // The first payload byte must be 0x0a.
    EXPECT_EQ(p[0], '\x0a');
    std::size_t at = 1;
    // The server version runs to its NUL terminator.
    g.version = p.substr(at, p.find('\0', at) - at);
    // Skips the NUL and the next 4 bytes to reach the first 8 salt bytes.
    at += g.version.size() + 1 + 4;
    g.salt = p.substr(at, 8);
    // Skips 27 bytes between the two salt parts, as this reader lays them out.
    at += 8 + 1 + 2 + 1 + 2 + 2 + 1 + 10;
    // The last 12 salt bytes, making 20 in all; a NUL follows, hence the step of 13.
    g.salt += p.substr(at, 12);
    at += 13;
    // The auth plugin name runs to its NUL.
    g.plugin = p.substr(at, p.find('\0', at) - at);
    return g;
}

// A 3-byte little-endian length, written as 16 bits plus a zero byte so payloads stay under 65536,
// then the sequence number.
std::string mysql_packet(std::uint8_t seq, const std::string& payload) {
    std::string out;
    put_le16(out, static_cast<std::uint16_t>(payload.size()));
    out += '\0';
    out += static_cast<char>(seq);
    return out + payload;
}

// A login packet as the mariadb client sends it.
std::string mysql_login(const std::string& user, const std::string& scramble, const std::string& db,
                        const std::string& plugin) {
    std::string p;
    put_le32(p, 0x8 | 0x200 | 0x8000 | (1u << 19) | (1u << 20) | (1u << 21));
    // Maximum packet size 16777216, which is 2^24.
    put_le32(p, 16777216);
    p += '\x21';
    // With the 23 zero bytes, the fixed part is 4 + 4 + 1 + 23 = 32 bytes, which the truncation
    // test counts on.
    p += std::string(23, '\0');
    p += user + '\0';
    // The scramble is prefixed by its length in a single byte.
    p += static_cast<char>(scramble.size());
    p += scramble;
    p += db + '\0';
    p += plugin + '\0';
    // Connection attributes: each key and value is prefixed by a one-byte length, and the whole
    // block by its length.
    std::string attrs;
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{{"_client_name", "libmariadb"},
                                                                               {"program_name", "mysql"}}) {
        attrs += static_cast<char>(k.size()) + k + static_cast<char>(v.size()) + v;
    }
    p += static_cast<char>(attrs.size()) + attrs;
    return p;
}

TEST(MysqlDecoy, HandshakeLoginAndDenial) {
    auto c = make_mysql_conversation();
    const Greeting g = read_greeting(c->start());
    EXPECT_EQ(g.plugin, "mysql_native_password");
    ASSERT_EQ(g.salt.size(), 20u);
    // The salt must have no NUL byte, since the reader above finds the fields by NUL.
    EXPECT_EQ(g.salt.find('\0'), std::string::npos);
    const std::string scramble(20, '\x5a');
    // The login is fed one byte at a time, so the decoy has to reassemble the packet.
    const std::string out = test::feed_all(*c, mysql_packet(1, mysql_login("root", scramble, "shop", "mysql_native_password")), true);
    ASSERT_GE(out.size(), 7u);
    // Byte 3 is the sequence number: 2, answering the client's 1.
    EXPECT_EQ(out[3], '\x02');
    EXPECT_EQ(out[4], '\xff');
    // Byte 4 marks an error packet, and the 16-bit code after it must be 1045.
    EXPECT_EQ(read_le16(out, 5), 1045);
    EXPECT_NE(out.find("#28000Access denied for user 'root'@"), std::string::npos);
    EXPECT_TRUE(c->finished());
    // The scramble and the greeting's salt are both recorded as hex.
    EXPECT_EQ(c->record.logins,
              json::array({{{"user", "root"}, {"hash", to_hex(scramble)}, {"challenge", to_hex(g.salt)}}}));
    EXPECT_EQ(c->record.client, "mysql");
    EXPECT_EQ(c->record.extra["database"], "shop");
}

TEST(MysqlDecoy, OtherPluginIsSwitchedToNativePassword) {
    auto c = make_mysql_conversation();
    const Greeting g = read_greeting(c->start());
    std::string out = c->feed(mysql_packet(1, mysql_login("app", std::string(32, 'x'), "", "caching_sha2_password")));
    // Sequence 2, then the 0xfe byte, with the native plugin name and the same salt as the
    // greeting.
    EXPECT_EQ(out.substr(3, 2), "\x02\xfe");
    EXPECT_NE(out.find("mysql_native_password"), std::string::npos);
    EXPECT_NE(out.find(g.salt), std::string::npos);
    EXPECT_FALSE(c->finished());
    // The client's answer carries sequence 3, so the final error carries 4.
    out = c->feed(mysql_packet(3, std::string(20, 'y')));
    EXPECT_EQ(out.substr(3, 2), "\x04\xff");
    EXPECT_EQ(c->record.logins[0]["hash"], to_hex(std::string(20, 'y')));
}

TEST(MysqlDecoy, TruncatedLoginPacketsNeverReadPastTheirEnd) {
    const std::string full = mysql_login("user", std::string(20, 's'), "db", "mysql_native_password");
    for (std::size_t n = 0; n <= full.size(); ++n) {
        const auto login = parse_mysql_login(std::string_view(full).substr(0, n));
        // Worked boundary: 32 fixed bytes, "user" plus NUL is 5, and a length byte plus 20
        // scramble bytes is 21, giving 58. Any shorter prefix must fail to parse.
        if (n < 32 + 5 + 21) { // up to the end of the scramble
            EXPECT_FALSE(login) << n;
        } else {
            ASSERT_TRUE(login) << n;
        }
    }
    const auto login = parse_mysql_login(full);
    // The full packet gives the plugin and both attributes.
    EXPECT_EQ(login->plugin, "mysql_native_password");
    EXPECT_EQ(login->attributes.size(), 2u);
    // An oversized packet header ends the conversation instead of waiting for 16 MiB.
    auto c = make_mysql_conversation();
    c->start();
    // The header announces 0xffffff bytes with sequence 1.
    c->feed(bytes({0xff, 0xff, 0xff, 0x01}));
    EXPECT_TRUE(c->finished());
}

// ---- PostgreSQL ----

std::string pg_startup(const std::vector<std::pair<std::string, std::string>>& params) {
    // The body starts with 196608, which is 0x00030000; the protocol_2 case below puts 2 in the
    // high half instead.
    std::string body;
    put_be32(body, 196608);
    for (const auto& [k, v] : params)
        body += k + '\0' + v + '\0';
    body += '\0';
    std::string out;
    // The length counts its own 4 bytes as well as the body.
    put_be32(out, static_cast<std::uint32_t>(body.size() + 4));
    return out + body;
}

TEST(PostgresDecoy, SslDeclinedStartupPasswordFatal) {
    auto c = make_postgres_conversation();
    EXPECT_EQ(c->start(), "");
    // Each 8-byte request is declined with a single "N", and the startup may follow on the same
    // connection.
    EXPECT_EQ(c->feed(bytes({0, 0, 0, 8, 0x04, 0xd2, 0x16, 0x30})), "N"); // GSSENCRequest
    EXPECT_EQ(c->feed(bytes({0, 0, 0, 8, 0x04, 0xd2, 0x16, 0x2f})), "N"); // SSLRequest
    const std::string startup =
        pg_startup({{"user", "postgres"}, {"database", "prod"}, {"application_name", "psql"}});
    // The startup is fed byte by byte, and the reply is one 'R' message asking for the password
    // that is sent next.
    EXPECT_EQ(test::feed_all(*c, startup, true), bytes({'R', 0, 0, 0, 8, 0, 0, 0, 3}));
    std::string password = "p";
    // The length counts itself (4) plus "s3cr3t" and its NUL (7).
    put_be32(password, 4 + 7);
    password += std::string("s3cr3t") + '\0';
    const std::string out = c->feed(password);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], 'E');
    // The error's length counts everything after the type byte.
    EXPECT_EQ(read_be32(out, 1), out.size() - 1);
    EXPECT_NE(out.find(std::string("C28P01") + '\0'), std::string::npos);
    EXPECT_NE(out.find("password authentication failed for user \"postgres\""), std::string::npos);
    EXPECT_TRUE(c->finished());
    EXPECT_EQ(c->record.logins, json::array({{{"user", "postgres"}, {"password", "s3cr3t"}}}));
    EXPECT_EQ(c->record.client, "psql");
    EXPECT_EQ(c->record.extra["database"], "prod");
}

TEST(PostgresDecoy, BadPacketsEndTheConversation) {
    // Each packet must end the conversation without recording a login: a length of only 4, a huge
    // length, a cancel request, a packet with 2 in the version's high half, and a startup with no
    // user.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"short_length", bytes({0, 0, 0, 4, 0, 3, 0, 0})},
        {"huge_length", bytes({0x7f, 0, 0, 0, 0, 3, 0, 0})},
        {"cancel", bytes({0, 0, 0, 16, 0x04, 0xd2, 0x16, 0x2e, 0, 0, 0, 1, 0, 0, 0, 2})},
        {"protocol_2", bytes({0, 0, 0, 9, 0, 2, 0, 0, 0})},
        {"no_user", pg_startup({{"database", "x"}})},
    };
    for (const auto& [name, packet] : cases) {
        SCOPED_TRACE(name);
        auto c = make_postgres_conversation();
        c->feed(packet);
        EXPECT_TRUE(c->finished());
        EXPECT_TRUE(c->record.logins.empty());
    }
}

// ---- MSSQL ----

std::string login7(const std::vector<std::string>& texts /* host user password app server library db */) {
    // A 94-byte fixed part, then the text data. Each slot holds a 16-bit offset from the packet
    // start and a 16-bit length in UTF-16 units.
    std::string fixed(94, '\0');
    std::string data;
    const std::size_t slots[] = {36, 40, 44, 48, 52, 60, 68};
    for (std::size_t i = 0; i < 7; ++i) {
        std::string value = utf8_to_utf16le(texts[i]);
        // Each byte of the password has its nibbles swapped and is XORed with 0xa5. The parser
        // must undo this to give back "P@ssw0rd€".
        if (i == 2) {
            for (char& ch : value) {
                const auto b = static_cast<unsigned char>(ch);
                ch = static_cast<char>((((b & 0x0f) << 4) | (b >> 4)) ^ 0xa5);
            }
        }
        std::string slot;
        put_le16(slot, static_cast<std::uint16_t>(94 + data.size()));
        // The length is in UTF-16 code units: bytes divided by 2.
        put_le16(slot, static_cast<std::uint16_t>(value.size() / 2));
        fixed.replace(slots[i], 4, slot);
        data += value;
    }
    std::string p = fixed + data;
    std::string length;
    put_le32(length, static_cast<std::uint32_t>(p.size()));
    // The first 4 bytes are overwritten with the total length, little-endian.
    p.replace(0, 4, length);
    return p;
}

// An 8-byte header: type, a status byte of 1 on the last packet of a message, a big-endian length
// that counts the header, and 4 zero bytes.
std::string tds(std::uint8_t type, const std::string& payload, bool last = true) {
    std::string out;
    out += static_cast<char>(type);
    out += last ? '\x01' : '\x00';
    put_be16(out, static_cast<std::uint16_t>(payload.size() + 8));
    out += std::string(4, '\0');
    return out + payload;
}

TEST(MssqlDecoy, PreloginAndLogin7) {
    // The euro sign checks that non-ASCII text survives UTF-16 and the password scrambling.
    const auto texts = std::vector<std::string>{"WS01", "sa", "P@ssw0rd€", "sqlcmd", "db01", "ODBC", "master"};
    const std::string payload = login7(texts);
    const auto parsed = parse_mssql_login(payload);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->host, "WS01");
    EXPECT_EQ(parsed->user, "sa");
    EXPECT_EQ(parsed->password, "P@ssw0rd€");
    EXPECT_EQ(parsed->app, "sqlcmd");
    EXPECT_EQ(parsed->database, "master");
    // Every shorter prefix is parsed only to show that no read goes past the slice.
    for (std::size_t n = 0; n < payload.size(); ++n)
        (void)parse_mssql_login(std::string_view(payload).substr(0, n)); // never reads past the end

    auto c = make_mssql_conversation();
    // A client naming version and MARS: the answer names version, encryption and MARS.
    std::string out = c->feed(tds(0x12, bytes({0, 0, 11, 0, 6, 4, 0, 17, 0, 1, 0xff, 9, 0, 0, 0, 0, 0, 0})));
    // The reply has type 4, and its big-endian length at offset 2 covers the whole reply.
    ASSERT_GE(out.size(), 8u);
    EXPECT_EQ(out[0], '\x04');
    EXPECT_EQ(read_be16(out, 2), out.size());
    EXPECT_EQ(out.substr(8), bytes({0,
                                    0,
                                    16,
                                    0,
                                    6,
                                    1,
                                    0,
                                    22,
                                    0,
                                    1,
                                    4,
                                    0,
                                    23,
                                    0,
                                    1,
                                    0xff,
                                    15,
                                    0,
                                    0x07,
                                    0xd0,
                                    0,
                                    0,
                                    2 /* encryption not supported */,
                                    0}));
    // The login split over two packets, the first without end-of-message.
    out = c->feed(tds(0x10, payload.substr(0, 50), false));
    // A packet without the last-packet status gets no answer; the decoy waits for the rest.
    EXPECT_EQ(out, "");
    out = c->feed(tds(0x10, payload.substr(50)));
    // Byte 8 starts the reply payload; the 32-bit number at offset 11 must be 18456, and the
    // message text is in UTF-16.
    EXPECT_EQ(out[8], '\xaa');
    EXPECT_EQ(read_le32(out, 11), 18456u);
    EXPECT_NE(out.find(utf8_to_utf16le("Login failed for user 'sa'.")), std::string::npos);
    EXPECT_TRUE(c->finished());
    EXPECT_EQ(c->record.logins, json::array({{{"user", "sa"}, {"password", "P@ssw0rd€"}}}));
    EXPECT_EQ(c->record.client, "sqlcmd");
}

// ---- VNC ----

TEST(VncDecoy, ChallengeResponseRecorded) {
    // The version the client picks decides how the security step looks: 3.7 and 3.8 get a list to
    // choose from, 3.3 gets the type chosen for it.
    struct Case {
        const char* name;
        std::string version;
        std::string security_reply; // bytes expected before the challenge
        bool reason;
    };
    const std::vector<Case> cases = {
        {"rfb_3_8", "RFB 003.008\n", bytes({1, 2}), true},
        {"rfb_3_7", "RFB 003.007\n", bytes({1, 2}), false},
        {"rfb_3_3", "RFB 003.003\n", bytes({0, 0, 0, 2}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto vnc = make_vnc_conversation();
        EXPECT_EQ(vnc->start(), "RFB 003.008\n");
        std::string out = vnc->feed(c.version);
        // A two-byte list means the client must pick type 2 before the challenge comes.
        if (c.security_reply.size() == 2) {
            EXPECT_EQ(out, c.security_reply);
            out = vnc->feed(bytes({2}));
        } else {
            // In 3.3 the four-byte type arrives in the same output as the 16-byte challenge, which
            // is split off here.
            ASSERT_EQ(out.substr(0, 4), c.security_reply);
            out = out.substr(4);
        }
        ASSERT_EQ(out.size(), 16u);
        const std::string challenge = out;
        const std::string response(16, '\x42');
        out = test::feed_all(*vnc, response, true);
        // The result word is 1 for each version; only 3.8 follows it with the reason text.
        EXPECT_EQ(out.substr(0, 4), bytes({0, 0, 0, 1}));
        EXPECT_EQ(out.find("Authentication failed") != std::string::npos, c.reason);
        EXPECT_TRUE(vnc->finished());
        // The client's response is recorded against the challenge it answered, both in hex.
        EXPECT_EQ(vnc->record.logins, json::array({{{"hash", to_hex(response)}, {"challenge", to_hex(challenge)}}}));
    }
    auto vnc = make_vnc_conversation();
    // A line that is not an RFB version ends the conversation.
    vnc->feed("GET / HTTP/1.1\r\n");
    EXPECT_TRUE(vnc->finished());
}

// ---- RDP ----

std::string x224_request(const std::string& cookie, bool negotiate) {
    // The cookie line, followed by an 8-byte negotiation request when asked for.
    std::string tail = cookie;
    if (negotiate)
        tail += bytes({1, 0, 8, 0, 3, 0, 0, 0});
    std::string out = bytes({3, 0});
    // The total length is big-endian and counts the 11 fixed bytes plus the tail.
    put_be16(out, static_cast<std::uint16_t>(11 + tail.size()));
    // The length byte counts the 6 bytes after it plus the tail.
    out += static_cast<char>(6 + tail.size());
    out += bytes({0xe0, 0, 0, 0, 0, 0});
    return out + tail;
}

TEST(RdpDecoy, CookieAndConfirm) {
    // The user is the cookie value after "mstshash=", up to CR LF.
    const auto request = parse_rdp_request(x224_request("Cookie: mstshash=Administr\r\n", true));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->cookie, "Administr");
    EXPECT_TRUE(request->has_negotiation);
    EXPECT_EQ(request->requested_protocols, 3u);
    // A cookie in another form gives an empty user, not a failed parse.
    EXPECT_EQ(parse_rdp_request(x224_request("Cookie: msts=3640205228.15629.0000\r\n", false))->cookie, "");
    // A cookie without its line end is rejected.
    EXPECT_FALSE(parse_rdp_request(x224_request("Cookie: mstshash=x", false))); // no line end
    EXPECT_FALSE(parse_rdp_request("GET / HTTP/1.1\r\n\r\n"));

    auto c = make_rdp_conversation();
    const std::string out = test::feed_all(*c, x224_request("Cookie: mstshash=bob\r\n", true), true);
    EXPECT_EQ(out, bytes({3, 0, 0, 19, 14, 0xd0, 0, 0, 0x12, 0x34, 0, 2, 0, 8, 0, 0, 0, 0, 0}));
    // The confirm does not end the conversation; the client's next packet does.
    EXPECT_FALSE(c->finished());
    c->feed(bytes({3, 0, 0, 8, 2, 0xf0, 0x80, 0x7f}));
    EXPECT_TRUE(c->finished());
    // The cookie user is the only login; the requested protocols go to extras.
    EXPECT_EQ(c->record.logins, json::array({{{"user", "bob"}}}));
    EXPECT_EQ(c->record.extra["requested_protocols"], 3);
}

// xrdp as Debian ships it: TLS chosen when offered, flags set, and a TLS ClientHello sent
// first answered with a disconnect (nmap names xrdp by that answer); Windows closes silently.
TEST(RdpDecoy, XrdpAnswersAsXrdp) {
    struct Case {
        const char* name;
        std::string in;
        std::string windows;
        std::string xrdp;
    };
    // The first bytes of a TLS handshake record holding a ClientHello, sent where an X.224 request
    // is expected.
    const std::string hello = bytes({0x16, 3, 0, 0, 0x69, 1, 0, 0, 0x65, 3, 3});
    // For each input, the exact bytes the Windows profile and the xrdp profile must send back.
    const std::vector<Case> cases = {
        {"TLS offered", x224_request("Cookie: mstshash=nmap\r\n", true),
         bytes({3, 0, 0, 19, 14, 0xd0, 0, 0, 0x12, 0x34, 0, 2, 0, 8, 0, 0, 0, 0, 0}),
         bytes({3, 0, 0, 19, 14, 0xd0, 0, 0, 0x12, 0x34, 0, 2, 1, 8, 0, 1, 0, 0, 0})},
        {"no negotiation", x224_request("", false), bytes({3, 0, 0, 11, 6, 0xd0, 0, 0, 0x12, 0x34, 0}),
         bytes({3, 0, 0, 11, 6, 0xd0, 0, 0, 0x12, 0x34, 0})},
        {"ClientHello first", hello, "", bytes({3, 0, 0, 9, 2, 0xf0, 0x80, 0x21, 0x80})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto windows = make_rdp_conversation_for(rdp_windows());
        EXPECT_EQ(test::feed_all(*windows, c.in, true), c.windows);
        auto xrdp = make_rdp_conversation_for(rdp_xrdp_0_9());
        EXPECT_EQ(test::feed_all(*xrdp, c.in, true), c.xrdp);
    }
    // The cookie is still the login, whatever the answer.
    auto xrdp = make_rdp_conversation_for(rdp_xrdp_0_9());
    test::feed_all(*xrdp, x224_request("Cookie: mstshash=bob\r\n", true), true);
    xrdp->feed(hello); // the client's TLS after the confirm: the end, without an ultimatum
    EXPECT_TRUE(xrdp->finished());
    EXPECT_EQ(xrdp->record.logins, json::array({{{"user", "bob"}}}));
}

// ---- MongoDB ----

std::string bson(const std::vector<std::pair<std::string, std::string>>& elements /* key -> type byte + value */) {
    // Each value starts with its type byte, so the key is inserted after it as a C string. The
    // document length counts its own 4 bytes and the closing NUL, hence + 5.
    std::string body;
    for (const auto& [key, value] : elements)
        body += value.substr(0, 1) + key + '\0' + value.substr(1);
    std::string out;
    put_le32(out, static_cast<std::uint32_t>(body.size() + 5));
    return out + body + '\0';
}
// Type 0x10 followed by a 32-bit little-endian value.
std::string bson_int(std::int32_t v) {
    std::string out = "\x10";
    put_le32(out, static_cast<std::uint32_t>(v));
    return out;
}
// Type 0x02; the length includes the string's NUL.
std::string bson_string(const std::string& s) {
    std::string out = "\x02";
    put_le32(out, static_cast<std::uint32_t>(s.size() + 1));
    return out + s + '\0';
}
// Type 0x03 followed by a complete document.
std::string bson_doc(const std::string& doc) {
    return "\x03" + doc;
}

// A 16-byte header: total length, request id, a zero response-to field and the opcode.
std::string mongo_message(std::uint32_t id, std::uint32_t opcode, const std::string& body) {
    std::string out;
    put_le32(out, static_cast<std::uint32_t>(body.size() + 16));
    put_le32(out, id);
    put_le32(out, 0);
    put_le32(out, opcode);
    return out + body;
}

TEST(MongoDecoy, HelloQueryAndSasl) {
    const std::string client = bson({{"driver", bson_doc(bson({{"name", bson_string("nodejs")}}))},
                                     {"os", bson_doc(bson({{"name", bson_string("linux")}}))},
                                     {"application", bson_doc(bson({{"name", bson_string("mongosh 2.1")}}))}});
    std::string msg_body;
    // Four flag bytes and a section-kind byte of 0 come before the command document.
    put_le32(msg_body, 0);
    msg_body += '\0';
    msg_body += bson({{"hello", bson_int(1)}, {"client", bson_doc(client)}, {"$db", bson_string("admin")}});
    auto c = make_mongodb_conversation();
    std::string out = test::feed_all(*c, mongo_message(7, 2013, msg_body), true);
    ASSERT_GE(out.size(), 21u);
    // The reply's length field equals its size, its response-to field is 7, and its opcode matches
    // the request's.
    EXPECT_EQ(read_le32(out, 0), out.size());
    EXPECT_EQ(read_le32(out, 8), 7u);
    EXPECT_EQ(read_le32(out, 12), 2013u);
    EXPECT_NE(out.find(std::string("ismaster") + '\0'), std::string::npos);
    EXPECT_EQ(c->record.client, "mongosh 2.1");

    // Flags, the collection name, a skip of 0 and a return count of 1, then the query document.
    std::string query;
    put_le32(query, 0);
    query += std::string("admin.$cmd") + '\0';
    put_le32(query, 0);
    put_le32(query, 1);
    query += bson({{"isMaster", bson_int(1)}});
    out = c->feed(mongo_message(8, 2004, query));
    // The opcode 2004 request is answered with opcode 1, in reply to id 8.
    EXPECT_EQ(read_le32(out, 12), 1u);
    EXPECT_EQ(read_le32(out, 8), 8u);

    std::string sasl_body;
    put_le32(sasl_body, 0);
    sasl_body += '\0';
    const std::string payload = "n,,n=admin,r=abcdef";
    // Binary type 5, the data length, a subtype byte of 0, then the data.
    std::string bin = "\x05";
    put_le32(bin, static_cast<std::uint32_t>(payload.size()));
    bin += '\0' + payload;
    sasl_body += bson({{"saslStart", bson_int(1)}, {"mechanism", bson_string("SCRAM-SHA-256")}, {"payload", bin}});
    out = c->feed(mongo_message(9, 2013, sasl_body));
    EXPECT_NE(out.find("AuthenticationFailed"), std::string::npos);
    // Reuses the flag bytes and section kind from the first message, with a command that carries
    // no $db. The expected text has nothing between "on" and "to".
    out = c->feed(mongo_message(10, 2013, msg_body.substr(0, 5) + bson({{"listDatabases", bson_int(1)}})));
    EXPECT_NE(out.find("not authorized on  to execute command { listDatabases: 1 }"), std::string::npos);
    // Only the user from the SASL payload's "n=admin" is recorded.
    EXPECT_EQ(c->record.logins, json::array({{{"user", "admin"}}}));
    auto later = make_mongodb_conversation_for(mongodb_6_0());
    out = later->feed(mongo_message(10, 2013, msg_body.substr(0, 5) + bson({{"listDatabases", bson_int(1)}})));
    // The 6.0 profile words the same refusal differently.
    EXPECT_NE(out.find("command listDatabases requires authentication"), std::string::npos);
    EXPECT_FALSE(c->finished());
    // A message length of 3 is shorter than the 16-byte header, so the conversation ends.
    c->feed(bytes({3, 0, 0, 0}));
    EXPECT_TRUE(c->finished());
}

// ---- TLS ClientHello ----

std::string hello_record(const std::string& hello_body, std::size_t split = 0) {
    // Handshake type 1 with a 24-bit length, whose high byte is zero.
    std::string handshake = "\x01";
    handshake += static_cast<char>(0);
    put_be16(handshake, static_cast<std::uint16_t>(hello_body.size()));
    handshake += hello_body;
    auto record = [](const std::string& part) {
        std::string r = bytes({0x16, 3, 1});
        put_be16(r, static_cast<std::uint16_t>(part.size()));
        return r + part;
    };
    // With a split, the handshake is spread over two records that the parser has to join.
    if (split == 0)
        return record(handshake);
    return record(handshake.substr(0, split)) + record(handshake.substr(split));
}

std::string sample_hello() {
    std::string body;
    put_be16(body, 0x0303);
    body += std::string(32, 'r');
    body += '\0';
    // A 6-byte cipher list: a GREASE value and two real suites, then a single null compression
    // method.
    body += bytes({0, 6, 0x0a, 0x0a, 0x13, 0x01, 0xc0, 0x2b});
    body += bytes({1, 0});
    std::string ext;
    ext += bytes({0x1a, 0x1a, 0, 0});                                           // GREASE
    ext += bytes({0, 0, 0, 8, 0, 6, 0, 0, 3, 'a', '.', 'b'});                   // server name
    ext += bytes({0, 10, 0, 8, 0, 6, 0x2a, 0x2a, 0, 29, 0, 23});                // groups
    ext += bytes({0, 11, 0, 2, 1, 0});                                          // point formats
    put_be16(body, static_cast<std::uint16_t>(ext.size()));
    return body + ext;
}

TEST(ClientHelloParser, Ja3AndServerName) {
    // Split 0 is one record, split 2 falls inside the handshake header, and split 40 falls inside
    // the hello body.
    for (const std::size_t split : {std::size_t(0), std::size_t(2), std::size_t(40)}) {
        SCOPED_TRACE(split);
        const std::string stream = hello_record(sample_hello(), split);
        const auto hello = parse_client_hello(stream);
        ASSERT_EQ(hello.status, ClientHello::complete);
        EXPECT_EQ(hello.sni, "a.b");
        // Worked: 771 is 0x0303; 4865 and 49195 are 0x1301 and 0xc02b; the extensions are 0, 10
        // and 11; the groups are 29 and 23; the point format is 0. The GREASE values 0x0a0a,
        // 0x1a1a and 0x2a2a are left out.
        EXPECT_EQ(hello.ja3, "771,4865-49195,0-10-11,29-23,0");
        // Every strict prefix, at any split, must ask for more rather than fail or succeed.
        for (std::size_t n = 0; n < stream.size(); ++n)
            EXPECT_EQ(parse_client_hello(std::string_view(stream).substr(0, n)).status, ClientHello::need_more) << n;
    }
    // HTTP text, a record of a different form, a handshake of type 2, and an empty handshake
    // record must each be rejected.
    const std::vector<std::string> not_tls = {"GET / HTTP/1.1\r\n\r\n", bytes({0x80, 0x2e, 1, 3, 1}),
                                              bytes({0x16, 3, 1, 0, 4, 2, 0, 0, 0}), // a ServerHello
                                              bytes({0x16, 3, 1, 0, 0})};
    for (const auto& stream : not_tls)
        EXPECT_EQ(parse_client_hello(stream).status, ClientHello::not_tls) << to_hex(stream);
    // A hello whose inner lengths overrun it is not read past its end.
    std::string broken = sample_hello();
    // Offset 35 is the high byte of the cipher list length (2 version bytes, 32 random bytes, 1
    // session id byte). 0x7f makes the list overrun the hello.
    broken[35] = '\x7f';
    EXPECT_EQ(parse_client_hello(hello_record(broken)).status, ClientHello::not_tls);
}

// ---- What a hostile peer leaves in the event log ----

// Every text in a parsed line, member names included.
void gather_texts(const json& value, std::vector<std::string>& out) {
    // Walks the value recursively, collecting every string and every object key.
    if (value.is_string()) {
        out.push_back(value.get<std::string>());
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            out.push_back(it.key());
            gather_texts(it.value(), out);
        }
    } else if (value.is_array()) {
        for (const auto& item : value)
            gather_texts(item, out);
    }
}

bool has_control_character(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        decode_utf8_at(text, i, cp);
        // C0 controls, DEL and the C1 range all count as control characters.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
            return true;
    }
    return false;
}

std::string cipher_suites_hello(std::size_t count) {
    std::string body;
    put_be16(body, 0x0303);
    body += std::string(32, 'r');
    body += '\0';
    // Each suite is 2 bytes, so 12,000 suites need a list of 24,000 bytes, which still fits 16
    // bits.
    put_be16(body, static_cast<std::uint16_t>(count * 2));
    for (std::size_t i = 0; i < count; ++i)
        put_be16(body, static_cast<std::uint16_t>(0x1000 + i));
    body += bytes({1, 0});
    // A server name extension holding one 200-character name.
    std::string ext = bytes({0, 0});
    const std::string name(200, 'n');
    put_be16(ext, static_cast<std::uint16_t>(name.size() + 5));
    put_be16(ext, static_cast<std::uint16_t>(name.size() + 3));
    ext += '\0';
    put_be16(ext, static_cast<std::uint16_t>(name.size()));
    ext += name;
    put_be16(body, static_cast<std::uint16_t>(ext.size()));
    return body + ext;
}

TEST(HostilePeer, EventLineStaysBoundedCleanAndSaysItWasCut) {
    struct Row {
        const char* name;
        std::function<std::unique_ptr<Conversation>()> make;
        std::string sent;
        bool cut;         // something the peer sent did not fit
        const char* seen; // a text the line must still show
    };
    // 16,000 ESC bytes alone as the user name.
    std::string escape_user(16'000, '\x1b');
    std::string painted_user;
    // 4,000 repeats of ESC "[1m", 16,000 bytes in all, of which the printable "[1m" parts remain.
    for (int i = 0; i < 4'000; ++i)
        painted_user += "\x1b[1m";
    std::string lines;
    // 300 Redis lines, each with 180 ESC bytes before 20 printable characters.
    for (int i = 0; i < 300; ++i)
        lines += "SET k" + std::to_string(i) + " " + std::string(180, '\x1b') + std::string(20, 'v') + "\r\n";
    // The test expects a cut only where printable text survives in amounts that exceed the limit,
    // the painted user and the large hello. The all-ESC user and the Redis lines fit without one.
    const std::vector<Row> rows = {
        {"MySQL user of 16,000 ESC bytes", [] { return make_mysql_conversation(); },
         mysql_packet(1, mysql_login(escape_user, std::string(20, 's'), "\x1b\x1b", "mysql_native_password")), false,
         "login user="},
        {"MySQL user of ESC sequences", [] { return make_mysql_conversation(); },
         mysql_packet(1, mysql_login(painted_user, std::string(20, 's'), "db", "mysql_native_password")), true,
         "login user=[1m[1m"},
        {"TLS hello of 12,000 cipher suites", [] { return make_https_conversation(); },
         hello_record(cipher_suites_hello(12'000), 16'000), true, "\"sni\": \"nnnn"},
        {"Redis lines of escapes", make_redis_conversation, lines, false, "SET k0 vvvv"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto c = row.make();
        if (!c)
            continue; // a build without TLS has no TLS decoy
        c->start();
        c->feed(row.sent);
        // Closing first lets the record finish before the event line is built from it.
        c->on_close();
        const std::string line =
            event_line(make_conversation_event("stamp", "203.0.113.9", 3306, c->record.transcript.text(), c->record));
        EXPECT_LE(line.size(), EVENT_LINE_LIMIT);
        // Parsed without exceptions, so a malformed line yields a discarded value and fails the
        // object check instead of throwing.
        const json parsed = json::parse(line, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << line.substr(0, 200);
        std::vector<std::string> texts;
        gather_texts(parsed, texts);
        // No text in the line, keys included, may keep a control character.
        for (const auto& text : texts)
            EXPECT_FALSE(has_control_character(text)) << text.substr(0, 80);
        // "truncated" appears, and is true, exactly when the row expects a cut.
        EXPECT_EQ(parsed.contains("truncated"), row.cut) << line.substr(0, 300);
        if (row.cut) {
            EXPECT_EQ(parsed["truncated"], true);
        }
        EXPECT_NE(line.find(row.seen), std::string::npos) << line.substr(0, 300);
    }
}

TEST(HostilePeer, PaddedTranscriptStillShowsTheLogins) {
    auto c = make_protocol_conversation(21);
    ASSERT_NE(c, nullptr);
    c->start();
    std::string padding;
    // 40 NOOP lines of about 206 bytes each come before the login.
    for (int i = 0; i < 40; ++i)
        padding += "NOOP " + std::string(200, 'x') + "\r\n";
    c->feed(padding + "USER root\r\nPASS toor\r\n");
    c->on_close();
    const std::string& text = c->record.transcript.text();
    // A transcript that starts with "login root / toor | " shows the login was put first, though
    // it was sent last.
    EXPECT_EQ(text.rfind("login root / toor | ", 0), 0u) << text.substr(0, 100);
    EXPECT_NE(text.find("NOOP xxx"), std::string::npos);
    const EventRecord event = make_conversation_event("stamp", "203.0.113.9", 21, text, c->record);
    // The event payload also starts with the login.
    EXPECT_EQ(event["payload"].get<std::string>().rfind("login root / toor", 0), 0u);
}

} // namespace
} // namespace vantrel::decoys
