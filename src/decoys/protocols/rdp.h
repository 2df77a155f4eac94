#pragma once

#include <cstdint>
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

} // namespace vantrel::decoys
