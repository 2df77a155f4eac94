/*
 * Tests the SSH KEXINIT reader and writer. A client KEXINIT is built by hand in the binary packet
 * layout and fed to parse_kexinit whole, cut at every length, and after a version line; the test
 * then checks the name-lists and the hassh fingerprint it yields. Malformed input must come back
 * invalid. negotiable is checked by replacing one list of a usual client offer at a time against a
 * fixed server offer. The packet writer's output is parsed back to confirm its lists, padding and
 * random cookie.
 */
#include "decoys/protocols/common.h"
#include "decoys/protocols/ssh/kexinit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::decoys {
namespace {

// Encodes an SSH name-list as a 4-byte big-endian length followed by the comma-joined names;
// "aes256-ctr" becomes 00 00 00 0a and its ten characters, and "" becomes four zero bytes.
std::string name_list(std::string_view names) {
    std::string out;
    put_be32(out, static_cast<std::uint32_t>(names.size()));
    out += names;
    return out;
}

// A client's KEXINIT packet, unencrypted as it is on the wire: lists for each direction
// differ so a mix-up shows.
std::string kexinit_packet(char type = 20) {
    // The first payload byte is the message number: 20 is KEXINIT, and the refusal test passes 21
    // to send another message first.
    std::string payload(1, type);
    payload += std::string(16, '\x5a'); // cookie
    // Ten lists in the order the Kexinit indices use: key exchange, host key, then cipher, MAC and
    // compression each client-to-server before server-to-client, then the two language lists.
    for (const std::string_view list : {"curve25519-sha256,diffie-hellman-group14-sha256", "ssh-ed25519,rsa-sha2-512",
                                        "aes128-ctr,chacha20-poly1305@openssh.com", "aes256-ctr", "hmac-sha2-256",
                                        "hmac-sha1", "none,zlib@openssh.com", "zlib", "", ""})
        payload += name_list(list);
    // first_kex_packet_follows, false.
    payload += '\0';
    // The reserved uint32, zero.
    payload += std::string(4, '\0');
    // For a 300-byte payload, 305 % 8 is 1, so 8 - 1 + 4 = 11 bytes of padding; the result always
    // lies between 5 and 12.
    const std::size_t padding = 8 - (payload.size() + 5) % 8 + 4;
    std::string packet;
    // packet_length counts the padding-length byte, the payload and the padding, but not its own
    // four bytes.
    put_be32(packet, static_cast<std::uint32_t>(1 + payload.size() + padding));
    packet += static_cast<char>(padding);
    packet += payload;
    packet += std::string(padding, '\0');
    return packet;
}

constexpr std::string_view VERSION = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u10\r\n";

TEST(SshKexinit, ClientOfferAndHassh) {
    // With the version line still there or read already, whole or cut anywhere.
    for (const std::string& prefix : {std::string(VERSION), std::string()}) {
        // The trailing "more" shows the parser stops at the packet's end instead of taking what
        // follows.
        const std::string bytes = prefix + kexinit_packet() + "more";
        // Every strict prefix of version line plus packet, including the empty input, must ask for
        // more rather than fail.
        for (std::size_t cut = 0; cut < bytes.size() - 4; ++cut) {
            const Kexinit k = parse_kexinit(std::string_view(bytes).substr(0, cut));
            ASSERT_EQ(k.status, Kexinit::need_more) << cut;
        }
        const Kexinit k = parse_kexinit(bytes);
        ASSERT_EQ(k.status, Kexinit::complete);
        EXPECT_EQ(k.list(Kexinit::key_exchange), "curve25519-sha256,diffie-hellman-group14-sha256");
        EXPECT_EQ(k.list(Kexinit::host_key), "ssh-ed25519,rsa-sha2-512");
        // The hassh string joins key exchange and the client-to-server cipher, MAC and compression
        // lists with semicolons; host key and server-to-client lists are left out.
        EXPECT_EQ(k.hassh_algorithms(), "curve25519-sha256,diffie-hellman-group14-sha256;aes128-ctr,chacha20-poly1305@"
                                        "openssh.com;hmac-sha2-256;none,zlib@openssh.com");
        EXPECT_EQ(k.hassh(), "4c62cbcd7d7bd5d7bab969610482f47a");
    }
}

TEST(SshKexinit, WhatIsNoKexinitIsRefused) {
    std::string huge_length;
    // 40000 is past the 35000-byte limit the case names.
    put_be32(huge_length, 40000);
    // A padding-length byte, so the header is whole and only the length can be refused.
    huge_length += '\x04';
    std::string short_list = kexinit_packet();
    // Index 5 is the message number and 6 to 21 the cookie, so 22 is the high byte of the first
    // list's length; 0x7f there claims close to 2^31 bytes.
    short_list[5 + 17] = '\x7f'; // the first list claims more than the packet holds
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"another message first", std::string(VERSION) + kexinit_packet(21)},
        {"packet over 35000 bytes", huge_length},
        {"padding longer than the packet", std::string("\0\0\0\x08\x09", 5)},
        {"a name-list past the end", short_list},
        {"an endless version line", "SSH-2.0-" + std::string(300, 'x')},
        {"a version line over 255 bytes", "SSH-2.0-" + std::string(300, 'x') + "\r\n"},
    };
    for (const auto& [name, bytes] : cases)
        EXPECT_EQ(parse_kexinit(bytes).status, Kexinit::invalid) << name;
}

