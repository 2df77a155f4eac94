#include "decoys/protocols/common.h"
#include "decoys/ssh_kexinit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::decoys {
namespace {

std::string name_list(std::string_view names) {
    std::string out;
    put_be32(out, static_cast<std::uint32_t>(names.size()));
    out += names;
    return out;
}

// A client's KEXINIT packet, unencrypted as it is on the wire: lists for each direction
// differ so a mix-up shows.
std::string kexinit_packet(char type = 20) {
    std::string payload(1, type);
    payload += std::string(16, '\x5a'); // cookie
    for (const std::string_view list : {"curve25519-sha256,diffie-hellman-group14-sha256", "ssh-ed25519,rsa-sha2-512",
                                        "aes128-ctr,chacha20-poly1305@openssh.com", "aes256-ctr", "hmac-sha2-256",
                                        "hmac-sha1", "none,zlib@openssh.com", "zlib", "", ""})
        payload += name_list(list);
    payload += '\0';
    payload += std::string(4, '\0');
    const std::size_t padding = 8 - (payload.size() + 5) % 8 + 4;
    std::string packet;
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
        const std::string bytes = prefix + kexinit_packet() + "more";
        for (std::size_t cut = 0; cut < bytes.size() - 4; ++cut) {
            const ClientKexinit k = parse_client_kexinit(std::string_view(bytes).substr(0, cut));
            ASSERT_EQ(k.status, ClientKexinit::need_more) << cut;
        }
        const ClientKexinit k = parse_client_kexinit(bytes);
        ASSERT_EQ(k.status, ClientKexinit::complete);
        EXPECT_EQ(k.key_exchanges, "curve25519-sha256,diffie-hellman-group14-sha256");
        EXPECT_EQ(k.host_keys, "ssh-ed25519,rsa-sha2-512");
        EXPECT_EQ(k.hassh_algorithms(), "curve25519-sha256,diffie-hellman-group14-sha256;aes128-ctr,chacha20-poly1305@"
                                        "openssh.com;hmac-sha2-256;none,zlib@openssh.com");
        EXPECT_EQ(k.hassh(), "4c62cbcd7d7bd5d7bab969610482f47a");
    }
}

TEST(SshKexinit, WhatIsNoKexinitIsRefused) {
    std::string huge_length;
    put_be32(huge_length, 40000);
    huge_length += '\x04';
    std::string short_list = kexinit_packet();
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
        EXPECT_EQ(parse_client_kexinit(bytes).status, ClientKexinit::invalid) << name;
}

} // namespace
} // namespace vantrel::decoys
