// The UDP decoys apart from sockets: each protocol on datagrams as real clients send them,
// the size rule every answer obeys, the answer rate and the window that makes one line of
// many datagrams.
#include "decoys/protocols/udp/dns.h"
#include "decoys/udp/udp_decoy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vantrel::decoys::udp {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (const int b : list)
        out += static_cast<char>(b);
    return out;
}

std::string dns_name(std::initializer_list<std::string> labels) {
    std::string out;
    for (const auto& label : labels)
        out += static_cast<char>(label.size()) + label;
    return out + '\0';
}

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

TEST(UdpDns, QueriesAreRecordedAndRefused) {
    struct Row {
        const char* name;
        std::string datagram;
        std::string query, qtype, payload;
        int rcode;            // -1: no answer
        std::size_t question; // bytes of the question echoed
    };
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
        const auto out = handle_datagram(53, row.datagram, default_persona(), SYSTEM_NOW);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->record.protocol, "dns");
        EXPECT_EQ(out->record.transcript.text(), row.payload);
        EXPECT_EQ(out->record.extra.value("query", ""), row.query);
        EXPECT_EQ(out->record.extra.value("qtype", ""), row.qtype);
        if (row.rcode < 0) {
            EXPECT_TRUE(out->answer.empty());
            continue;
        }
        ASSERT_GE(out->answer.size(), 12u);
        EXPECT_LE(out->answer.size(), row.datagram.size());
        EXPECT_EQ(out->answer.substr(0, 2), row.datagram.substr(0, 2)); // the id
        EXPECT_EQ(static_cast<unsigned char>(out->answer[2]) & 0x80, 0x80);
        EXPECT_EQ(static_cast<unsigned char>(out->answer[3]) & 0x0F, row.rcode);
        EXPECT_EQ(out->answer.size(), 12 + row.question);
        EXPECT_EQ(out->answer.substr(12), row.datagram.substr(12, row.question));
    }
}

TEST(UdpDecoyTable, PortsWithoutADecoyGiveNothing) {
    EXPECT_FALSE(handle_datagram(54, DIG_A, default_persona(), SYSTEM_NOW));
    EXPECT_EQ(udp_protocol(53), "dns");
    EXPECT_EQ(udp_protocol(7), "");
}

TEST(UdpDecoySetting, OnlyABooleanTurnsItOn) {
    EXPECT_FALSE(udp_decoys_setting(ojson::object()));
    EXPECT_TRUE(udp_decoys_setting(ojson{{"udp_decoys", true}}));
    EXPECT_FALSE(udp_decoys_setting(ojson{{"udp_decoys", false}}));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(udp_decoys_setting(ojson{{"udp_decoys", "yes"}}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "honeypot_config.json: udp_decoys must be true or false; using false\n");
}

TEST(UdpAnswerRate, PerSourceAndOverallBuckets) {
    AnswerRate rate(AnswerRate::Limits{10, 25, 3});
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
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
    EXPECT_FALSE(rate.allow("10.0.0.5", t0 + 500ms));
    EXPECT_TRUE(rate.allow("10.0.0.5", t0 + 10s));
    EXPECT_LE(rate.sources(), 3u);
}

TEST(UdpWindows, OneEntryPerSourceAndPortPerWindow) {
    UdpWindows windows(10s, 3);
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    auto feed = [&](const std::string& src, int port, std::chrono::steady_clock::duration at,
                    const std::string& datagram) {
        return windows.add(src, port, t0 + at, datagram, *handle_datagram(53, datagram, default_persona(), SYSTEM_NOW));
    };
    EXPECT_TRUE(feed("10.0.0.1", 53, 0s, DIG_A).empty());
    EXPECT_TRUE(feed("10.0.0.1", 53, 1s, NSID_VERSION).empty());
    EXPECT_TRUE(feed("10.0.0.1", 53, 9s, ANY_ROOT).empty());
    EXPECT_TRUE(feed("10.0.0.2", 53, 2s, ANY_ROOT).empty());
    EXPECT_TRUE(feed("10.0.0.1", 54, 2s, ANY_ROOT).empty());
    EXPECT_TRUE(windows.take_expired(t0 + 9s).empty());
    // The fourth window finds the table full: nothing expired yet, so it comes back at once.
    const auto full = feed("10.0.0.3", 53, 3s, ANY_ROOT);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].src_ip, "10.0.0.3");
    // A datagram after the window's end closes it and opens the next.
    const auto closed = feed("10.0.0.1", 53, 10s, DIG_A);
    ASSERT_EQ(closed.size(), 1u);
    const auto& first = closed[0];
    EXPECT_EQ(first.datagrams, 3u);
    EXPECT_EQ(first.first_payload, "query A example.com");
    EXPECT_EQ(first.first_bytes, DIG_A);
    EXPECT_EQ(first.record.extra["query"], "example.com"); // the first value stays

    const auto line = make_window_event("t", first);
    std::vector<std::string> names;
    for (auto it = line.begin(); it != line.end(); ++it)
        names.push_back(it.key());
    EXPECT_EQ(names, (std::vector<std::string>{"timestamp", "src_ip", "target_port", "payload", "protocol", "logins",
                                               "query", "qtype", "qclass", "datagrams", "payload_hex"}));
    EXPECT_EQ(line["datagrams"], 3);
    EXPECT_EQ(line["payload"], "query A example.com");
    EXPECT_EQ(line["payload_hex"].get<std::string>().size(), DIG_A.size() * 2);

    EXPECT_EQ(windows.take_expired(t0 + 12s).size(), 2u);
    EXPECT_EQ(windows.take_all().size(), 1u);
    EXPECT_EQ(windows.open(), 0u);
}

TEST(UdpWindows, FirstBytesAreBoundedAndLoginsAndListsMerged) {
    UdpWindows windows(10s);
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    for (int i = 0; i < 40; ++i) {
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
    EXPECT_EQ(all[0].first_payload, "login community0 / ");
}

} // namespace
} // namespace vantrel::decoys::udp
