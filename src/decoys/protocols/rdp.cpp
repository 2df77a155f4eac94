/*
 * RdpConversation buffers bytes, cuts them into TPKT packets by the big-endian length in bytes
 * 2–3, and passes the first one to parse_rdp_request. A valid request is logged, with its cookie
 * user recorded, and answered with a connection confirm shaped by the RdpIdentity. The next whole
 * packet is only noted, and then the conversation ends. The identity is held by reference, so it
 * must outlive the conversation; the provided identities are function-local statics.
 */
#include "decoys/protocols/rdp.h"

#include "decoys/protocols/common.h"
#include "decoys/protocols/protocols.h"

// RDP's first exchange: the client's X.224 connection request carries the user name in
// its "Cookie: mstshash=" line and the security it asks for; the decoy confirms with
// standard RDP security, reads the next packet and ends.
namespace vantrel::decoys {

// Needs the 4 TPKT bytes and the 7-byte X.224 header, and the TPKT length must equal the view's
// size, so callers pass exactly one packet.
std::optional<RdpRequest> parse_rdp_request(std::string_view packet) {
    // TPKT: version 3, reserved, length; X.224: length indicator, CR code 0xE0, refs, class.
    if (packet.size() < 11 || packet[0] != 3 || read_be16(packet, 2) != packet.size())
        return std::nullopt;
    // Only the high nibble of the X.224 code byte is compared, so any low nibble passes.
    if ((static_cast<unsigned char>(packet[5]) & 0xf0) != 0xe0)
        return std::nullopt;
    RdpRequest request;
    std::string_view rest = packet.substr(11);
    constexpr std::string_view COOKIE = "Cookie: mstshash=";
    constexpr std::string_view TOKEN = "Cookie: msts=";
    // Either cookie form is skipped up to its CRLF, but only mstshash is kept as a user. A cookie
    // without CRLF invalidates the whole request.
    if (rest.substr(0, COOKIE.size()) == COOKIE || rest.substr(0, TOKEN.size()) == TOKEN) {
        const auto end = rest.find("\r\n");
        if (end == std::string_view::npos)
            return std::nullopt;
        if (rest.substr(0, COOKIE.size()) == COOKIE)
            request.cookie = std::string(rest.substr(COOKIE.size(), end - COOKIE.size()));
        rest.remove_prefix(end + 2);
    }
    // Type 1 with a little-endian length of 8 at offset 2, then the 32-bit protocol mask at offset
    // 4. Other trailing bytes are ignored.
    if (rest.size() >= 8 && rest[0] == 1 && read_le16(rest, 2) == 8) {
        request.has_negotiation = true;
        request.requested_protocols = read_le32(rest, 4);
    }
    return request;
}

const RdpIdentity& rdp_windows() {
    static const RdpIdentity identity{0x00, false, false};
    return identity;
}

const RdpIdentity& rdp_xrdp_0_9() {
    // EXTENDED_CLIENT_DATA_SUPPORTED, as xrdp sets it in every answer.
    static const RdpIdentity identity{0x01, true, true};
    return identity;
}

namespace {

constexpr std::size_t PACKET_LIMIT = 4096;

// X.224 data, then MCS Disconnect Provider Ultimatum (reason: user requested).
constexpr std::string_view ULTIMATUM{"\x03\x00\x00\x09\x02\xf0\x80\x21\x80", 9};

class RdpConversation final : public Conversation {
public:
    explicit RdpConversation(const RdpIdentity& identity) : identity(identity) { record.protocol = "rdp"; }
    std::string start() override { return {}; }
    bool finished() const override { return done; }

    std::string feed(std::string_view in) override {
        pending.append(in.data(), in.size());
        std::string out;
        // Four bytes decide validity: byte 0 must be 3, and bytes 2–3 give the whole packet's
        // length, header included.
        while (!done && pending.size() >= 4) {
            const std::size_t size = read_be16(pending, 2);
            if (pending[0] != 3 || size < 4 || size > PACKET_LIMIT) {
                record.transcript.add("[not TPKT]");
                if (identity.ultimatum_on_garbage && !confirmed)
                    out += ULTIMATUM;
                done = true;
                break;
            }
            if (pending.size() < size)
                break;
            const std::string packet = pending.substr(0, size);
            pending.erase(0, size);
            // After the confirm, the next whole packet is counted, not parsed, and ends the
            // conversation.
            if (confirmed) {
                // The MCS connect request that follows: noted, and the end.
                record.transcript.add("MCS connect (" + std::to_string(size) + " bytes)");
                done = true;
                break;
            }
            const auto request = parse_rdp_request(packet);
            if (!request) {
                record.transcript.add("[malformed connection request]");
                done = true;
                break;
            }
            std::string line = "X.224 connection request";
            if (!request->cookie.empty()) {
                line += " mstshash=" + clean_text(request->cookie);
                // The cookie user becomes a login with no password, and the transcript line is
                // added as a login line.
                record.logins.push_back({{"user", clean_text(request->cookie)}});
            }
            if (request->has_negotiation) {
                record.extra["requested_protocols"] = request->requested_protocols;
                line += " protocols=" + std::to_string(request->requested_protocols);
            }
            if (request->cookie.empty())
                record.transcript.add(line);
            else
                record.transcript.add_login(line);
            // TPKT, X.224 connection confirm, and the negotiation answer: the protocol chosen.
            out += std::string("\x03\x00\x00", 3);
            // With negotiation the confirm is 19 bytes (4 TPKT, 7 X.224, 8 response). The X.224
            // length indicator excludes itself: 19 − 4 − 1 = 14. Without negotiation the values
            // are 11 and 6.
            out += static_cast<char>(request->has_negotiation ? 19 : 11);
            out += static_cast<char>(request->has_negotiation ? 14 : 6);
            out += std::string("\xd0\x00\x00\x12\x34\x00", 6);
            if (request->has_negotiation) {
                // Bit 0 of the mask asks for TLS. A mask of 3 gets 1 only from an identity with
                // selects_tls, otherwise 0.
                const bool tls = identity.selects_tls && (request->requested_protocols & 1) != 0;
                out += '\x02';
                out += static_cast<char>(identity.negotiation_flags);
                out += std::string("\x08\x00", 2);
                out += static_cast<char>(tls ? 1 : 0);
                out += std::string("\x00\x00\x00", 3);
            }
            // The loop goes on, so an MCS packet already buffered is handled in this same call.
            confirmed = true;
        }
        return out;
    }

private:
    const RdpIdentity& identity;
    std::string pending;
    bool confirmed = false;
    bool done = false;
};

} // namespace

std::unique_ptr<Conversation> make_rdp_conversation_for(const RdpIdentity& identity) {
    return std::make_unique<RdpConversation>(identity);
}

std::unique_ptr<Conversation> make_rdp_conversation() {
    return make_rdp_conversation_for(rdp_windows());
}

} // namespace vantrel::decoys
