#include "decoys/ssh_kexinit.h"

#include "decoys/protocols/common.h"

#include <openssl/evp.h>

#include <algorithm>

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

} // namespace

std::string ClientKexinit::hassh_algorithms() const {
    return key_exchanges + ";" + ciphers + ";" + macs + ";" + compression;
}

std::string ClientKexinit::hassh() const {
    const std::string text = hassh_algorithms();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1)
        return {};
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

ClientKexinit parse_client_kexinit(std::string_view bytes) {
    ClientKexinit result;
    // The version line, unless libssh read it already. A client sends no other line before
    // it (RFC 4253 4.2).
    constexpr std::string_view VERSION_START = "SSH-";
    if (VERSION_START.substr(0, std::min(bytes.size(), VERSION_START.size())) ==
        bytes.substr(0, VERSION_START.size())) {
        const auto end = bytes.find('\n');
        if (end == std::string_view::npos) {
            if (bytes.size() > LINE_LIMIT)
                result.status = ClientKexinit::invalid;
            return result;
        }
        if (end + 1 > LINE_LIMIT) {
            result.status = ClientKexinit::invalid;
            return result;
        }
        bytes.remove_prefix(end + 1);
    }
    if (bytes.size() < 5)
        return result;
    const std::uint32_t packet_length = read_be32(bytes, 0);
    const auto padding = static_cast<unsigned char>(bytes[4]);
    if (packet_length < 1 + 4 || packet_length > PACKET_LIMIT || padding >= packet_length) {
        result.status = ClientKexinit::invalid;
        return result;
    }
    if (bytes.size() - 4 < packet_length)
        return result;
    const std::string_view payload = bytes.substr(5, packet_length - 1 - padding);
    // Type, cookie, ten name-lists: kex, host keys, then each direction's ciphers, MACs and
    // compression, then languages.
    std::size_t at = 1 + 16;
    std::string lists[10];
    if (payload.empty() || static_cast<unsigned char>(payload[0]) != SSH_MSG_KEXINIT || payload.size() < at) {
        result.status = ClientKexinit::invalid;
        return result;
    }
    for (auto& list : lists) {
        if (!name_list(payload, at, list)) {
            result.status = ClientKexinit::invalid;
            return result;
        }
    }
    result.status = ClientKexinit::complete;
    result.key_exchanges = std::move(lists[0]);
    result.host_keys = std::move(lists[1]);
    result.ciphers = std::move(lists[2]);
    result.macs = std::move(lists[4]);
    result.compression = std::move(lists[6]);
    return result;
}

} // namespace vantrel::decoys
