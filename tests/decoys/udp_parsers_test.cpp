// The UDP decoys apart from sockets: each protocol on datagrams as real clients send them,
// the size rule every answer obeys, the answer rate and the window that makes one line of
// many datagrams.
#include "decoys/protocols/udp/dns.h"
#include "decoys/protocols/udp/sip.h"
#include "decoys/udp/udp_decoy.h"
#include "decoys/conversation_test_util.h"
#include "decoys/udp_captures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vantrel::decoys::udp {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

// Turns a list of byte values into a string with one char per value, so datagrams can be written
// as numbers; values from 128 to 255 keep their bit pattern through the cast to char.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (const int b : list)
        out += static_cast<char>(b);
    return out;
}

// Builds a name in DNS wire form: each label is preceded by one byte holding its length, and the
// name ends with a zero byte. For example, {"example", "com"} gives 1+7+1+3+1 = 13 bytes, and an
// empty list gives only the zero byte.
std::string dns_name(std::initializer_list<std::string> labels) {
    std::string out;
    for (const auto& label : labels)
        out += static_cast<char>(label.size()) + label;
    return out + '\0';
}

// A fixed wall-clock time, 55 years of 365 days after the clock's epoch, so every answer that
// carries a time is the same from run to run.
const auto SYSTEM_NOW = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 55);

// dig example.com (dig 9.18: RD, AD, an EDNS OPT with a cookie).
const std::string DIG_A =
    bytes({0x4f, 0x1e, 0x01, 0x20, 0, 1, 0, 0, 0, 0, 0, 1}) + dns_name({"example", "com"}) +
    bytes({0, 1, 0, 1, 0, 0, 0x29, 0x04, 0xd0, 0, 0, 0, 0, 0, 0x0c, 0, 0x0a, 0, 0x08, 1, 2, 3, 4, 5, 6, 7, 8});
// nmap's dns-nsid: version.bind CH TXT with an NSID option.
const std::string NSID_VERSION = bytes({0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1}) +
                                 dns_name({"version", "bind"}) +
                                 bytes({0, 16, 0, 3, 0, 0, 0x29, 0x10, 0, 0, 0, 0, 0, 0, 4, 0, 3, 0, 0});
// An ANY query of the kind reflection attacks use, without EDNS.
const std::string ANY_ROOT = bytes({0xbe, 0xef, 0x00, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 1});

