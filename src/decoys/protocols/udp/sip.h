#pragma once

#include "decoys/protocols/udp/datagram.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::decoys::udp {

// A SIP request's start line and headers (RFC 3261 7), compact header names expanded.
struct SipMessage {
    bool is_response = false;
    std::string method;
    std::string uri;
    std::vector<std::pair<std::string, std::string>> headers; // names lower-case, in order
};

// nullopt when the first line is neither a request line nor a status line.
std::optional<SipMessage> parse_sip(std::string_view datagram);

// The user part of a SIP address ("\"x\" <sip:100@host>;tag=1" gives "100").
std::string sip_user(std::string_view address);

// The server a persona runs on 5060: its Server header and the realm of its challenges.
struct SipServer {
    std::string_view server; // empty: no SIP server, nothing answers
    std::string realm;
};

// The User-Agent (the client), the From and To users and any Digest credential recorded;
// answered as the server would: OPTIONS 200 with what it allows, a call or registration
// without credentials 401 with a challenge, with credentials 403, BYE and CANCEL 481,
// anything else 501. Responses are not answered, nor ACK.
DatagramOutcome sip_datagram(std::string_view datagram, const SipServer& server);

} // namespace vantrel::decoys::udp
