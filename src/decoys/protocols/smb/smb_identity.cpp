#include "decoys/protocols/smb/smb_identity.h"

namespace vantrel::decoys::smb {

namespace {

// CAP_UNICODE, LARGE_FILES, NT_SMBS, RPC_REMOTE_APIS, STATUS32, LEVEL_II_OPLOCKS,
// LOCK_AND_READ, NT_FIND, DFS, W2K_SMBS, LARGE_READX, LARGE_WRITEX, LWIO, UNIX.
constexpr std::uint32_t SAMBA_SMB1_CAPABILITIES = 0x0080f3fd;
// The same without UNIX, with INFOLEVEL_PASSTHRU and DYNAMIC_REAUTH.
constexpr std::uint32_t WINDOWS_SMB1_CAPABILITIES = 0x0001f3fc;

// DFS, LEASING, LARGE_MTU; for 3.x also MULTI_CHANNEL and ENCRYPTION.
constexpr std::uint32_t SAMBA_CAPABILITIES_2X = 0x07;
constexpr std::uint32_t SAMBA_CAPABILITIES_3X = 0x4f;
// Windows adds DIRECTORY_LEASING for 3.x.
constexpr std::uint32_t WINDOWS_CAPABILITIES_3X = 0x6f;

const std::vector<std::uint16_t> ALL_DIALECTS = {0x0202, 0x0210, 0x0300, 0x0302, 0x0311};

SmbServerIdentity samba(std::string_view name, std::string_view lm, bool smb1) {
    SmbServerIdentity id;
    id.name = name;
    id.smb1 = smb1;
    id.smb1_dialects = {"NT LANMAN 1.0", "NT LM 0.12"};
    // Samba 4 has called itself "Windows 6.1" in SMB1 since 4.0.
    id.native_os = "Windows 6.1";
    id.native_lm = lm;
    id.smb1_capabilities = SAMBA_SMB1_CAPABILITIES;
    id.smb1_max_buffer = 65535;
    id.dialects = ALL_DIALECTS;
    id.security_mode = 0x01;
    id.capabilities_2x = SAMBA_CAPABILITIES_2X;
    id.capabilities_3x = SAMBA_CAPABILITIES_3X;
    id.credits = 1;
    id.neg_hints = true;
    // A standalone Samba names itself as its own NetBIOS domain; the names come from the
    // host when left empty here.
    id.target_type_domain = false;
    id.os_major = 6;
    id.os_minor = 1;
    id.os_build = 0;
    return id;
}

} // namespace

const SmbServerIdentity& samba_ubuntu_20_04() {
    static const SmbServerIdentity id = samba("samba-4.11-ubuntu-20.04", "Samba 4.11.6-Ubuntu", true);
    return id;
}

const SmbServerIdentity& samba_debian_12() {
    static const SmbServerIdentity id = samba("samba-4.17-debian-12", "Samba 4.17.12-Debian", false);
    return id;
}

const SmbServerIdentity& windows_server_2019() {
    static const SmbServerIdentity id = [] {
        SmbServerIdentity w;
        w.name = "windows-10.0.17763";
        w.smb1 = true;
        w.smb1_dialects = {"NT LM 0.12"};
        w.native_os = "Windows Server 2019 Standard 17763";
        w.native_lm = "Windows Server 2019 Standard 6.3";
        w.smb1_capabilities = WINDOWS_SMB1_CAPABILITIES;
        w.smb1_max_buffer = 16644;
        w.dialects = ALL_DIALECTS;
        w.security_mode = 0x01;
        w.capabilities_2x = SAMBA_CAPABILITIES_2X;
        w.capabilities_3x = WINDOWS_CAPABILITIES_3X;
        w.credits = 1;
        w.neg_hints = false;
        w.target_type_domain = true;
        w.os_major = 10;
        w.os_minor = 0;
        w.os_build = 17763;
        return w;
    }();
    return id;
}

} // namespace vantrel::decoys::smb