// Each row goes through handle_datagram on port 53 and is checked in two ways: the record must
// name what was asked, and any answer must hold only the request's header and question, with the
// response bit set and the row's rcode.
TEST(UdpDns, QueriesAreRecordedAndRefused) {
    struct Row {
        const char* name;
        std::string datagram;
        std::string query, qtype, payload;
        int rcode;            // -1: no answer
        std::size_t question; // bytes of the question echoed
    };
    // The rcodes are DNS's 5, refused, and 1, format error. question counts the bytes after the
    // 12-byte header up to the question's end: for DIG_A, the 13 bytes from dns_name plus the four
    // bytes after them make 17, and the bytes that follow the question are not counted.
    const std::vector<Row> rows = {
        {"dig A with EDNS", DIG_A, "example.com", "A", "query A example.com", 5, 17},
        {"nmap dns-nsid version.bind CH TXT", NSID_VERSION, "version.bind", "TXT", "query TXT version.bind CH", 5, 18},
        {"ANY for the root", ANY_ROOT, ".", "ANY", "query ANY .", 5, 5},
        {"a response is not answered",
         bytes({0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0}) + dns_name({"a"}) + bytes({0, 1, 0, 1}), "", "", "response",
         -1, 0},
        {"a compression pointer in the question: FORMERR",
         bytes({0, 2, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c, 0, 1, 0, 1}), "", "",
         "query without a readable question", 1, 0},
        {"a label past the end: FORMERR", bytes({0, 3, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9, 'a', 'b'}), "", "",
         "query without a readable question", 1, 0},
        {"shorter than a header", bytes({0, 4, 1}), "", "", "short datagram (3 bytes)", -1, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto out = handle_datagram(53, row.datagram, vantrel::decoys::test::linux_persona(), SYSTEM_NOW);
        // A value comes back for each of these datagrams, even a response or three bytes, so a
        // datagram is recorded whether or not it is answered.
        ASSERT_TRUE(out);
        EXPECT_EQ(out->record.protocol, "dns");
        EXPECT_EQ(out->record.transcript.text(), row.payload);
        EXPECT_EQ(out->record.extra.value("query", ""), row.query);
        EXPECT_EQ(out->record.extra.value("qtype", ""), row.qtype);
        // Unanswered rows stop here: a response, or a datagram shorter than a header, is recorded
        // but gets an empty answer.
        if (row.rcode < 0) {
            EXPECT_TRUE(out->answer.empty());
            continue;
        }
        // Twelve bytes is the DNS header, the least a reply can hold.
        ASSERT_GE(out->answer.size(), 12u);
        // The answer may not exceed the request; this is the size rule every decoy answer keeps.
        EXPECT_LE(out->answer.size(), row.datagram.size());
        EXPECT_EQ(out->answer.substr(0, 2), row.datagram.substr(0, 2)); // the id
        // The top bit of byte 2 is the QR flag, so 0x80 marks the datagram as a response.
        EXPECT_EQ(static_cast<unsigned char>(out->answer[2]) & 0x80, 0x80);
        // The low four bits of byte 3 carry the rcode.
        EXPECT_EQ(static_cast<unsigned char>(out->answer[3]) & 0x0F, row.rcode);
        // The answer is the header plus exactly the echoed question: nothing the request carried
        // after its question, such as DIG_A's trailing bytes, comes back, and nothing is appended.
        EXPECT_EQ(out->answer.size(), 12 + row.question);
        EXPECT_EQ(out->answer.substr(12), row.datagram.substr(12, row.question));
    }
}

using namespace vantrel::test::udp_captures;

// A REGISTER whose Authorization header carries a digest: the record should gain a login holding
// the hash, realm, nonce, uri and request method, and the decoy answers 403.
const std::string SIP_REGISTER_WITH_DIGEST =
    "REGISTER sip:10.0.0.1 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.9.9.9:5061;branch=z9hG4bK-1;rport\r\n"
    "From: \"1000\" <sip:1000@10.0.0.1>;tag=6431\r\n"
    "To: \"1000\" <sip:1000@10.0.0.1>\r\n"
    "Call-ID: 8f1a@10.9.9.9\r\n"
    "CSeq: 2 REGISTER\r\n"
    "User-Agent: friendly-scanner\r\n"
    "Authorization: Digest username=\"1000\", realm=\"asterisk\", nonce=\"3f2c\", uri=\"sip:10.0.0.1\", "
    "response=\"6629fae49393a05397450978507c4ef1\", algorithm=MD5\r\n"
    "Content-Length: 0\r\n\r\n";
// An INVITE that uses the one-letter header names with an SDP body. The parser must read From and
// To from their short forms f and t, and the decoy answers 401 with a challenge.
const std::string SIP_INVITE = "INVITE sip:0046812345678@10.0.0.1 SIP/2.0\r\n"
                               "Via: SIP/2.0/UDP 10.9.9.9:5071;branch=z9hG4bK-2\r\n"
                               "f: <sip:100@10.9.9.9>;tag=1\r\n"
                               "t: <sip:0046812345678@10.0.0.1>\r\n"
                               "i: 77@10.9.9.9\r\n"
                               "CSeq: 1 INVITE\r\n"
                               "User-Agent: sipcli/v1.8\r\n"
                               "Max-Forwards: 70\r\n"
                               "m: <sip:100@10.9.9.9:5071>\r\n"
                               "c: application/sdp\r\n"
                               "Content-Length: 129\r\n\r\n"
                               "v=0\r\no=100 16264 18299 IN IP4 10.9.9.9\r\ns=call\r\nc=IN IP4 10.9.9.9\r\n"
                               "t=0 0\r\nm=audio 8000 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\n";
// A memcached UDP request: an 8-byte frame header before the text command, whose first two bytes
// give the request_id 1 the row expects. Without those eight bytes, the later row gets only a
// short-datagram record.
const std::string MEMCACHED_STATS = bytes({0, 1, 0, 0, 0, 1, 0, 0}) + "stats\r\n";

// Captured client datagrams on each decoy port are checked for their transcript line, the members
// they leave on the record, and the start of any answer.
TEST(UdpProbes, RealClientsLeaveTheirMembers) {
    struct Row {
        const char* name;
        int port;
        std::string datagram;
        std::string payload;
        std::string members;       // JSON: logins, client and extra members expected (extra may hold more)
        std::string answer_starts; // empty: no answer
    };
    // Rows with an empty answer_starts expect silence: SNMP, NTP modes 6, 7 and 1, SSDP and
    // memcached get no answer, nor does a mode 3 request cut to 47 bytes, since its 48-byte answer
    // would then be larger than the request.
    const std::vector<Row> rows = {
        {"snmpget v2c", 161, P161_SNMPGET_2,
         "SNMPv2c community private get-request 1.3.6.1.2.1.1.1.0, 1.3.6.1.2.1.1.5.0",
         R"({"logins": [{"user": "private", "password": ""}], "version": "v2c", "pdu": "get-request",
             "oids": ["1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.5.0"]})",
         ""},
        {"nmap snmp v1 get-next", 161, P161_NMAP_1, "SNMPv1 community public get-next-request 0.0",
         R"({"logins": [{"user": "public", "password": ""}], "version": "v1", "pdu": "get-next-request"})", ""},
        {"nmap snmp-info: v3 engine discovery", 161, P161_NMAP_3, "SNMPv3 get-request",
         R"({"logins": [], "version": "v3", "pdu": "get-request"})", ""},
        {"sipsak OPTIONS", 5060, P5060_SIPSAK_1, "OPTIONS sip:100@127.0.0.1 | User-Agent: sipsak 0.9.8.1",
         R"({"client": "sipsak 0.9.8.1", "request": "OPTIONS sip:100@127.0.0.1", "from_user": "sipsak",
             "to_user": "100"})",
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:35305;branch=z9hG4bK.03bc5109;rport;alias\r\n"},
        {"nmap sip-methods OPTIONS", 5060, P5060_NMAP_2, "OPTIONS sip:127.0.0.1 | User-Agent: Nmap NSE",
         R"({"client": "Nmap NSE", "from_user": "user", "to_user": "user"})", "SIP/2.0 200 OK\r\n"},
        {"REGISTER with a digest", 5060, SIP_REGISTER_WITH_DIGEST,
         "REGISTER sip:10.0.0.1 | User-Agent: friendly-scanner | digest 1000",
         R"({"client": "friendly-scanner", "logins": [{"user": "1000", "hash": "6629fae49393a05397450978507c4ef1",
             "realm": "asterisk", "nonce": "3f2c", "uri": "sip:10.0.0.1", "method": "REGISTER"}]})",
         "SIP/2.0 403 Forbidden\r\n"},
        {"INVITE in compact form", 5060, SIP_INVITE, "INVITE sip:0046812345678@10.0.0.1 | User-Agent: sipcli/v1.8",
         R"({"from_user": "100", "to_user": "0046812345678"})", "SIP/2.0 401 Unauthorized\r\n"},
        {"nmap ntp-monlist: mode 7", 123, P123_NMAP_2, "NTPv2 mode 7 private monlist",
         R"({"modes": [7], "version": 2, "requests": ["monlist"], "implementation": 3})", ""},
        {"nmap ntp-info: mode 6 readvar", 123, P123_NMAP_1, "NTPv2 mode 6 control readvar",
         R"({"modes": [6], "requests": ["readvar"]})", ""},
        {"nmap: mode 3 client", 123, P123_NMAP_5, "NTPv4 mode 3 client request", R"({"modes": [3], "version": 4})",
         "\x24\x02"},
        {"nmap: mode 1 symmetric", 123, P123_NMAP_4, "NTPv3 mode 1", R"({"modes": [1]})", ""},
        {"a mode 3 request shorter than a packet", 123, P123_NMAP_5.substr(0, 47), "NTPv4 mode 3 client request",
         R"({"modes": [3]})", ""},
        {"nmap upnp-info M-SEARCH", 1900, P1900_NMAP_2, "M-SEARCH upnp:rootdevice",
         R"({"method": "M-SEARCH", "st": "upnp:rootdevice", "man": "\"ssdp:discover\"", "mx": "3"})", ""},
        {"memcached stats", 11211, MEMCACHED_STATS, "stats", R"({"request_id": 1, "request": "stats"})", ""},
        {"memcached: no frame header", 11211, "stats", "short datagram (5 bytes)", "{}", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto out = handle_datagram(row.port, row.datagram, vantrel::decoys::test::linux_persona(), SYSTEM_NOW);
        ASSERT_TRUE(out);
        // udp_protocol maps the port to its protocol name, so the record and the port table must
        // agree.
        EXPECT_EQ(out->record.protocol, udp_protocol(row.port));
        EXPECT_EQ(out->record.transcript.text(), row.payload);
        const auto members = ojson::parse(row.members);
        // ordered_json keeps the members in written order. logins and client are compared whole;
        // every other key must match the same key in extra, which may also hold keys the row
        // leaves out.
        for (auto it = members.begin(); it != members.end(); ++it) {
            if (it.key() == "logins")
                EXPECT_EQ(out->record.logins, it.value());
            else if (it.key() == "client")
                EXPECT_EQ(out->record.client, it.value());
            else
                EXPECT_EQ(out->record.extra.value(it.key(), ojson()), it.value()) << it.key();
        }
        // An empty expected start means the answer must be exactly empty; otherwise only its
        // beginning is compared, and the dialog headers are checked in the next test.
        if (row.answer_starts.empty())
            EXPECT_EQ(out->answer, "");
        else
            EXPECT_TRUE(out->answer.starts_with(row.answer_starts)) << out->answer;
    }
}

