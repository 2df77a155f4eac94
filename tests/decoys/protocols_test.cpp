/*
 * Tests the decoy protocol conversations. Scripted client sessions for FTP, SMTP, POP3, IMAP,
 * Redis and memcached are fed to fresh conversations, first whole and then one byte at a time, and
 * each run checks the greeting, every reply, the recorded logins and the client name. Other tests
 * check the six-attempt cutoff, the refusal of overlong lines, the port-to-protocol table, base64
 * decoding and encoding, and the RESP parser. Factory turns lambdas and persona-taking factory
 * functions into one no-argument maker, so tables can list plain function names.
 */
#include "decoys/protocols/common.h"
#include "decoys/protocols/mssql.h"
#include "decoys/protocols/mysql.h"
#include "decoys/protocols/protocols.h"
#include "decoys/protocols/rdp.h"
#include "decoys/protocols/redis.h"
#include "decoys/protocols/mongodb.h"

#include "decoys/conversation_test_util.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <type_traits>
#include <string>
#include <vector>

namespace vantrel::decoys {
namespace {

// A protocol's factory; those that speak as a persona get the default one.
struct Factory {
    // Takes any callable that returns a conversation with no arguments, such as the Redis lambda.
    // A factory function that needs a Persona fails the requires clause, so it goes to one of the
    // overloads below.
    template <typename F>
        requires std::is_invocable_r_v<std::unique_ptr<Conversation>, F>
    Factory(F f) : make(std::move(f)) {}
    Factory(std::unique_ptr<Conversation> (*f)(const Persona&)) : make([f] { return f(test::linux_persona()); }) {}
    // Factories taking a persona and an int get the test Linux persona and the fixed value 80.
    Factory(std::unique_ptr<Conversation> (*f)(const Persona&, int))
        : make([f] { return f(test::linux_persona(), 80); }) {}
    std::unique_ptr<Conversation> operator()() const { return make(); }
    std::function<std::unique_ptr<Conversation>()> make;
};
using json = nlohmann::ordered_json;

// One client script against one decoy: what is sent, text each answer must hold, and what
// the record must show at the end. Every script runs twice: in one piece per step and one
// byte at a time, since a client's bytes may arrive in any split.
struct Step {
    std::string send;
    std::string expect; // a part the reply must contain ("" : the reply must be empty)
};
struct Script {
    const char* name;
    Factory make;
    std::string greeting; // a part of start()
    std::vector<Step> steps;
    // The exact JSON array record.logins must equal after on_close, in order. An empty array means
    // no login may be recorded.
    json logins;
    // The value finished() must report after on_close.
    bool finished;
    // The expected record.client. It is empty by default, and only the IMAP script expects a name,
    // taken from its ID command.
    std::string client = {};
};

// Builds a NUL-separated credential with an empty first field. For example, login("dave", "x")
// gives "\0dave\0x", which is 7 bytes.
std::string login(std::string_view user, std::string_view password) {
    return std::string(1, '\0') + std::string(user) + std::string(1, '\0') + std::string(password);
}

// In the SMTP script, prefixing "bob" fills the first field, and the expected record still shows
// user bob. "mo\0sloppy" has only one NUL yet is expected to record mo and sloppy. "*" after a
// bare AUTH PLAIN cancels with 501, and CRAM-MD5 adds no login. In IMAP, {5} waits for the "+ OK"
// continuation before "frank" arrives, while {3+} sends f"x without waiting.
std::vector<Script> scripts() {
    return {
        {"ftp_login_and_commands",
         make_ftp_conversation,
         "220 ",
         {{"USER admin\r\n", "331 "},
          {"PASS s3cret\r\n", "530 "},
          {"SYST\r\n", "215 UNIX Type: L8"},
          {"FEAT\r\n", "211 End"},
          {"PWD\r\n", "257 \"/\""},
          {"PASS orphan\r\n", "503 "},
          {"RETR x\r\n", "500 "},
          {"QUIT\r\n", "221 "}},
         json::array({{{"user", "admin"}, {"password", "s3cret"}}}),
         true},
        {"smtp_auth_login_and_plain",
         make_smtp_conversation,
         "220 ",
         {{"EHLO client.example\r\n", "250-AUTH PLAIN LOGIN"},
          {"STARTTLS\r\n", "454 "},
          {"AUTH LOGIN\r\n", "334 VXNlcm5hbWU6"},
          {base64_encode("alice") + "\r\n", "334 UGFzc3dvcmQ6"},
          {base64_encode("wonder land") + "\r\n", "535 "},
          {"AUTH PLAIN " + base64_encode("bob" + login("bob", "pw")) + "\r\n", "535 "},
          {"AUTH PLAIN " + base64_encode(std::string("mo\0sloppy", 9)) + "\r\n", "535 "},
          {"AUTH PLAIN\r\n", "334 "},
          {"*\r\n", "501 "},
          {"AUTH CRAM-MD5\r\n", "535 "},
          {"RCPT TO:<x@y>\r\n", "554 "},
          {"QUIT\r\n", "221 "}},
         json::array({{{"user", "alice"}, {"password", "wonder land"}},
                      {{"user", "bob"}, {"password", "pw"}},
                      {{"user", "mo"}, {"password", "sloppy"}}}),
         true},
        {"pop3_user_pass_and_sasl",
         make_pop3_conversation,
         "+OK Dovecot",
         {{"CAPA\r\n", "SASL PLAIN LOGIN"},
          {"USER carol\r\n", "+OK"},
          {"PASS pop pw\r\n", "-ERR [AUTH]"},
          {"AUTH PLAIN\r\n", "+ "},
          {base64_encode(login("dave", "x")) + "\r\n", "-ERR [AUTH]"},
          {"STAT\r\n", "-ERR Unknown"},
          {"QUIT\r\n", "+OK Logging out"}},
         json::array({{{"user", "carol"}, {"password", "pop pw"}}, {{"user", "dave"}, {"password", "x"}}}),
         true},
        {"imap_login_literal_authenticate_id",
         make_imap_conversation,
         "* OK [CAPABILITY",
         {{"a1 CAPABILITY\r\n", "a1 OK"},
          {"a2 ID (\"name\" \"Thunderbird\" \"version\" \"115\")\r\n", "a2 OK"},
          {"a3 LOGIN \"e\\\"ve\" \"p w\"\r\n", "a3 NO [AUTHENTICATIONFAILED]"},
          {"a4 LOGIN {5}\r\n", "+ OK"},
          {"frank {3+}\r\nf\"x\r\n", "a4 NO [AUTHENTICATIONFAILED]"},
          {"a5 AUTHENTICATE PLAIN " + base64_encode(login("gina", "g1")) + "\r\n", "a5 NO"},
          {"a6 AUTHENTICATE LOGIN\r\n", "+ VXNlcm5hbWU6"},
          {base64_encode("hal") + "\r\n", "+ UGFzc3dvcmQ6"},
          {base64_encode("h2") + "\r\n", "a6 NO"},
          {"a7 SELECT INBOX\r\n", "a7 BAD"},
          {"a8 LOGOUT\r\n", "a8 OK Logout"}},
         json::array({{{"user", "e\"ve"}, {"password", "p w"}},
                      {{"user", "frank"}, {"password", "f\"x"}},
                      {{"user", "gina"}, {"password", "g1"}},
                      {{"user", "hal"}, {"password", "h2"}}}),
         true,
         "Thunderbird"},
        {"redis_noauth_and_auth",
         [] { return make_redis_conversation_for(redis_debian_12()); },
         "",
         {{"*1\r\n$4\r\nPING\r\n", "-NOAUTH"},
          {"INFO\r\n", "-NOAUTH"},
          {"*2\r\n$4\r\nAUTH\r\n$6\r\nhunter\r\n", "-WRONGPASS"},
          {"*3\r\n$4\r\nauth\r\n$3\r\nbob\r\n$2\r\npw\r\n", "-WRONGPASS"},
          {"AUTH inline\r\n", "-WRONGPASS"},
          {"*1\r\n$4\r\nQUIT\r\n", "+OK"}},
         json::array({{{"user", "default"}, {"password", "hunter"}},
                      {{"user", "bob"}, {"password", "pw"}},
                      {{"user", "default"}, {"password", "inline"}}}),
         true},
        // 5.x has no users: AUTH with two words is refused for its count, still recorded.
        {"redis_5_auth",
         make_redis_conversation,
         "",
         {{"*1\r\n$4\r\nPING\r\n", "-NOAUTH Authentication required.\r\n"},
          {"*2\r\n$4\r\nAUTH\r\n$6\r\nhunter\r\n", "-ERR invalid password\r\n"},
          {"*3\r\n$4\r\nauth\r\n$3\r\nbob\r\n$2\r\npw\r\n", "-ERR wrong number of arguments for 'auth'"},
          {"AUTH inline\r\n", "-ERR invalid password"},
          {"HELLO 3 AUTH u p\r\n", "-ERR unknown command `HELLO`, with args beginning with: `3`, `AUTH`, `u`, `p`, "},
          {"*1\r\n$4\r\nQUIT\r\n", "+OK"}},
         json::array({{{"user", "default"}, {"password", "hunter"}},
                      {{"user", "bob"}, {"password", "pw"}},
                      {{"user", "default"}, {"password", "inline"}}}),
         true},
        {"memcached_text_protocol",
         make_memcached_conversation,
         "",
         {{"version\r\n", "VERSION 1.5.22"},
          {"stats\r\n", "STAT uptime"},
          {"set k 0 0 5\r\nhello\r\n", "STORED"},
          {"get k\r\n", "END"},
          {"bogus\r\n", "ERROR"},
          {"quit\r\n", ""}},
         json::array(),
         true},
    };
}

// scripts() is called again for each mode, so every run gets a new conversation from its own
// factory.
TEST(DecoyProtocols, ClientScripts) {
    for (const bool bytewise : {false, true}) {
        for (const auto& script : scripts()) {
            SCOPED_TRACE(std::string(script.name) + (bytewise ? " bytewise" : " whole"));
            auto c = script.make();
            ASSERT_TRUE(c);
            EXPECT_NE(c->start().find(script.greeting), std::string::npos);
            for (const auto& step : script.steps) {
                SCOPED_TRACE(step.send);
                // Each step must find the conversation still open, so a decoy that ends early
                // fails here rather than at the final check.
                ASSERT_FALSE(c->finished());
                // Sends step.send either in one piece or byte by byte, depending on bytewise, and
                // returns the reply text checked below.
                const std::string reply = test::feed_all(*c, step.send, bytewise);
                // An empty expectation needs its own branch, because find("") matches any reply at
                // position 0.
                if (step.expect.empty()) {
                    EXPECT_EQ(reply, "");
                } else {
                    EXPECT_NE(reply.find(step.expect), std::string::npos) << reply;
                }
            }
            // Closing comes before the record checks, so the logins and finished state are
            // compared as they stand at the end.
            c->on_close();
            EXPECT_EQ(c->finished(), script.finished);
            EXPECT_EQ(c->record.logins, script.logins);
            EXPECT_EQ(c->record.client, script.client);
            EXPECT_FALSE(c->record.transcript.text().empty());
        }
    }
}

// A client that keeps guessing is cut off after six attempts, on every login decoy.
TEST(DecoyProtocols, SixAttemptsEndTheConversation) {
    // Each case's attempt(i) builds one complete login try whose password is "p" followed by i.
    struct Case {
        const char* name;
        Factory make;
        std::function<std::string(int)> attempt;
    };
    const std::vector<Case> cases = {
        {"ftp", make_ftp_conversation, [](int i) { return "USER u\r\nPASS p" + std::to_string(i) + "\r\n"; }},
        {"smtp", make_smtp_conversation,
         [](int i) { return "AUTH PLAIN " + base64_encode(login("u", "p" + std::to_string(i))) + "\r\n"; }},
        {"pop3", make_pop3_conversation, [](int i) { return "USER u\r\nPASS p" + std::to_string(i) + "\r\n"; }},
        {"imap", make_imap_conversation, [](int i) { return "t LOGIN u p" + std::to_string(i) + "\r\n"; }},
        {"redis", make_redis_conversation, [](int i) { return "AUTH p" + std::to_string(i) + "\r\n"; }},
        {"http_basic", make_http_conversation,
         [](int i) {
             // The Basic credential is "u:p<i>" in base64, sent to a path that the HTTP decoy is
             // expected to challenge.
             return "GET /manager/html HTTP/1.1\r\nHost: h\r\nAuthorization: Basic " +
                    base64_encode("u:p" + std::to_string(i)) + "\r\n\r\n";
         }},
        {"http_form", make_http_conversation,
         [](int i) {
             // Content-Length is computed from the body, so the whole form is read. For i=1,
             // "username=u&password=p1" is 22 bytes.
             const std::string body = "username=u&password=p" + std::to_string(i);
             return "POST /login HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conversation = c.make();
        conversation->start();
        // The conversation must stay open through every attempt up to MAX_ATTEMPTS and be finished
        // only after the last one.
        for (int i = 1; i <= MAX_ATTEMPTS; ++i) {
            ASSERT_FALSE(conversation->finished()) << "attempt " << i;
            conversation->feed(c.attempt(i));
        }
        EXPECT_TRUE(conversation->finished());
        ASSERT_EQ(conversation->record.logins.size(), static_cast<std::size_t>(MAX_ATTEMPTS));
        // The expected "p6" is only correct when MAX_ATTEMPTS is 6, since the last attempt's
        // password is "p" followed by MAX_ATTEMPTS.
        EXPECT_EQ(conversation->record.logins.back()["password"], "p6");
    }
}

// An endless line is refused instead of buffered.
TEST(DecoyProtocols, OverlongLineEndsTheConversation) {
    for (const Factory& make : std::vector<Factory>{make_ftp_conversation, make_smtp_conversation,
                                                    make_pop3_conversation, make_imap_conversation,
                                                    make_memcached_conversation, make_redis_conversation}) {
        auto c = make();
        c->start();
        // Sends 40000 bytes with no line ending in one feed. Each listed decoy must finish at once
        // rather than keep waiting for the end of the line.
        c->feed(std::string(40000, 'A'));
        // The protocol name tells which decoy failed.
        EXPECT_TRUE(c->finished()) << c->record.protocol;
    }
}

TEST(DecoyProtocols, PortTable) {
    // A nullptr entry means make_protocol_conversation must return no conversation for that port.
    const std::vector<std::pair<int, const char*>> ports = {
        {21, "ftp"},       {25, "smtp"},     {80, "http"},         {110, "pop3"},     {143, "imap"},
        {443, "https"},    {8443, "https"},  {1433, "mssql"},      {3306, "mysql"},   {3389, "rdp"},
        {33890, "rdp"},    {5432, "postgresql"}, {5900, "vnc"},    {6379, "redis"},   {8080, "http"},
        {9200, "elasticsearch"}, {11211, "memcached"}, {27017, "mongodb"},
        {445, "smb"},      {1521, "oracle-tns"}, {22, nullptr},     {2222, nullptr},  {23, nullptr},
        {8081, nullptr}};
    vantrel::test::TempAppDir app_dir; // the TLS decoy keeps its certificate there
    for (const auto& [port, protocol] : ports) {
        SCOPED_TRACE(port);
        // Every port is mapped using the same Linux persona. Where a protocol is named,
        // record.protocol must carry that name.
        auto c = make_protocol_conversation(port, test::linux_persona());
        if (!protocol) {
            EXPECT_FALSE(c);
            continue;
        }
        // A build without TLS keeps the TLS ports in banner mode.
        if (std::string_view(protocol) == "https" && !make_https_conversation())
            continue;
        ASSERT_TRUE(c);
        EXPECT_EQ(c->record.protocol, protocol);
    }
}

TEST(DecoyProtocols, Base64) {
    // std::nullopt marks input that must fail to decode: a lone "Y", data after padding, or a
    // character outside the alphabet. Missing padding, as in "YQ", is accepted, and spaces and
    // CRLF are skipped.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", ""},           {"YQ==", "a"},   {"YQ", "a"},        {"YWI=", "ab"}, {"YWJj", "abc"},
        {"YW Jj\r\n", "abc"}, {"Y", std::nullopt}, {"YQ==YQ", std::nullopt}, {"Y!==", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64_decode(text), expected);
        // Only canonical input is encoded back. "YQ" is skipped because its length is 2, and "YW
        // Jj\r\n" is skipped because of its whitespace. The empty string passes, since 0 % 4 is 0,
        // and must encode to "".
        if (expected && text.find_first_of(" \r") == std::string::npos && text.size() % 4 == 0) {
            EXPECT_EQ(base64_encode(*expected), text);
        }
    }
}

// used counts the bytes a complete command consumed. In the first case that is 4 ("*2\r\n") + 4
// ("$4\r\n") + 6 ("AUTH\r\n") + 4 ("$2\r\n") + 4 ("pw\r\n") = 22. The empty-bulk case stops at 20
// and leaves "rest" unread. The inline "  PING   x \r\n" uses all 13 bytes, and extra spaces are
// dropped from args.
TEST(DecoyProtocols, RespParser) {
    struct Case {
        std::string input;
        RespCommand::Status status;
        std::vector<std::string> args;
        std::size_t used;
    };
    const std::vector<Case> cases = {
        {"*2\r\n$4\r\nAUTH\r\n$2\r\npw\r\n", RespCommand::complete, {"AUTH", "pw"}, 22},
        {"*2\r\n$4\r\nAUTH\r\n$2\r\np", RespCommand::need_more, {}, 0},
        {"*2\r\n$4\r\nAUTH\r\n$0\r\n\r\nrest", RespCommand::complete, {"AUTH", ""}, 20},
        {"*1\r\n$3\r\nabcd\r\n", RespCommand::malformed, {}, 0},
        {"*1\r\n:3\r\n", RespCommand::malformed, {}, 0},
        {"*-1\r\n", RespCommand::malformed, {}, 0},
        {"*99999\r\n", RespCommand::malformed, {}, 0},
        {"*1\r\n$99999999\r\n", RespCommand::malformed, {}, 0},
        {"*12345678901234567890123\r\n", RespCommand::malformed, {}, 0},
        {"  PING   x \r\n", RespCommand::complete, {"PING", "x"}, 13},
        {"PING", RespCommand::need_more, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto command = parse_resp(c.input);
        EXPECT_EQ(command.status, c.status);
        // For need_more and malformed, only the status is checked. Their args and used are not
        // compared.
        if (c.status == RespCommand::complete) {
            EXPECT_EQ(command.args, c.args);
            EXPECT_EQ(command.used, c.used);
        }
    }
}

} // namespace
} // namespace vantrel::decoys
