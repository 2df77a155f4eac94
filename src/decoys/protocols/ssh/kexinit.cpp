#include "decoys/protocols/ssh/kexinit.h"

#include "decoys/protocols/common.h"

#include <openssl/evp.h>

#include <openssl/rand.h>

#include <algorithm>
#include <vector>

namespace vantrel::decoys {

namespace {

constexpr unsigned char SSH_MSG_KEXINIT = 20;
// RFC 4253 6.1: every implementation takes packets of 35000 bytes.
constexpr std::uint32_t PACKET_LIMIT = 35000;
// The longest version line, CR LF included (RFC 4253 4.2).
constexpr std::size_t LINE_LIMIT = 255;

// Reads one name-list at `at`; false when it runs past the payload.
bool name_list(std::string_view payload, std::size_t& at, std::string& out) {
    if (payload.size() - at < 4)
        return false;
    const std::uint32_t size = read_be32(payload, at);
    at += 4;
    if (size > payload.size() - at)
        return false;
    out.assign(payload.substr(at, size));
    at += size;
    return true;
}

// The first name of `client`'s list that `server`'s list holds too (the client's
// preference wins, RFC 4253 7.1); empty when there is none.
std::string first_common(std::string_view client, std::string_view server) {
    const auto names = [](std::string_view list) {
        std::vector<std::string_view> out;
        while (!list.empty()) {
            const auto comma = list.find(',');
            out.push_back(list.substr(0, comma));
            list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        }
        return out;
    };
    const auto offered = names(server);
    for (const std::string_view name : names(client)) {
        if (!name.empty() && std::find(offered.begin(), offered.end(), name) != offered.end())
            return std::string(name);
    }
    return {};
}

// Ciphers whose own tag authenticates the packet: no MAC is negotiated beside them.
bool carries_own_mac(std::string_view cipher) {
    return cipher == "chacha20-poly1305@openssh.com" || cipher == "aes128-gcm@openssh.com" ||
           cipher == "aes256-gcm@openssh.com";
}

} // namespace

std::string Kexinit::hassh_algorithms() const {
    return lists[key_exchange] + ";" + lists[cipher_to_server] + ";" + lists[mac_to_server] + ";" +
           lists[compression_to_server];
}

std::string Kexinit::hassh() const {
    const std::string text = hassh_algorithms();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1)
        return {};
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

Kexinit parse_kexinit(std::string_view bytes) {
    const std::string_view start = bytes;
    Kexinit result;
    // The version line, unless libssh read it already. A client sends no other line before
    // it (RFC 4253 4.2).
    constexpr std::string_view VERSION_START = "SSH-";
    if (VERSION_START.substr(0, std::min(bytes.size(), VERSION_START.size())) ==
        bytes.substr(0, VERSION_START.size())) {
        const auto end = bytes.find('\n');
        if (end == std::string_view::npos) {
            if (bytes.size() > LINE_LIMIT)
                result.status = Kexinit::invalid;
            return result;
        }
        if (end + 1 > LINE_LIMIT) {
            result.status = Kexinit::invalid;
            return result;
        }
        result.version.assign(bytes.substr(0, end));
        if (!result.version.empty() && result.version.back() == '\r')
            result.version.pop_back();
        bytes.remove_prefix(end + 1);
    }
    if (bytes.size() < 5)
        return result;
    const std::uint32_t packet_length = read_be32(bytes, 0);
    const auto padding = static_cast<unsigned char>(bytes[4]);
    if (packet_length < 1 + 4 || packet_length > PACKET_LIMIT || padding >= packet_length) {
        result.status = Kexinit::invalid;
        return result;
    }
    if (bytes.size() - 4 < packet_length)
        return result;
    const std::string_view payload = bytes.substr(5, packet_length - 1 - padding);
    // Type, cookie, ten name-lists: kex, host keys, then each direction's ciphers, MACs and
    // compression, then languages.
    std::size_t at = 1 + 16;
    if (payload.empty() || static_cast<unsigned char>(payload[0]) != SSH_MSG_KEXINIT || payload.size() < at) {
        result.status = Kexinit::invalid;
        return result;
    }
    for (auto& list : result.lists) {
        if (!name_list(payload, at, list)) {
            result.status = Kexinit::invalid;
            return result;
        }
    }
    result.status = Kexinit::complete;
    result.size = static_cast<std::size_t>(bytes.data() - start.data()) + 4 + packet_length;
    return result;
}

bool negotiable(const Kexinit& client, const Kexinit& server) {
    using L = Kexinit::List;
    const auto chosen = [&](L which) { return first_common(client.list(which), server.list(which)); };
    if (chosen(L::key_exchange).empty() || chosen(L::host_key).empty())
        return false;
    const std::pair<L, L> directions[] = {{L::cipher_to_server, L::mac_to_server},
                                          {L::cipher_to_client, L::mac_to_client}};
    for (const auto& [cipher_list, mac_list] : directions) {
        const std::string cipher = chosen(cipher_list);
        if (cipher.empty())
            return false;
        if (!carries_own_mac(cipher) && chosen(mac_list).empty())
            return false;
    }
    return !chosen(L::compression_to_server).empty() && !chosen(L::compression_to_client).empty();
}

std::string kexinit_packet(const Kexinit& offer) {
    std::string payload(1, static_cast<char>(SSH_MSG_KEXINIT));
    unsigned char cookie[16];
    if (RAND_bytes(cookie, sizeof cookie) != 1)
        return {};
    payload.append(reinterpret_cast<const char*>(cookie), sizeof cookie);
    for (const std::string& list : offer.lists) {
        put_be32(payload, static_cast<std::uint32_t>(list.size()));
        payload += list;
    }
    payload += '\0';         // first_kex_packet_follows
    payload.append(4, '\0'); // reserved
    std::size_t padding = 8 - (payload.size() + 5) % 8;
    if (padding < 4)
        padding += 8;
    std::string packet;
    put_be32(packet, static_cast<std::uint32_t>(1 + payload.size() + padding));
    packet += static_cast<char>(padding);
    packet += payload;
    packet.append(padding, '\0');
    return packet;
}

} // namespace vantrel::decoys