// The OPTIONS answer copies From, Call-ID and CSeq from the request and adds a To tag and a Server
// header. The persona decides the server, the realm, and whether there is any answer at all.
TEST(UdpProbes, SipAnswersCarryTheDialogAndTheServer) {
    const auto options = handle_datagram(5060, P5060_SIPSAK_1, vantrel::decoys::test::linux_persona(), SYSTEM_NOW);
    ASSERT_TRUE(options);
    const std::string& a = options->answer;
    EXPECT_NE(a.find("\r\nFrom: sip:sipsak@127.0.0.1:35305;tag=16ef32f8\r\n"), std::string::npos) << a;
    // Only the "as" start of the added To tag is fixed.
    EXPECT_NE(a.find("\r\nTo: sip:100@127.0.0.1;tag=as"), std::string::npos) << a;
    EXPECT_NE(a.find("\r\nCall-ID: 384774904@127.0.0.1\r\nCSeq: 1 OPTIONS\r\n"), std::string::npos) << a;
    EXPECT_NE(a.find("\r\nServer: Asterisk PBX 16.2.1~dfsg-2ubuntu1\r\n"), std::string::npos) << a;
    // The answer carries no body, so it ends with a zero Content-Length and the blank line.
    EXPECT_TRUE(a.ends_with("Content-Length: 0\r\n\r\n"));

    const auto invite = handle_datagram(5060, SIP_INVITE, vantrel::decoys::test::linux_persona(), SYSTEM_NOW);
    EXPECT_NE(invite->answer.find("WWW-Authenticate: Digest algorithm=MD5, realm=\"asterisk\", nonce=\""),
              std::string::npos)
        << invite->answer;
    // Debian's kamailio challenges with the host's name.
    const auto debian = handle_datagram(5060, SIP_INVITE, *find_persona("debian-12"), SYSTEM_NOW);
    EXPECT_NE(debian->answer.find("Server: kamailio (5.6.3 (x86_64/linux))"), std::string::npos);
    // The realm is the persona's host name, taken from find_persona rather than written out.
    EXPECT_NE(debian->answer.find("realm=\"" + find_persona("debian-12")->host() + "\""), std::string::npos);
    // Windows runs no SIP server: nothing answers.
    EXPECT_EQ(handle_datagram(5060, SIP_INVITE, *find_persona("windows-server-2019"), SYSTEM_NOW)->answer, "");
    // A request too short for any answer gets none, even the shortest form.
    EXPECT_EQ(handle_datagram(5060, "OPTIONS sip:a SIP/2.0\r\n\r\n", vantrel::decoys::test::linux_persona(), SYSTEM_NOW)
                  ->answer,
              "");
    // A response, or an ACK, is never answered.
    EXPECT_EQ(handle_datagram(5060, "SIP/2.0 200 OK\r\nCall-ID: 1\r\n\r\n" + std::string(200, ' '),
                              vantrel::decoys::test::linux_persona(), SYSTEM_NOW)
                  ->answer,
              "");
}

