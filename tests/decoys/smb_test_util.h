#pragma once

// SMB client messages as smbclient and nmap send them, built byte by byte for the tests.
#include "decoys/protocols/common.h"
#include "decoys/protocols/smb/smb_parse.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::decoys::test {

inline void put_le64(std::string& out, std::uint64_t v) {
    put_le32(out, static_cast<std::uint32_t>(v));
    put_le32(out, static_cast<std::uint32_t>(v >> 32));
}

inline std::string netbios(std::string_view message) {
    std::string out(1, '\0');
    out += static_cast<char>(message.size() >> 16);
    put_be16(out, static_cast<std::uint16_t>(message.size()));
    return out + std::string(message);
}

inline std::string der(unsigned char tag, std::string_view content) {
    std::string out(1, static_cast<char>(tag));
    if (content.size() < 0x80) {
        out += static_cast<char>(content.size());
    } else {
        out += '\x82';
        put_be16(out, static_cast<std::uint16_t>(content.size()));
    }
    return out + std::string(content);
}

inline const std::string NTLMSSP_OID = "\x06\x0a\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a";

// NTLMSSP in SPNEGO as the first and later session setup tokens carry it.
inline std::string spnego_init(std::string_view ntlm) {
    const std::string mechs = der(0xa0, der(0x30, NTLMSSP_OID));
    return der(0x60, std::string("\x06\x06\x2b\x06\x01\x05\x05\x02", 8) +
                         der(0xa0, der(0x30, mechs + der(0xa2, der(0x04, ntlm)))));
}
inline std::string spnego_response(std::string_view ntlm) {
    return der(0xa1, der(0x30, der(0xa2, der(0x04, ntlm)) + der(0xa3, der(0x04, std::string(16, 'M')))));
}

inline std::string ntlm_negotiate(std::uint32_t flags = 0xe2088297) {
    std::string m("NTLMSSP\0", 8);
    put_le32(m, 1);
    put_le32(m, flags);
    m += std::string(16, '\0');
    return m;
}

struct AuthenticateFields {
    std::string lm, nt, domain, user, workstation; // domain/user/workstation as UTF-8
    std::uint32_t flags = 0xe2888215;
};

inline std::string ntlm_authenticate(const AuthenticateFields& f) {
    const bool unicode = f.flags & 1;
    auto text = [&](const std::string& s) { return unicode ? utf8_to_utf16le(s) : s; };
    const std::vector<std::string> payloads = {f.lm, f.nt, text(f.domain), text(f.user), text(f.workstation), ""};
    std::string m("NTLMSSP\0", 8);
    put_le32(m, 3);
    std::uint32_t offset = 64;
    for (const auto& p : payloads) {
        put_le16(m, static_cast<std::uint16_t>(p.size()));
        put_le16(m, static_cast<std::uint16_t>(p.size()));
        put_le32(m, offset);
        offset += static_cast<std::uint32_t>(p.size());
    }
    put_le32(m, f.flags);
    for (const auto& p : payloads)
        m += p;
    return m;
}

inline std::string smb2(std::uint16_t command, std::uint64_t message_id, std::uint64_t session, std::string_view body) {
    std::string h = "\xfeSMB";
    put_le16(h, 64);
    put_le16(h, 1);
    put_le32(h, 0);
    put_le16(h, command);
    put_le16(h, 31);
    put_le32(h, 0);
    put_le32(h, 0);
    put_le64(h, message_id);
    put_le32(h, 0xfeff);
    put_le32(h, 0);
    put_le64(h, session);
    h += std::string(16, '\0');
    return netbios(h + std::string(body));
}

