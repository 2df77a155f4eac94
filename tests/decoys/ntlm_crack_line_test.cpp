// The SMB decoy's NetNTLMv2 line checked the way a cracker uses it: NTProofStr recomputed
// from a known password (HMAC-MD5 keyed with NTOWFv2 over server challenge + blob).
#define OPENSSL_SUPPRESS_DEPRECATED // MD4 is only in the low-level API without the legacy provider
#include "decoys/ntlm_test_util.h"

#include "decoys/protocols/smb/smb_conversation.h"

#include "decoys/smb_test_util.h"

#include <gtest/gtest.h>

namespace vantrel::decoys {
namespace {

using namespace decoys::test;

std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// The worked NTLMv2 example of Microsoft's NTLM documentation: user "User", domain
// "Domain", password "Password", a zero time stamp and client challenge 0xAA * 8.
TEST(NtlmCrackLine, KnownVectorAndDecoyLine) {
    EXPECT_EQ(to_hex(ntowfv2("Password", "User", "Domain")), "0c868a403bfd7a93a3001ef22ef02e3f");
    const std::string target_info = from_hex("02000c0044006f006d00610069006e0001000c005300650072007600650072000000"
                                             "0000");
    const std::string blob = ntlmv2_blob(0, std::string(8, '\xaa'), target_info);
    const std::string proof = ntproofstr("Password", "User", "Domain", from_hex("0123456789abcdef"), blob);
    EXPECT_EQ(to_hex(proof), "68cd0ab851e51c96aabc927bebef6a1c");

    // Through the decoy: the client answers the decoy's own challenge with "Password1".
    auto c = smb::make_smb_conversation(smb::samba_debian_12());
    c->feed(smb2_negotiate({0x0202, 0x0210, 0x0300, 0x0302, 0x0311}));
    const auto more = frames(c->feed(smb2_session_setup(1, 0, spnego_init(ntlm_negotiate()))));
    ASSERT_EQ(more.size(), 1u);
    const std::string challenge_message = challenge_of(more[0]);
    ASSERT_EQ(smb::ntlm_message_type(challenge_message), 2u);
    const std::string server_challenge = challenge_message.substr(24, 8);
    const std::string info =
        challenge_message.substr(read_le32(challenge_message, 44), read_le16(challenge_message, 40));
    const std::string client_blob = ntlmv2_blob(smb::filetime_now(), "cl13ntch", info);
    const std::string response =
        ntproofstr("Password1", "Alice", "WORKGROUP", server_challenge, client_blob) + client_blob;
    c->feed(smb2_session_setup(
        2, 1, spnego_response(ntlm_authenticate({std::string(24, '\0'), response, "WORKGROUP", "Alice", "KALI"}))));
    ASSERT_EQ(c->record.logins.size(), 1u);
    const std::string line = c->record.logins[0].value("ntlmv2", "");
    const auto parsed = parse_netntlmv2_line(line);
    ASSERT_TRUE(parsed) << line;
    EXPECT_EQ(parsed->user, "Alice");
    EXPECT_EQ(parsed->domain, "WORKGROUP");
    EXPECT_EQ(parsed->challenge, server_challenge);
    EXPECT_TRUE(netntlmv2_matches(*parsed, "Password1"));
    EXPECT_FALSE(netntlmv2_matches(*parsed, "Password2"));
}

} // namespace
} // namespace vantrel::decoys
