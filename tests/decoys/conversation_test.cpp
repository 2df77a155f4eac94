/*
 * Checks the decoys' conversation recording, from the setting that picks banner or interactive
 * mode to the event line written for each connection. A Transcript collects cleaned text parts,
 * puts logins ahead of other talk and caps the total. A ConversationRecord holds the protocol,
 * client, logins and extra members alongside its transcript, and make_conversation_event merges
 * them after the four fixed members, bounding each so that event_line stays within
 * EVENT_LINE_LIMIT. The telnet tests cover TelnetOptionParser, which splits option sequences from
 * data and answers each option once, and TelnetConversation, which drives the login prompts, fills
 * its record and finishes after the third login.
 */
#include "decoys/conversation.h"
#include "decoys/protocols/common.h"
#include "decoys/protocols/telnet.h"

#include "core/event_log.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vantrel::decoys {
namespace {

using namespace std::string_literals;

// Builds the three-byte telnet command: IAC, verb, option.
std::string iac(unsigned char verb, unsigned char option) {
    return std::string{static_cast<char>(telnet::IAC), static_cast<char>(verb), static_cast<char>(option)};
}

// Only the exact lower-case text "interactive" selects interactive mode. A missing member, another
// spelling, a number, or settings that are not an object all fall back to banner.
TEST(DecoyMode, ReadFromTheSetting) {
    struct Row {
        const char* name;
        Settings settings;
        DecoyMode mode;
    };
    const std::vector<Row> rows = {
        {"absent", Settings{{"webhook_url", ""}}, DecoyMode::banner},
        {"banner", Settings{{"decoy_mode", "banner"}}, DecoyMode::banner},
        {"interactive", Settings{{"decoy_mode", "interactive"}}, DecoyMode::interactive},
        {"other text", Settings{{"decoy_mode", "Interactive"}}, DecoyMode::banner},
        {"not a text", Settings{{"decoy_mode", 1}}, DecoyMode::banner},
        {"settings not an object", Settings::array(), DecoyMode::banner},
    };
    for (const auto& row : rows)
        EXPECT_EQ(decoy_mode_setting(row.settings), row.mode) << row.name;
}

TEST(Transcript, CleansJoinsAndCaps) {
    struct Row {
        const char* name;
        std::vector<std::string> parts;
        std::string text;
    };
    const std::string long_a(3000, 'a');
    // 2047 bytes, then a two-byte letter that does not fit: it is cut whole.
    const std::string almost(2047, 'b');
    // Traces for the rows: in "r\xFFo\xC3" a stray byte and a cut-off lead byte each become one
    // U+FFFD. In the controls row the tab becomes a blank, while CR, LF, ESC, DEL and the two-byte
    // C1 control are dropped, leaving "[31m" as plain text. Finally, 2046 c's plus " | zz" would
    // be 2051 bytes, so the cap keeps 2046 + " |", which shows the separator counts toward the
    // cap.
    const std::vector<Row> rows = {
        {"joined", {"SSH-2.0-Go", "login root / 123456"}, "SSH-2.0-Go | login root / 123456"},
        {"empty parts leave no separator", {"", "a", "", "b"}, "a | b"},
        {"invalid utf-8 as U+FFFD", {"r\xFFo\xC3"}, "r\xEF\xBF\xBDo\xEF\xBF\xBD"},
        {"controls dropped, tab a blank", {"a\tb\r\n\x1b[31mc\x7f\xC2\x85"}, "a b[31mc"},
        {"capped at 2048", {long_a}, std::string(2048, 'a')},
        {"nothing after the cap", {long_a, "more"}, std::string(2048, 'a')},
        {"cut between characters", {almost + "\xC3\xA9"}, almost},
        {"separator counts", {std::string(2046, 'c'), "zz"}, std::string(2046, 'c') + " |"},
    };
    for (const auto& row : rows) {
        Transcript t;
        for (const auto& part : row.parts)
            t.add(part);
        EXPECT_EQ(t.text(), row.text) << row.name;
        // Whatever the row, the text never exceeds TRANSCRIPT_LIMIT.
        EXPECT_LE(t.text().size(), TRANSCRIPT_LIMIT) << row.name;
    }
}

TEST(Transcript, LoginsComeFirstWhateverCameBefore) {
    // Logins keep their own order and go ahead of all other parts, whenever they were added.
    Transcript t;
    t.add("USER root");
    t.add_login("login root / toor");
    t.add("QUIT");
    t.add_login("login admin / admin");
    EXPECT_EQ(t.text(), "login root / toor | login admin / admin | USER root | QUIT");

    // Other talk that filled the transcript cannot hide a later login.
    Transcript padded;
    padded.add(std::string(3000, 'x'));
    padded.add_login("login root / 123456");
    // rfind at position 0 is a starts-with test: the login is kept whole, and the 3000 x's are cut
    // to fill the rest up to the limit.
    EXPECT_EQ(padded.text().rfind("login root / 123456 | xxx", 0), 0u);
    EXPECT_EQ(padded.text().size(), TRANSCRIPT_LIMIT);

    // A wrapped conversation keeps the split: its logins ahead of the wrapper's steps.
    Transcript outer;
    outer.add("TLS summary");
    // add_all puts the other transcript's logins into this one's login section and its other parts
    // after this one's.
    outer.add_all(t);
    EXPECT_EQ(outer.text(), "login root / toor | login admin / admin | TLS summary | USER root | QUIT");
}

TEST(ConversationEvent, EveryCapturedMemberIsCleanedAndBounded) {
    struct Row {
        const char* name;
        std::function<void(ConversationRecord&)> fill;
        const char* member;
        std::string expected;
        bool truncated;
    };
    // The limits the rows show are: client and plain extra members 256 bytes, the request 1024
    // bytes, and a login's user 512 bytes. Any cut sets the truncated member.
    const std::vector<Row> rows = {
        {"client: controls dropped", [](auto& r) { r.client = "curl\x1b[31m/8\x7f\xC2\x9B"; }, "client", "curl[31m/8",
         false},
        {"client: 256 bytes", [](auto& r) { r.client = std::string(1000, 'c'); }, "client", std::string(256, 'c'),
         true},
        {"extra: name member", [](auto& r) { r.extra["database"] = std::string(300, 'd') + "\n"; }, "database",
         std::string(256, 'd'), true},
        {"extra: invalid UTF-8", [](auto& r) { r.extra["sni"] = "a\xFF\x01"; }, "sni", "a\xEF\xBF\xBD", false},
        {"extra: request line is longer", [](auto& r) { r.extra["request"] = std::string(5000, 'r'); }, "request",
         std::string(1024, 'r'), true},
        {"extra: member name cleaned", [](auto& r) { r.extra["ua\x1b"] = "x"; }, "ua", "x", false},
        {"extra: the cut marker is ours", [](auto& r) { r.extra["truncated"] = "no"; }, "truncated", "", false},
        {"login pushed directly",
         [](auto& r) {
             r.logins.push_back({{"user", std::string(600, 'u') + "\t"}});
         },
         "logins", std::string(512, 'u'), true},
        {"login cut on entry", [](auto& r) { r.add_password_login(std::string(600, 'u'), "p"); }, "logins",
         std::string(512, 'u'), true},
    };
    for (const auto& row : rows) {
        ConversationRecord record;
        record.protocol = "test";
        row.fill(record);
        const EventRecord event = make_conversation_event("s", "203.0.113.5", 80, "p", record);
        // Null when the member is absent. For the logins array, the first login's user is checked
        // instead.
        const nlohmann::ordered_json* value = event.contains(row.member) ? &event[row.member] : nullptr;
        if (value && value->is_array())
            value = &(*value)[0]["user"];
        // An empty expectation means the member must be absent or be the boolean truncated marker,
        // so an extra member named truncated cannot carry its own text.
        if (row.expected.empty())
            EXPECT_TRUE(value == nullptr || value->is_boolean()) << row.name;
        else
            EXPECT_EQ(value ? value->get<std::string>() : "(absent)", row.expected) << row.name;
        // truncated is present only when something was actually cut.
        EXPECT_EQ(event.contains("truncated"), row.truncated) << row.name;
    }
}

TEST(ConversationEvent, LineWithinItsLimitPayloadCutFirstThenLastLogins) {
    // Many small logins (an HTTP peer sending a credential with each of a thousand requests)
    // and a long request: the transcript goes first, then the request, then the last logins.
    ConversationRecord record;
    record.protocol = "http";
    // A thousand logins with 40-byte passwords, a 900-byte request target and a payload of
    // TRANSCRIPT_LIMIT bytes together exceed the line limit.
    for (int i = 0; i < 1000; ++i)
        record.add_password_login("user" + std::to_string(i), std::string(40, 'p'));
    record.extra["request"] = {{"method", "GET"}, {"target", std::string(900, '/')}};
    const std::string payload(TRANSCRIPT_LIMIT, 'x');
    const EventRecord event = make_conversation_event("s", "203.0.113.5", 80, payload, record);
    const std::string line = event_line(event);
    EXPECT_LE(line.size(), EVENT_LINE_LIMIT);
    // The line must end up within 200 bytes of the limit, so trimming removes no more than it
    // needs.
    EXPECT_GT(line.size(), EVENT_LINE_LIMIT - 200);
    EXPECT_EQ(event["truncated"], true);
    // The payload is emptied entirely, the request survives, and logins are dropped from the end,
    // keeping user0 and between 100 and 1000 of them.
    EXPECT_EQ(event["payload"], "");
    EXPECT_EQ(event["request"]["method"], "GET");
    EXPECT_EQ(event["logins"][0]["user"], "user0");
    EXPECT_LT(event["logins"].size(), 1000u);
    EXPECT_GT(event["logins"].size(), 100u);

    // Characters above U+FFFF take twelve bytes in the line and are never cut in half.
    ConversationRecord wide;
    wide.protocol = "http";
    std::string emoji;
    // Each text is 64 four-byte characters (256 bytes), and 40 such members cannot fit in the
    // line, so every one is cut.
    for (int i = 0; i < 64; ++i)
        emoji += "\xF0\x9F\x98\x80";
    for (int i = 0; i < 40; ++i)
        wide.extra["e" + std::to_string(i)] = emoji;
    const std::string wide_line = event_line(make_conversation_event("s", "203.0.113.5", 80, "short", wide));
    EXPECT_LE(wide_line.size(), EVENT_LINE_LIMIT);
    // Each of the 40 texts is cut on a character: at most 11 bytes short of the common length.
    EXPECT_GT(wide_line.size(), EVENT_LINE_LIMIT - 40 * 11 - 64);
    // Parsing without exceptions: a half-cut escape would make the line invalid and the result a
    // discarded value, which fails is_object.
    const auto parsed = nlohmann::ordered_json::parse(wide_line, nullptr, false);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed["truncated"], true);
    EXPECT_EQ(parsed["payload"], "");
    // A length that is a multiple of four shows the cut fell between characters.
    EXPECT_EQ(parsed["e0"].get<std::string>().size() % 4, 0u);
}

