// The bytes an SSH client sends before libssh reads them: version line and KEXINIT. The
// parser never reads past its input; a complete offer comes back whole through the packet
// the decoy would send with it, and the choice of algorithms never fails on odd lists.
#include "decoys/protocols/ssh/kexinit.h"
#include "fuzz_support.h"

#include <cstdint>
#include <string>

namespace {
using vantrel::fuzz::check;
using namespace vantrel::decoys;

Kexinit server_offer() {
    Kexinit offer;
    offer.status = Kexinit::complete;
    offer.lists = {"curve25519-sha256,diffie-hellman-group14-sha256,kex-strict-s-v00@openssh.com",
                   "rsa-sha2-512,ssh-ed25519",
                   "chacha20-poly1305@openssh.com,aes128-ctr",
                   "chacha20-poly1305@openssh.com,aes128-ctr",
                   "hmac-sha2-256",
                   "hmac-sha2-256",
                   "none,zlib@openssh.com",
                   "none,zlib@openssh.com",
                   "",
                   ""};
    return offer;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const Kexinit client = parse_kexinit(input);
    if (client.status != Kexinit::complete)
        return 0;
    check(client.size <= input.size());
    check(client.version.size() <= 255);
    (void)negotiable(client, server_offer());
    (void)client.hassh();
    const Kexinit back = parse_kexinit(kexinit_packet(client));
    check(back.status == Kexinit::complete && back.lists == client.lists);
    return 0;
}
