// The decoys' answers to the probes nmap's service detection sends (bytes taken from its
// nmap-service-probes), held against what nmap's match lines need and, where Debian has the
// real daemon, against the bytes the real one sent to the same probe.
#include "decoys/protocols/common.h"
#include "decoys/protocols/elasticsearch.h"
#include "decoys/protocols/memcached.h"
#include "decoys/protocols/mongodb.h"
#include "decoys/protocols/mssql.h"
#include "decoys/protocols/postgres.h"
#include "decoys/protocols/protocols.h"
#include "decoys/protocols/rdp.h"
#include "decoys/protocols/redis.h"
#include "decoys/protocols/telnet.h"

#include "decoys/conversation_test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace vantrel::decoys {
namespace {

using namespace std::string_literals;

// nmap's probes, as its nmap-service-probes writes them.
const std::string GENERIC_LINES = "\r\n\r\n";
const std::string GET_REQUEST = "GET / HTTP/1.0\r\n\r\n";
const std::string HTTP_OPTIONS = "OPTIONS / HTTP/1.0\r\n\r\n";
const std::string REDIS_INFO = "*1\r\n$4\r\ninfo\r\n";
const std::string MEMCACHE = "stats\r\n";
const std::string MSSQL =
    "\x12\x01\x00\x34\x00\x00\x00\x00\x00\x00\x15\x00\x06\x01\x00\x1b\x00\x01\x02\x00\x1c\x00\x0c\x03"
    "\x00\x28\x00\x04\xff\x08\x00\x01\x55\x00\x00\x00\x4d\x53\x53\x51\x4c\x53\x65\x72\x76\x65\x72"
    "\x00\x48\x0f\x00\x00"s;
const std::string MONGODB =
    "\x41\0\0\0\x3a\x30\0\0\xff\xff\xff\xff\xd4\x07\0\0\0\0\0\0test.$cmd\0\0\0\0\0\xff\xff\xff\xff"
    "\x1b\0\0\0\x01serverStatus\0\0\0\0\0\0\0\xf0\x3f\0"s;
const std::string TN3270 =
    "\xff\xfb\x18\xff\xfa\x18\x00IBM-3279-4-E\xff\xf0\xff\xfb\x19\xff\xfd\x19\xff\xfb\0\xff\xfd\0"s;
// SMBProgNeg: to PostgreSQL a startup packet of protocol 65363.19778.
const std::string SMB_NEGOTIATE = "\0\0\0\xa4\xff\x53\x4d\x42\x72"s + std::string(155, '\0');

std::string pg_error(const std::string& fields) {
    std::string out = "E";
    put_be32(out, static_cast<std::uint32_t>(fields.size() + 4));
    return out + fields;
}

struct Row {
    const char* name;
    std::function<std::unique_ptr<Conversation>()> make;
    std::string probe;
    std::string exact; // the whole answer, when set
    std::string regex; // else a pattern the answer must match (ECMAScript, whole answer)
};

TEST(NmapProbes, AnswersWhatNmapMatches) {
    const std::string inetutils_opening = "\xff\xfb%\xff\xfb&\xff\xfd\x18\xff\xfd \xff\xfd#\xff\xfd'\xff\xfd$";
    const std::vector<Row> rows = {
        // The real inetutils telnetd's bytes: its opening, then silence until the options
        // are answered; tn3270's options answered as it answers them.
        {"telnet NULL", [] { return make_conversation(23, test::linux_persona()); }, "", "", ""},
        {"telnet GenericLines", [] { return make_conversation(23, test::linux_persona()); }, GENERIC_LINES, "", ""},
        {"telnet GetRequest", [] { return make_conversation(23, test::linux_persona()); }, GET_REQUEST, "", ""},
        {"telnet tn3270", [] { return make_conversation(23, test::linux_persona()); }, TN3270, "\xff\xfe\x19\xff\xfc\x19\xff\xfd\0\xff\xfb\0"s,
         ""},
        // ms-sql-s: the 2019 line reads the version from this exact layout.
        {"mssql 2019", make_mssql_conversation, MSSQL,
         "\x04\x01\x00\x25\x00\x00\x01\x00\x00\x00\x15\x00\x06\x01\x00\x1b\x00\x01\x02\x00\x1c\x00\x01\x03\x00\x1d\x00"
         "\x00\xff\x0f\x00\x07\xd0\x00\x00\x02\x00"s,
         ""},
        // PostgreSQL: the postmaster.c line names the release (12.9 - 12.12).
        {"postgres 12", make_postgres_conversation, SMB_NEGOTIATE,
         pg_error("SFATAL\0VFATAL\0C0A000\0Munsupported frontend protocol 65363.19778: server supports 2.0 to 3.0\0"
                  "Fpostmaster.c\0L2119\0RProcessStartupPacket\0\0"s),
         ""},
        // Debian 12's PostgreSQL 15 sent exactly these bytes.
        {"postgres 15", [] { return make_postgres_conversation_for(postgres_debian_12()); }, SMB_NEGOTIATE,
         pg_error("SFATAL\0VFATAL\0C0A000\0Munsupported frontend protocol 65363.19778: server supports 3.0 to 3.0\0"
                  "Fpostmaster.c\0L2222\0RProcessStartupPacket\0\0"s),
         ""},
        {"postgres GenericLines", make_postgres_conversation, GENERIC_LINES, "", ""},
        // Redis with a password: arity and unknown commands are answered before the login.
        {"redis GetRequest", make_redis_conversation, GET_REQUEST,
         "-ERR wrong number of arguments for 'get' command\r\n", ""},
        {"redis 5 unknown command", make_redis_conversation, HTTP_OPTIONS,
         "-ERR unknown command `OPTIONS`, with args beginning with: `/`, `HTTP/1.0`, \r\n", ""},
        {"redis 7 unknown command (real 7.0.15's bytes)", [] { return make_redis_conversation_for(redis_debian_12()); },
         HTTP_OPTIONS, "-ERR unknown command 'OPTIONS', with args beginning with: '/' 'HTTP/1.0' \r\n", ""},
        {"redis info", make_redis_conversation, REDIS_INFO, "-NOAUTH Authentication required.\r\n", ""},
        {"memcached stats", make_memcached_conversation, MEMCACHE, "",
         R"(STAT pid \d+\r\nSTAT uptime (\d+)\r\nSTAT time \d+\r\nSTAT version 1\.5\.22\r\nSTAT libevent [^\r]+\r\n)"
         R"((STAT \w+ [^\r]+\r\n)+END\r\n)"},
        {"memcached 1.6.18 version", [] { return make_memcached_conversation_for(memcached_debian_12()); },
         "version\r\n", "VERSION 1.6.18\r\n", ""},
        // Debian 12's Dovecot before a login (the real one's bytes): nmap's Dovecot line needs
        // both refusals in these words.
        {"imap GetRequest", [] { return make_conversation(143, test::linux_persona()); }, GET_REQUEST,
         "GET BAD Error in IMAP command received by server.\r\n* BAD Error in IMAP command received by server.\r\n", ""},
        {"imap unknown command", [] { return make_conversation(143, test::linux_persona()); }, "a1 FOO\r\n",
         "a1 BAD Error in IMAP command received by server.\r\n", ""},
        // xrdp (the real 0.9.21's bytes) to TLSSessionReq: nmap's xrdp line.
        {"xrdp TLSSessionReq", [] { return make_rdp_conversation_for(rdp_xrdp_0_9()); },
         "\x16\x03\x00\x00\x69\x01\x00\x00\x65\x03\x03U\x1c\xa7\xe4random1random2"s, "\x03\0\0\x09\x02\xf0\x80\x21\x80"s,
         ""},
        {"elasticsearch GetRequest", make_elasticsearch_conversation, GET_REQUEST, "",
         R"(HTTP/1\.0 200 OK\r\ncontent-type: application/json; charset=UTF-8\r\ncontent-length: \d+\r\n\r\n)"
         R"(\{\n  "name" : "[^"]+",\n  "cluster_name" : "elasticsearch",\n  "cluster_uuid" : "[\w-]{22}",\n)"
         R"(  "version" : \{\n    "number" : "7\.10\.2",[\s\S]*"lucene_version" : "8\.7\.0",[\s\S]*\n  \},\n)"
         R"(  "tagline" : "You Know, for Search"\n\}\n)"},
    };
    for (const auto& row : rows) {
        for (const bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (bytewise ? " bytewise" : ""));
            auto c = row.make();
            ASSERT_TRUE(c);
            (void)c->start();
            const std::string out = test::feed_all(*c, row.probe, bytewise);
            if (row.regex.empty())
                EXPECT_EQ(to_hex(out), to_hex(row.exact)) << out;
            else
                EXPECT_TRUE(std::regex_match(out, std::regex(row.regex))) << out;
        }
    }
}

