#pragma once

#include <string>
#include <string_view>

// The client's half of an SSH key exchange as it arrives on the wire, before any libssh
// code sees it: its version line(s) are passed over, its first binary packet must be the
// plaintext KEXINIT (RFC 4253 7.1).
namespace vantrel::decoys {

struct ClientKexinit {
    enum Status { need_more, complete, invalid } status = need_more;
    // The name-lists, client to server where a direction applies.
    std::string key_exchanges, host_keys, ciphers, macs, compression;

    // "kex;ciphers;macs;compression", what HASSH hashes.
    std::string hassh_algorithms() const;
    // HASSH: the MD5 of hassh_algorithms() in lower-case hex.
    std::string hassh() const;
};

// `bytes`: what the client has sent from the start of the connection, or from just after
// its version line when that was consumed already.
ClientKexinit parse_client_kexinit(std::string_view bytes);

} // namespace vantrel::decoys
