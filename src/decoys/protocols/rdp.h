#pragma once

#include "decoys/conversation.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::decoys {

// The client's first RDP packet: TPKT, X.224 connection request, optional cookie and
// negotiation request.
struct RdpRequest {
    std::string cookie; // the mstshash user, as sent
    bool has_negotiation = false;
    std::uint32_t requested_protocols = 0;
};

// `packet` is one whole TPKT packet; nothing when it is not a connection request.
std::optional<RdpRequest> parse_rdp_request(std::string_view packet);

// How one RDP server answers the first exchange.
struct RdpIdentity {
    // The RDP_NEG_RSP: its flags byte, and whether TLS is chosen when the client offers it
    // (standard RDP security otherwise).
    std::uint8_t negotiation_flags;
    bool selects_tls;
    // A first packet that is not TPKT (a TLS ClientHello, say) is answered with MCS's
    // Disconnect Provider Ultimatum before the close, as xrdp does; Windows closes silently.
    bool ultimatum_on_garbage;
};

// Windows' Terminal Services with standard RDP security.
const RdpIdentity& rdp_windows();
// xrdp 0.9 with Debian's xrdp.ini (security_layer=negotiate).
const RdpIdentity& rdp_xrdp_0_9();

std::unique_ptr<Conversation> make_rdp_conversation_for(const RdpIdentity& identity);

} // namespace vantrel::decoys
