#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Who the SMB decoy claims to be: every text and number a client or scanner can read
// before a login, as data. The conversation never branches on which server this is.
namespace vantrel::decoys::smb {

struct SmbServerIdentity {
    std::string_view name; // e.g. "samba-4.17-debian-12", for tests and tables

    // SMB1. Without it the server answers an SMB1-only negotiation with "no dialect", as
    // Samba does since "server min protocol" became SMB2; SMB 2 dialects named in an SMB1
    // negotiation are still upgraded either way.
    bool smb1 = false;
    // The SMB1 dialect names the server takes, in its own order of preference.
    std::vector<std::string_view> smb1_dialects;
    std::string_view native_os; // SMB1 session setup answer
    std::string_view native_lm;
    std::string_view workgroup = "WORKGROUP"; // SMB1 negotiation and session setup
    std::uint32_t smb1_capabilities = 0;
    std::uint32_t smb1_max_buffer = 16644;
    std::uint16_t smb1_max_mpx = 50;

    // SMB2/3 dialects the server speaks (0x0202 ... 0x0311); it picks the highest in common.
    std::vector<std::uint16_t> dialects;
    std::uint16_t security_mode = 0x01; // signing enabled, not required
    std::uint32_t capabilities_2x = 0;  // capabilities for 2.1 (2.0.2 gets DFS only)
    std::uint32_t capabilities_3x = 0;  // for 3.0 and later
    std::uint32_t max_transact = 8 * 1024 * 1024;
    std::uint32_t max_read = 8 * 1024 * 1024;
    std::uint32_t max_write = 8 * 1024 * 1024;
    std::uint16_t credits = 1; // granted per response
    bool neg_hints = false;    // Samba's "not_defined_in_RFC4178@please_ignore" hint

    // The NTLMSSP challenge's target information.
    std::string_view netbios_domain;
    std::string_view netbios_computer;
    std::string_view dns_domain;
    std::string_view dns_computer;
    bool target_type_domain = false;
    // The NTLMSSP version field: product major, minor, build (revision is 15).
    std::uint8_t os_major = 6;
    std::uint8_t os_minor = 1;
    std::uint16_t os_build = 0;
};

// Samba 4.11.6 as Ubuntu 20.04 ships it, with "server min protocol = NT1" set, as shares
// for old clients still often are: the decoy's default, so SMB1 scanners get a whole
// answer.
const SmbServerIdentity& samba_ubuntu_20_04();
// Samba 4.17.12 on Debian 12, as installed: SMB1 off.
const SmbServerIdentity& samba_debian_12();
// Windows Server 2019 Standard (build 17763), workgroup member, with the SMB1 feature
// installed.
const SmbServerIdentity& windows_server_2019();

} // namespace vantrel::decoys::smb