// Debian 12's PostgreSQL 15 (password authentication) sent exactly these bytes.
TEST(NmapProbes, PostgresWithDebianIdentityRefusesAsTheRealServer) {
    auto startup = [](const std::string& pairs) {
        std::string body;
        put_be32(body, 196608);
        body += pairs + '\0';
        std::string out;
        put_be32(out, static_cast<std::uint32_t>(body.size() + 4));
        return out + body;
    };
    auto login = make_postgres_conversation_for(postgres_debian_12());
    EXPECT_EQ(to_hex(login->feed(startup("user\0bob\0"s))), to_hex("R\0\0\0\x08\0\0\0\x03"s));
    EXPECT_EQ(to_hex(login->feed("p\0\0\0\x0awrong\0"s)),
              to_hex(pg_error("SFATAL\0VFATAL\0C28P01\0Mpassword authentication failed for user \"bob\"\0Fauth.c\0"
                              "L334\0Rauth_failed\0\0"s)));
    auto nameless = make_postgres_conversation_for(postgres_debian_12());
    EXPECT_EQ(to_hex(nameless->feed(startup("database\0x\0"s))),
              to_hex(pg_error("SFATAL\0VFATAL\0C28000\0Mno PostgreSQL user name specified in startup packet\0"
                              "Fpostmaster.c\0L2351\0RProcessStartupPacket\0\0"s)));
}