// SMB2 NEGOTIATE with `dialects`; with 3.1.1 listed, the preauth and encryption contexts.
inline std::string smb2_negotiate(const std::vector<std::uint16_t>& dialects, std::uint64_t message_id = 0) {
    std::string b;
    put_le16(b, 36);
    put_le16(b, static_cast<std::uint16_t>(dialects.size()));
    put_le16(b, 1);
    put_le16(b, 0);
    put_le32(b, 0x7f);
    b += std::string(16, 'G');
    bool v311 = false;
    for (auto d : dialects)
        v311 = v311 || d == 0x0311;
    std::string contexts;
    std::size_t offset = 64 + 36 + dialects.size() * 2;
    const std::size_t padded = (offset + 7) & ~std::size_t(7);
    if (v311) {
        std::string preauth;
        put_le16(preauth, 1);
        put_le16(preauth, 32);
        put_le16(preauth, 1);
        preauth += std::string(32, 's');
        put_le16(contexts, 1);
        put_le16(contexts, static_cast<std::uint16_t>(preauth.size()));
        put_le32(contexts, 0);
        contexts += preauth;
        while (contexts.size() % 8)
            contexts += '\0';
        std::string ciphers;
        put_le16(ciphers, 2);
        put_le16(ciphers, 0x0004); // AES-256-GCM first
        put_le16(ciphers, 0x0001); // AES-128-CCM
        put_le16(contexts, 2);
        put_le16(contexts, static_cast<std::uint16_t>(ciphers.size()));
        put_le32(contexts, 0);
        contexts += ciphers;
    }
    put_le32(b, v311 ? static_cast<std::uint32_t>(padded) : 0);
    put_le16(b, v311 ? 2 : 0);
    put_le16(b, 0);
    for (auto d : dialects)
        put_le16(b, d);
    if (v311)
        b += std::string(padded - offset, '\0') + contexts;
    return smb2(0, message_id, 0, b);
}

inline std::string smb2_session_setup(std::uint64_t message_id, std::uint64_t session, std::string_view token) {
    std::string b;
    put_le16(b, 25);
    b += '\0';
    b += '\x01';
    put_le32(b, 1);
    put_le32(b, 0);
    put_le16(b, 88);
    put_le16(b, static_cast<std::uint16_t>(token.size()));
    put_le64(b, 0);
    return smb2(1, message_id, session, b + std::string(token));
}

inline std::string smb1(std::uint8_t command, std::uint16_t flags2, std::string_view words, std::string_view data,
                        std::uint16_t uid = 0) {
    std::string m = "\xffSMB";
    m += static_cast<char>(command);
    put_le32(m, 0);
    m += '\x18';
    put_le16(m, flags2);
    put_le16(m, 0);
    m += std::string(10, '\0');
    put_le16(m, 0);
    put_le16(m, 0x0640);
    put_le16(m, uid);
    put_le16(m, 1);
    m += static_cast<char>(words.size() / 2);
    m += words;
    put_le16(m, static_cast<std::uint16_t>(data.size()));
    m += data;
    return netbios(m);
}

inline std::string smb1_negotiate(const std::vector<std::string>& dialects, std::uint16_t flags2 = 0xc853) {
    std::string data;
    for (const auto& d : dialects)
        data += "\x02" + d + std::string(1, '\0');
    return smb1(0x72, flags2, {}, data);
}

// Every SMB message in a decoy's answer, NetBIOS framing taken off.
inline std::vector<std::string> frames(std::string_view out) {
    std::vector<std::string> list;
    for (;;) {
        const auto f = smb::parse_netbios_frame(out);
        if (f.status != smb::NetbiosFrame::complete)
            break;
        list.emplace_back(f.payload);
        out.remove_prefix(f.used);
    }
    return list;
}

// The NTLMSSP CHALLENGE in an SMB2 SESSION_SETUP response.
inline std::string challenge_of(std::string_view response) {
    const auto m = smb::parse_smb2(response);
    if (!m || m->body.size() < 8)
        return {};
    const std::size_t offset = read_le16(m->body, 4), length = read_le16(m->body, 6);
    if (offset + length > response.size())
        return {};
    const auto ntlm = smb::find_ntlmssp(response.substr(offset, length));
    return ntlm ? std::string(ntlm->message) : std::string();
}

} // namespace vantrel::decoys::test
