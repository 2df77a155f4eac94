/*
 * Table-driven checks of the decoy wire protocol: which ports send a banner or an HTTP reply and
 * their exact bytes, how `decode_payload` cleans received bytes, and the member order of a logged
 * event line. Each loop wraps its rows in `SCOPED_TRACE` with the row's name, so a failure names
 * its case.
 */
#include "decoys/decoy_protocol.h"

#include "core/event_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::decoys {
namespace {

// One port row; an empty `banner` means the port sends nothing first.
struct PortCase {
    const char* name;
    int port;
    std::string banner;
    bool http_reply;
};

TEST(DecoyProtocol, BannerAndReplyByPort) {
    // The line end is appended as separate CR and LF characters, so the banner is 39 visible
    // characters plus 2, which is the 41 checked below.
    const std::string ssh = std::string("SSH-2.0-OpenSSH_8.2p1 Ubuntu-4ubuntu0.5") + '\r' + '\n';
    const std::string ftp = std::string("220 FTP server ready.") + "\x0d\x0a";
    const std::string telnet = "\x0d\x0aWindows Telnet Service\x0d\x0alogin: ";
    // Ports beside real ones (2223, 20) and listed-but-silent ones (443, 25, 65535) show that
    // matching is by exact port number, not by range.
    const std::vector<PortCase> cases = {
        {"ssh", 22, ssh, false},
        {"ssh_alt", 2222, ssh, false},
        {"ftp", 21, ftp, false},
        {"telnet", 23, telnet, false},
        {"http", 80, "", true},
        {"http_alt", 8080, "", true},
        {"https_is_silent", 443, "", false},
        {"https_alt_is_silent", 8443, "", false},
        {"smtp", 25, "", false},
        {"rdp_decoy", 33890, "", false},
        {"near_ssh", 2223, "", false},
        {"near_ftp", 20, "", false},
        {"highest", 65535, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::string(banner_for_port(c.port)), c.banner);
        EXPECT_EQ(sends_http_reply(c.port), c.http_reply);
    }
    // Pins each banner's length: 39+2 = 41, 21+2 = 23, and for telnet 2+22+2+7 = 33.
    EXPECT_EQ(ssh.size(), 41u);
    EXPECT_EQ(ftp.size(), 23u);
    EXPECT_EQ(telnet.size(), 33u);
}

TEST(DecoyProtocol, HttpReplyBytes) {
    const std::string expected = "HTTP/1.1 200 OK\x0d\x0a"
                                 "Server: Apache/2.4.41 (Ubuntu)\x0d\x0a"
                                 "Content-Type: text/html; charset=UTF-8\x0d\x0a"
                                 "Content-Length: 0\x0d\x0a"
                                 "Connection: close\x0d\x0a"
                                 "\x0d\x0a";
    EXPECT_EQ(std::string(HTTP_REPLY), expected);
    // The six lines add up to 17+32+40+19+19+2 = 129 bytes, including the closing blank line.
    EXPECT_EQ(HTTP_REPLY.size(), 129u);
}

struct PayloadCase {
    const char* name;
    std::string bytes;
    std::string payload;
};

TEST(DecoyProtocol, PayloadDecoding) {
    // Going by the expectations, white space is trimmed from both ends while inner white space
    // stays, invalid or incomplete sequences are dropped wherever they occur, and NUL counts as
    // content.
    const std::vector<PayloadCase> cases = {
        {"plain", "USER root", "USER root"},
        {"http_request_trailing_line_ends_trimmed", "GET / HTTP/1.1\r\nHost: decoy\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: decoy"},
        {"white_space_only_gives_empty", " \t\r\n\x0b\x0c\x1c\x1d\x1e\x1f", ""},
        {"invalid_bytes_dropped",
         "\xFF\xFE"
         "abc",
         "abc"},
        {"invalid_byte_in_the_middle",
         "a\x80"
         "b",
         "ab"},
        {"incomplete_sequence_at_end", "abc\xE2\x82", "abc"},
        {"overlong_encoding_dropped", "\xC0\xAFx", "x"},
        {"unicode_spaces_trimmed", "\xC2\xA0\xE3\x80\x80hi\xE2\x80\xA8\xC2\x85", "hi"},
        {"inner_white_space_kept", "  a  b  ", "a  b"},
        {"non_ascii_letters_kept", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"nul_is_not_white_space", std::string("\0x\0", 3), std::string("\0x\0", 3)},
        {"nothing", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_payload(c.bytes), c.payload);
    }
}

// The expected string fixes both the member order (timestamp, src_ip, target_port, payload) and
// that `target_port` is written as a bare number.
TEST(DecoyProtocol, EventMembersInOrder) {
    const EventRecord event =
        make_event("04-07-2025 @ 12:00:02 PM EST", "127.0.0.1", 22, std::string(EMPTY_CONNECTION_PAYLOAD));
    EXPECT_EQ(event_line(event), "{\"timestamp\": \"04-07-2025 @ 12:00:02 PM EST\", \"src_ip\": \"127.0.0.1\", "
                                 "\"target_port\": 22, \"payload\": \"[Empty Connection]\"}");
}

} // namespace
} // namespace vantrel::decoys