TEST(ConversationEvent, FourMembersFirstThenWhatTheConversationLearnt) {
    ConversationRecord record;
    record.protocol = "ssh";
    record.client = "SSH-2.0-libssh_0.9.6";
    record.add_password_login("root", "123456");
    record.extra["request"] = "GET /";
    record.extra["payload"] = "must not replace the payload";
    record.extra["severity"] = "LOW";
    record.extra["threat_type"] = "SOC Manual Firewall Blacklist";
    const EventRecord event = make_conversation_event("stamp", "203.0.113.5", 22, "the text", record);
    // The four fixed members lead, then protocol, client and logins, then extra members. Extra
    // members named payload, severity or threat_type are dropped rather than replacing or joining
    // the fixed ones.
    EXPECT_EQ(event_line(event), R"({"timestamp": "stamp", "src_ip": "203.0.113.5", "target_port": 22, )"
                                 R"("payload": "the text", "protocol": "ssh", "client": "SSH-2.0-libssh_0.9.6", )"
                                 R"("logins": [{"user": "root", "password": "123456"}], "request": "GET /"})");

    ConversationRecord quiet;
    quiet.protocol = "telnet";
    // An empty client is left out, while logins appears even when it is empty.
    EXPECT_EQ(event_line(make_conversation_event("s", "198.51.100.1", 23, "", quiet)),
              R"({"timestamp": "s", "src_ip": "198.51.100.1", "target_port": 23, "payload": "", )"
              R"("protocol": "telnet", "logins": []})");
}