// Builds a complete offer without parsing, filling lists in index order.
Kexinit offer_of(std::initializer_list<std::string_view> lists) {
    Kexinit k;
    k.status = Kexinit::complete;
    std::size_t i = 0;
    for (const std::string_view list : lists)
        k.lists[i++] = list;
    return k;
}

TEST(SshKexinit, NegotiableAsLibsshChooses) {
    const Kexinit server = offer_of({"curve25519-sha256,diffie-hellman-group14-sha256,kex-strict-s-v00@openssh.com",
                                     "rsa-sha2-512,ssh-ed25519", "chacha20-poly1305@openssh.com,aes128-ctr",
                                     "chacha20-poly1305@openssh.com,aes128-ctr", "hmac-sha2-256", "hmac-sha2-256",
                                     "none,zlib@openssh.com", "none,zlib@openssh.com", "", ""});
    // ext-info-c and kex-strict-c-v00 are markers, not key exchange methods; the server lists its
    // own strict marker too.
    const Kexinit usual =
        offer_of({"curve25519-sha256,ext-info-c,kex-strict-c-v00@openssh.com", "ssh-ed25519", "aes128-ctr",
                  "aes128-ctr", "hmac-sha2-256", "hmac-sha2-256", "none", "none", "en", "en"});
    struct Case {
        const char* name;
        int list;
        std::string_view value;
        bool negotiable;
    };
    const Case cases[] = {
        {"an ordinary client", -1, "", true},
        {"only an old key exchange (nmap's offer)", Kexinit::key_exchange, "diffie-hellman-group1-sha1", false},
        {"the markers alone are no key exchange", Kexinit::key_exchange, "ext-info-c,kex-strict-c-v00@openssh.com",
         false},
        {"only ssh-rsa signatures", Kexinit::host_key, "ssh-rsa,ssh-dss", false},
        {"only CBC one way", Kexinit::cipher_to_client, "aes128-cbc", false},
        {"no common MAC beside a plain cipher", Kexinit::mac_to_server, "hmac-md5", false},
        {"no compression in common", Kexinit::compression_to_client, "zlib", false},
        {"an empty name in the list", Kexinit::key_exchange, ",curve25519-sha256", true},
    };
    for (const Case& c : cases) {
        Kexinit client = usual;
        // A list of -1 leaves the usual offer unchanged, so the first case is the baseline.
        if (c.list >= 0)
            client.lists[static_cast<std::size_t>(c.list)] = c.value;
        EXPECT_EQ(negotiable(client, server), c.negotiable) << c.name;
    }
    // An AEAD cipher needs no MAC: none in common is fine beside it, not beside aes128-ctr.
    Kexinit aead = usual;
    aead.lists[Kexinit::cipher_to_server] = aead.lists[Kexinit::cipher_to_client] = "chacha20-poly1305@openssh.com";
    aead.lists[Kexinit::mac_to_server] = aead.lists[Kexinit::mac_to_client] = "hmac-md5";
    EXPECT_TRUE(negotiable(aead, server));
}

TEST(SshKexinit, OwnPacketCarriesTheOfferPaddedAsOpenSsh) {
    const Kexinit offer =
        offer_of({"curve25519-sha256,kex-strict-s-v00@openssh.com", "ssh-ed25519", "aes128-ctr", "aes128-ctr",
                  "hmac-sha2-256", "hmac-sha2-256", "none,zlib@openssh.com", "none", "", ""});
    // The overload taking a Kexinit, from the header, not the local helper taking a message
    // number.
    const std::string a = kexinit_packet(offer);
    const std::string b = kexinit_packet(offer);
    for (const std::string& packet : {a, b}) {
        ASSERT_EQ(packet.size() % 8, 0u);
        const auto padding = static_cast<unsigned char>(packet[4]);
        EXPECT_GE(padding, 4);
        EXPECT_LT(padding, 12);
        EXPECT_EQ(packet.substr(packet.size() - padding), std::string(padding, '\0'));
        const Kexinit back = parse_kexinit(packet);
        ASSERT_EQ(back.status, Kexinit::complete);
        EXPECT_EQ(back.lists, offer.lists);
        // size covers the whole packet, so a caller knows where the next bytes start.
        EXPECT_EQ(back.size, packet.size());
        // first_kex_packet_follows and reserved
        EXPECT_EQ(packet.substr(packet.size() - padding - 5, 5), std::string(5, '\0'));
    }
    EXPECT_NE(a.substr(6, 16), b.substr(6, 16)) << "the cookie is drawn for each packet";
    // After a version line, the size counts it too and the line is kept without CR LF.
    const Kexinit after_line = parse_kexinit(std::string(VERSION) + a + "next");
    EXPECT_EQ(after_line.version, "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u10");
    // With a version line in front, size also counts the line with its CR LF.
    EXPECT_EQ(after_line.size, VERSION.size() + a.size());
}

} // namespace
} // namespace vantrel::decoys