// A mode 3 client request gets one 48-byte server packet whose times come from the now passed in.
TEST(UdpProbes, NtpClientGetsOneServerPacket) {
    // 1,700,000,000 seconds and 500 ms after the epoch, so both the whole seconds and the fraction
    // can be checked.
    const auto now =
        std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(500);
    const auto out = handle_datagram(123, P123_NMAP_5, vantrel::decoys::test::linux_persona(), now);
    ASSERT_EQ(out->answer.size(), 48u);
    EXPECT_EQ(out->answer[0], '\x24');                               // no warning, version 4, server
    EXPECT_EQ(out->answer.substr(24, 8), P123_NMAP_5.substr(40, 8)); // origin = the client's transmit time
    const std::string transmit = out->answer.substr(40, 8);
    // Bytes 40 to 43 of the packet, the first four of the transmit timestamp, hold its seconds,
    // read big-endian.
    const std::uint32_t seconds =
        (static_cast<unsigned char>(transmit[0]) << 24) | (static_cast<unsigned char>(transmit[1]) << 16) |
        (static_cast<unsigned char>(transmit[2]) << 8) | static_cast<unsigned char>(transmit[3]);
    // NTP counts seconds from 1900, so the value is the Unix seconds plus 2,208,988,800, the
    // seconds from 1900 to 1970.
    EXPECT_EQ(seconds, 1'700'000'000u + 2208988800u);
    EXPECT_EQ(static_cast<unsigned char>(transmit[4]), 0x80); // half a second
}

// Each capture on its decoy port, under every persona, and each prefix of it in steps of 7 bytes,
// the empty one included, must give a record and an answer no longer than its input.
TEST(UdpProbes, NoAnswerIsLargerThanItsRequestForAnyPersona) {
    const std::vector<std::pair<int, std::string>> captures = {
        {53, P53_NMAP_1},        {53, P53_NMAP_2},      {53, P53_NMAP_3},
        {53, P53_NMAP_4},        {123, P123_NMAP_1},    {123, P123_NMAP_2},
        {123, P123_NMAP_3},      {123, P123_NMAP_4},    {123, P123_NMAP_5},
        {161, P161_NMAP_1},      {161, P161_SNMPGET_2}, {161, P161_NMAP_3},
        {1900, P1900_NMAP_1},    {1900, P1900_NMAP_2},  {5060, P5060_SIPSAK_1},
        {5060, P5060_NMAP_2},    {5060, SIP_INVITE},    {5060, SIP_REGISTER_WITH_DIGEST},
        {11211, MEMCACHED_STATS}};
    for (const Persona* persona : all_personas()) {
        for (const auto& [port, datagram] : captures) {
            // Every cut of the datagram too: a shorter request must never get a longer answer.
            for (std::size_t cut = 0; cut <= datagram.size(); cut += 7) {
                const std::string part = datagram.substr(0, cut);
                const auto out = handle_datagram(port, part, *persona, SYSTEM_NOW);
                ASSERT_TRUE(out);
                EXPECT_LE(out->answer.size(), part.size()) << persona->name << " port " << port << " cut " << cut;
                // Each outcome is wrapped in a one-datagram window entry, so a record from a cut
                // datagram must still give a line with the port's protocol name.
                const auto line = make_window_event("t", WindowEntry{"10.0.0.1", port, {}, 1, "p", part, out->record});
                EXPECT_EQ(line["protocol"], udp_protocol(port));
            }
        }
    }
}

// Port 54 has no decoy, so handle_datagram returns an empty value; udp_protocol names a protocol
// only for decoy ports and gives an empty string for 7.
TEST(UdpDecoyTable, PortsWithoutADecoyGiveNothing) {
    EXPECT_FALSE(handle_datagram(54, DIG_A, vantrel::decoys::test::linux_persona(), SYSTEM_NOW));
    EXPECT_EQ(udp_protocol(53), "dns");
    EXPECT_EQ(udp_protocol(7), "");
}

// udp_decoys is on only for the JSON value true. A missing member or false leaves it off, and any
// other type is read as false with one line on stderr.
TEST(UdpDecoySetting, OnlyABooleanTurnsItOn) {
    EXPECT_FALSE(udp_decoys_setting(ojson::object()));
    EXPECT_TRUE(udp_decoys_setting(ojson{{"udp_decoys", true}}));
    EXPECT_FALSE(udp_decoys_setting(ojson{{"udp_decoys", false}}));
    // CaptureStderr catches the warning so its exact text can be compared.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(udp_decoys_setting(ojson{{"udp_decoys", "yes"}}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "honeypot_config.json: udp_decoys must be true or false; using false\n");
}

// As the trace below uses them, the limits are ten answers per source, 25 overall and at most
// three tracked sources; the half-second step shows that both buckets refill at their own size per
// second.
TEST(UdpAnswerRate, PerSourceAndOverallBuckets) {
    AnswerRate rate(AnswerRate::Limits{10, 25, 3});
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    // Asks 100 times at one instant and counts the yes answers, so the result is what the buckets
    // held at that moment.
    auto burst = [&](const std::string& source, std::chrono::steady_clock::time_point at) {
        int answered = 0;
        for (int i = 0; i < 100; ++i)
            answered += rate.allow(source, at);
        return answered;
    };
    EXPECT_EQ(burst("10.0.0.1", t0), 10);
    EXPECT_EQ(burst("10.0.0.2", t0), 10);
    EXPECT_EQ(burst("10.0.0.3", t0), 5); // the overall bucket of 25 ran dry
    // Half a second later: five more for a source, and the overall bucket holds 12.5.
    EXPECT_EQ(burst("10.0.0.1", t0 + 500ms), 5);
    // Sources are bounded: the third one's bucket is full again, so it is forgotten to
    // make room; then no bucket is idle and a newcomer waits.
    EXPECT_TRUE(rate.allow("10.0.0.4", t0 + 500ms));
    // At t0 + 500 ms source .1 is empty again and .2 holds 5 of 10, while .3 spent only 5 at t0
    // and is full again, so .3 was the one .4 replaced. .5 finds no full bucket and is refused,
    // though the overall bucket still holds 6.5.
    EXPECT_FALSE(rate.allow("10.0.0.5", t0 + 500ms));
    // Ten seconds on, every bucket has refilled, so an idle one can be dropped to make room for
    // .5.
    EXPECT_TRUE(rate.allow("10.0.0.5", t0 + 10s));
    // After all this, the table holds no more than its limit of three sources.
    EXPECT_LE(rate.sources(), 3u);
}

// Each window is keyed by source and port, lasts ten seconds, and at most three are open at once;
// add returns the entries it closes.
TEST(UdpWindows, OneEntryPerSourceAndPortPerWindow) {
    UdpWindows windows(10s, 3);
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    // Each datagram is parsed as DNS on port 53, whatever port it is filed under, so the port 54
    // window differs only by its key.
    auto feed = [&](const std::string& src, int port, std::chrono::steady_clock::duration at,
                    const std::string& datagram) {
        return windows.add(src, port, t0 + at, datagram,
                           *handle_datagram(53, datagram, vantrel::decoys::test::linux_persona(), SYSTEM_NOW));
    };
    EXPECT_TRUE(feed("10.0.0.1", 53, 0s, DIG_A).empty());
    EXPECT_TRUE(feed("10.0.0.1", 53, 1s, NSID_VERSION).empty());
    EXPECT_TRUE(feed("10.0.0.1", 53, 9s, ANY_ROOT).empty());
    EXPECT_TRUE(feed("10.0.0.2", 53, 2s, ANY_ROOT).empty());
    EXPECT_TRUE(feed("10.0.0.1", 54, 2s, ANY_ROOT).empty());
    // At 9 s no window has reached its 10 s end.
    EXPECT_TRUE(windows.take_expired(t0 + 9s).empty());
    // The fourth window finds the table full: nothing expired yet, so it comes back at once.
    const auto full = feed("10.0.0.3", 53, 3s, ANY_ROOT);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].src_ip, "10.0.0.3");
    // A datagram after the window's end closes it and opens the next.
    const auto closed = feed("10.0.0.1", 53, 10s, DIG_A);
    // The datagram at exactly 10 s ends the window that started at 0 s, so a window is over once
    // its ten seconds have passed.
    ASSERT_EQ(closed.size(), 1u);
    const auto& first = closed[0];
    EXPECT_EQ(first.datagrams, 3u);
    // first_payload and first_bytes come from the first of the three datagrams.
    EXPECT_EQ(first.first_payload, "query A example.com");
    EXPECT_EQ(first.first_bytes, DIG_A);
    EXPECT_EQ(first.record.extra["query"], "example.com"); // the first value stays

    // The event's members come in a fixed order: the common ones, then logins, then the record's
    // extra members, then the datagram count and the hex of the first bytes.
    const auto line = make_window_event("t", first);
    std::vector<std::string> names;
    for (auto it = line.begin(); it != line.end(); ++it)
        names.push_back(it.key());
    EXPECT_EQ(names, (std::vector<std::string>{"timestamp", "src_ip", "target_port", "payload", "protocol", "logins",
                                               "query", "qtype", "qclass", "datagrams", "payload_hex"}));
    EXPECT_EQ(line["datagrams"], 3);
    EXPECT_EQ(line["payload"], "query A example.com");
    // Two hex digits for each byte of the first datagram.
    EXPECT_EQ(line["payload_hex"].get<std::string>().size(), DIG_A.size() * 2);

    // At 12 s the two windows opened at 2 s are over; the one reopened at 10 s is left open.
    EXPECT_EQ(windows.take_expired(t0 + 12s).size(), 2u);
    // take_all hands back every open window, over or not, and leaves the table empty.
    EXPECT_EQ(windows.take_all().size(), 1u);
    EXPECT_EQ(windows.open(), 0u);
}