TEST(ConversationEvent, LoginFieldsAreBoundedAndReadable) {
    ConversationRecord record;
    // A 1 MiB user is cut to 512 bytes on entry. In the password, the stray byte becomes U+FFFD
    // and the control byte is dropped.
    record.add_password_login(std::string(1 << 20, 'u'), "p\xFF\x01");
    ASSERT_EQ(record.logins.size(), 1u);
    EXPECT_EQ(record.logins[0]["user"].get<std::string>().size(), 512u);
    EXPECT_EQ(record.logins[0]["password"], "p\xEF\xBF\xBD");
    // The transcript stays within its limit even with the oversized user.
    EXPECT_LE(record.transcript.text().size(), TRANSCRIPT_LIMIT);
}

TEST(TelnetOptions, AnswersOnceAndStripsEverySequence) {
    using namespace telnet;
    const std::string sb_ttype_is = "\xFF\xFA\x18\x00xterm-256color\xFF\xF0"s;
    const std::string sb_naws = "\xFF\xFA\x1F\x00\x50\x00\x18\xFF\xF0"s;
    struct Row {
        const char* name;
        std::string in;
        std::string data;
        std::string reply;
    };
    // The parser remembers its answers: two DO for an unsupported option yield a single WONT, and
    // after a WONT a fresh WILL for the same option is agreed with DO.
    const std::vector<Row> rows = {
        {"plain data", "root\r\n", "root\r\n", ""},
        {"IAC IAC is one 0xFF",
         "a\xFF\xFF"
         "b",
         "a\xFF"
         "b",
         ""},
        {"agreeing to what we asked costs no answer", iac(DO, OPT_ECHO) + iac(DO, OPT_SGA) + iac(WILL, OPT_TTYPE), "",
         ""},
        {"refusing what we asked costs no answer", iac(DONT, OPT_ECHO) + iac(WONT, OPT_NAWS), "", ""},
        {"an option we do not do is refused once", iac(DO, 0) + iac(DO, 0), "", iac(WONT, 0)},
        {"an offer we do not want is refused once", iac(WILL, 39) + iac(WILL, 39), "", iac(DONT, 39)},
        {"DONT ECHO after agreeing switches it off, once",
         iac(DO, OPT_ECHO) + iac(DONT, OPT_ECHO) + iac(DONT, OPT_ECHO), "", iac(WONT, OPT_ECHO)},
        {"WONT NAWS after agreeing acknowledged once", iac(WILL, OPT_NAWS) + iac(WONT, OPT_NAWS) + iac(WONT, OPT_NAWS),
         "", iac(DONT, OPT_NAWS)},
        {"asked again after a refusal: agreed", iac(WONT, OPT_NAWS) + iac(WILL, OPT_NAWS), "", iac(DO, OPT_NAWS)},
        {"subnegotiations carry no data", "a" + sb_ttype_is + "b" + sb_naws + "c", "abc", ""},
        {"commands without option", "x\xFF\xF1y\xFF\xF9z"s, "xyz", ""},
        {"unterminated subnegotiation swallows the rest", "u\xFF\xFA\x18" + std::string(500, 'q'), "u", ""},
    };
    for (const auto& row : rows) {
        TelnetOptionParser parser;
        (void)parser.opening();
        std::string data, reply;
        parser.feed(row.in, data, reply);
        EXPECT_EQ(data, row.data) << row.name;
        EXPECT_EQ(reply, row.reply) << row.name;
        // Byte by byte gives the same: sequences split across reads.
        TelnetOptionParser split;
        (void)split.opening();
        std::string data1, reply1;
        // Feeding one byte at a time checks that the parser keeps its state across partial
        // sequences.
        for (const char c : row.in)
            split.feed(std::string_view(&c, 1), data1, reply1);
        EXPECT_EQ(data1, row.data) << row.name << " (byte by byte)";
        EXPECT_EQ(reply1, row.reply) << row.name << " (byte by byte)";
    }

    TelnetOptionParser parser;
    (void)parser.opening();
    std::string data, reply;
    parser.feed(sb_ttype_is + sb_naws, data, reply);
    // The terminal type and window size come from the two subnegotiations, which add no data.
    EXPECT_EQ(parser.terminal_type(), "xterm-256color");
    EXPECT_EQ(parser.window_width(), 80u);
    EXPECT_EQ(parser.window_height(), 24u);
}