TEST(NmapProbes, TelnetOpensAsInetutilsTelnetd) {
    EXPECT_EQ(make_conversation(23, test::linux_persona())->start(), "\xff\xfb%\xff\xfb&\xff\xfd\x18\xff\xfd \xff\xfd#\xff\xfd'\xff\xfd$");
}

TEST(NmapProbes, MongoRefusesServerStatusInItsOwnWords) {
    auto c = make_mongodb_conversation();
    const std::string out = c->feed(MONGODB);
    ASSERT_GE(out.size(), 36u);
    EXPECT_EQ(read_le32(out, 0), out.size());
    EXPECT_EQ(read_le32(out, 8), 0x303au); // in answer to nmap's request id
    EXPECT_EQ(read_le32(out, 12), 1u);     // OP_REPLY
    EXPECT_EQ(read_le32(out, 16), 8u);     // await capable
    // The reply's document: ok 0.0, errmsg, code 13, in that order (nmap's "not authorized" line).
    const std::string doc = out.substr(36);
    EXPECT_EQ(doc.substr(4, 12), "\x01"
                                 "ok\0\0\0\0\0\0\0\0\0"s);
    EXPECT_NE(doc.find("\x02"
                       "errmsg\0"s),
              std::string::npos);
    EXPECT_NE(doc.find("not authorized on test to execute command { serverStatus: 1.0 }\0\x10"
                       "code\0\x0d\0\0\0"s),
              std::string::npos);

    auto build = make_mongodb_conversation();
    std::string query;
    put_le32(query, 0);
    query += "admin.$cmd\0"s;
    put_le32(query, 0);
    put_le32(query, 1);
    query += "\x14\0\0\0\x10"s
             "buildinfo\0\x01\0\0\0\0"s;
    std::string message;
    put_le32(message, static_cast<std::uint32_t>(query.size() + 16));
    put_le32(message, 5);
    put_le32(message, 0);
    put_le32(message, 2004);
    const std::string answer = build->feed(message + query);
    EXPECT_NE(answer.find("\x02"
                          "version\0\x06\0\0\0"
                          "3.6.8\0"s),
              std::string::npos);
}

TEST(NmapProbes, ElasticsearchKeepsItsClusterAndAnswersErrorsInJson) {
    auto uuid = [](const std::string& out) {
        const auto body = out.substr(out.find("\r\n\r\n") + 4);
        return nlohmann::json::parse(body).at("cluster_uuid").get<std::string>();
    };
    const std::string first = make_elasticsearch_conversation()->feed(GET_REQUEST);
    const std::string second = make_elasticsearch_conversation()->feed(GET_REQUEST);
    EXPECT_EQ(uuid(first), uuid(second));

    struct Case {
        const char* name;
        std::string request;
        std::string status_line;
        std::string error_type; // error.type, or the error text for the handler errors
    };
    const std::vector<Case> cases = {
        {"unknown index", "GET /secrets/_doc/1 HTTP/1.1\r\nHost: es\r\n\r\n", "HTTP/1.1 404 Not Found",
         "index_not_found_exception"},
        {"unparsable request", "GET / HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "illegal_argument_exception"},
        {"API path not served", "GET /_nodes/hot_threads HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "no handler found for uri [/_nodes/hot_threads] and method [GET]"},
        {"wrong method on /", "DELETE / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
         "Incorrect HTTP method for uri [/] and method [DELETE], allowed: [GET, HEAD]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = make_elasticsearch_conversation()->feed(c.request);
        EXPECT_TRUE(out.starts_with(c.status_line + "\r\n")) << out;
        EXPECT_NE(out.find("\r\ncontent-type: application/json; charset=UTF-8\r\n"), std::string::npos) << out;
        const auto body = nlohmann::json::parse(out.substr(out.find("\r\n\r\n") + 4));
        const auto& error = body.at("error");
        EXPECT_EQ(error.is_string() ? error.get<std::string>() : error.at("type").get<std::string>(), c.error_type);
    }
}

} // namespace
} // namespace vantrel::decoys