// Forty datagrams of 4000 bytes from one source fall into one window and test the bounds:
// first_bytes is cut to FIRST_BYTES_KEPT, logins are merged up to WINDOW_LOGINS, and each list up
// to WINDOW_LIST_ITEMS.
TEST(UdpWindows, FirstBytesAreBoundedAndLoginsAndListsMerged) {
    UdpWindows windows(10s);
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    for (int i = 0; i < 40; ++i) {
        // Outcomes are built by hand so the logins and lists can be chosen: users community0 to
        // community34, the first five of them twice, and oids holding one item per datagram plus
        // the shared 1.3.6.1.
        DatagramOutcome outcome;
        outcome.record.protocol = "test";
        outcome.record.add_password_login("community" + std::to_string(i % 35), "");
        outcome.record.extra["oids"] = ojson::array({"1.3.6." + std::to_string(i), "1.3.6.1"});
        (void)windows.add("10.0.0.9", 161, t0, std::string(4000, '\x01'), std::move(outcome));
    }
    const auto all = windows.take_all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].datagrams, 40u);
    EXPECT_EQ(all[0].first_bytes.size(), FIRST_BYTES_KEPT);
    EXPECT_EQ(all[0].record.logins.size(), WINDOW_LOGINS);
    EXPECT_EQ(all[0].record.extra["oids"].size(), WINDOW_LIST_ITEMS);
    EXPECT_EQ(all[0].record.extra["oids"][1], "1.3.6.1");
    // The window's payload is the one from its first datagram.
    EXPECT_EQ(all[0].first_payload, "login community0 / ");
}

} // namespace
} // namespace vantrel::decoys::udp