// A peer that answers the daemon's options as Debian's telnet client does: terminal type
// and window size given, the rest refused; gives what the decoy said.
struct NegotiatingPeer {
    TelnetConversation c;
    std::string said;

    std::string answer(const std::string& in) {
        using namespace telnet;
        // Answers each DO with WILL only for terminal type and window size, and each WILL with DO
        // only for echo and SGA. A terminal-type subnegotiation gets a fixed terminal-type block
        // plus a window-size block; other bytes are skipped one at a time.
        std::string out;
        // i + 2 < size keeps a full three-byte command in range; a command split at the end of the
        // input is left unanswered.
        for (std::size_t i = 0; i + 2 < in.size() + 0; ++i) {
            if (static_cast<unsigned char>(in[i]) != IAC)
                continue;
            const auto verb = static_cast<unsigned char>(in[i + 1]);
            const auto option = static_cast<unsigned char>(in[i + 2]);
            if (verb == DO)
                out += iac(option == OPT_TTYPE || option == OPT_NAWS ? WILL : WONT, option);
            else if (verb == WILL)
                out += iac(option == OPT_ECHO || option == OPT_SGA ? DO : DONT, option);
            else if (verb == SB && option == OPT_TTYPE)
                out += "\xFF\xFA\x18\x00XTERM\xFF\xF0\xFF\xFA\x1F\x00\x50\x00\x18\xFF\xF0"s;
            else
                continue;
            // Skips the verb and option, so their bytes are not read as a new IAC.
            i += 2;
        }
        return out;
    }
    // Answers until the decoy has nothing more to negotiate.
    void negotiate() {
        // Up to six rounds: each answer is fed back and whatever the decoy says next is collected,
        // ending early once there is nothing to answer.
        std::string in = c.start();
        said += in;
        for (int round = 0; round < 6; ++round) {
            const std::string reply = answer(in);
            if (reply.empty())
                break;
            in = c.feed(reply);
            said += in;
        }
    }
};

