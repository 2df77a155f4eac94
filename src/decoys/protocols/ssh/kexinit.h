#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

// One side's half of an SSH key exchange as it is on the wire before any key is in use: an
// optional version line, then the plaintext KEXINIT packet (RFC 4253 4.2, 7.1). The decoy
// reads the client's before libssh does (for HASSH, and to see whether libssh would find
// anything in common), and its own server's to send it itself where libssh would not.
namespace vantrel::decoys {

struct Kexinit {
    enum Status { need_more, complete, invalid } status = need_more;
    // The version line before the packet, without its CR LF; empty when it was not there.
    std::string version;
    // The ten name-lists in wire order (see the indexes below).
    std::array<std::string, 10> lists;
    // Bytes from the start of what was parsed to the end of the packet.
    std::size_t size = 0;

    enum List {
        key_exchange,
        host_key,
        cipher_to_server,
        cipher_to_client,
        mac_to_server,
        mac_to_client,
        compression_to_server,
        compression_to_client,
        language_to_server,
        language_to_client,
    };
    const std::string& list(List which) const { return lists[which]; }

    // "kex;ciphers;macs;compression" (client to server), what HASSH hashes.
    std::string hassh_algorithms() const;
    // HASSH: the MD5 of hassh_algorithms() in lower-case hex.
    std::string hassh() const;
};

// `bytes`: what one side has sent from the start of the connection, or from just after its
// version line when that was consumed already.
Kexinit parse_kexinit(std::string_view bytes);

// Whether a server offering `server` finds what it needs in `client`'s offer the way libssh
// chooses: a key exchange, a host key, a cipher and a compression each way, and a MAC each
// way unless the cipher chosen carries its own. Languages are never required.
bool negotiable(const Kexinit& client, const Kexinit& server);

// A KEXINIT packet with `offer`'s lists, a fresh random cookie and no guessed packet, padded
// the way OpenSSH and libssh pad before keys are in use (zeros up to a multiple of 8, at
// least 4 of them).
std::string kexinit_packet(const Kexinit& offer);

} // namespace vantrel::decoys