TEST(TelnetConversation, NegotiatesAsInetutilsThenLogsIn) {
    NegotiatingPeer peer;
    peer.negotiate();
    // The host name appears in the banner and in each login prompt.
    const std::string host = decoy_host_name();
    // Opening, terminal type asked, the second round, then echo, banner and prompt.
    EXPECT_EQ(peer.said, "\xff\xfb%\xff\xfb&\xff\xfd\x18\xff\xfd \xff\xfd#\xff\xfd'\xff\xfd$"
                         "\xff\xfa\x18\x01\xff\xf0"
                         "\xff\xfb\x03\xff\xfd\x01\xff\xfd\"\xff\xfd\x1f\xff\xfb\x05\xff\xfd!"
                         "\xff\xfb\x01\xff\xfd\x06"
                         "\r\nLinux 5.4.0-169-generic (" +
                             host + ") (pts/0)\r\n\r\n" + host + " login: ");
    EXPECT_EQ(peer.c.record.extra["terminal"], "XTERM");
    // The DO ECHO is stripped and, with echo agreed, the typed user name is echoed before the
    // password prompt.
    EXPECT_EQ(peer.c.feed(iac(telnet::DO, telnet::OPT_ECHO) + "root\r\n"), "root\r\nPassword: ");
    // The password is not echoed, and the failed login returns to the login prompt.
    EXPECT_EQ(peer.c.feed("s3cret\r\n"), "\r\n\r\nLogin incorrect\r\n" + host + " login: ");
    // DEL erases one character and is echoed as backspace, blank, backspace, so the user is
    // recorded as admin. Both lines in one read are handled in turn.
    EXPECT_EQ(peer.c.feed("adm\x7fmin\r\npw\r\n"),
              "adm\b \bmin\r\nPassword: \r\n\r\nLogin incorrect\r\n" + host + " login: ");
    EXPECT_FALSE(peer.c.finished());
    // The third failed login ends the conversation with no new prompt.
    EXPECT_EQ(peer.c.feed("x\r\ny\r\n"), "x\r\nPassword: \r\n\r\nLogin incorrect\r\n");
    EXPECT_TRUE(peer.c.finished());
    EXPECT_EQ(peer.c.record.logins, nlohmann::ordered_json::parse(R"([{"user": "root", "password": "s3cret"},
        {"user": "admin", "password": "pw"}, {"user": "x", "password": "y"}])"));
}

TEST(TelnetConversation, PeerWithoutNegotiationIsStillRecorded) {
    // A client that never answers the options sees only the opening, as with the real daemon,
    // but what it types is still taken as logins, three at most.
    for (const bool byte_by_byte : {false, true}) {
        SCOPED_TRACE(byte_by_byte ? "byte by byte" : "one piece");
        TelnetConversation c;
        const std::string opening = c.start();
        // Traces: an empty line asks nothing, and a bare LF or CR NUL ends a line like CRLF. DEL
        // and BS erase, and IAC IAC inside a password gives one 0xFF byte, recorded as U+FFFD.
        // After the third login, "ignored" is not taken.
        const std::string in = "root\r\n"s + "s3cret\r\n" + "\r\n" + "adm\x7fmin\n" + "adm\xFF\xFFin\r\0"s +
                               "adx\bmin\r\n" + "pw3\r\n" + "ignored\r\n";
        std::string out;
        if (byte_by_byte) {
            for (const char ch : in)
                out += c.feed(std::string_view(&ch, 1));
        } else {
            out = c.feed(in);
        }
        // Without negotiation nothing is echoed and no prompt is sent.
        EXPECT_EQ(out, "");
        EXPECT_TRUE(c.finished());
        EXPECT_EQ(c.record.logins, nlohmann::ordered_json::parse(R"([{"user": "root", "password": "s3cret"},
            {"user": "admin", "password": "adm\ufffdin"}, {"user": "admin", "password": "pw3"}])"));
        EXPECT_EQ(c.record.transcript.text(),
                  "login root / s3cret | login admin / adm\xEF\xBF\xBDin | login admin / pw3");
        EXPECT_EQ(c.record.protocol, "telnet");
    }
}

TEST(TelnetConversation, UnfinishedLoginIsNotedAtClose) {
    TelnetConversation asked;
    (void)asked.start();
    (void)asked.feed("guest\r\npass");
    asked.on_close();
    // A user name with no password yet is noted in the transcript as "login guest" but never
    // becomes a login.
    EXPECT_EQ(asked.record.transcript.text(), "login guest");
    EXPECT_TRUE(asked.record.logins.empty());

    TelnetConversation typing;
    (void)typing.start();
    (void)typing.feed(std::string(100'000, 'x'));
    typing.on_close();
    // Input with no line end is still noted at close, cut to 512 bytes like a user name.
    EXPECT_EQ(typing.record.transcript.text(), "login " + std::string(512, 'x'));
}

} // namespace
} // namespace vantrel::decoys
