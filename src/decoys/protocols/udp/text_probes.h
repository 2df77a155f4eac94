#pragma once

#include "decoys/protocols/udp/datagram.h"

#include <string_view>

// The UDP decoys that only listen: what an amplifier hunter asks is recorded, and nothing
// goes back.
namespace vantrel::decoys::udp {

// SSDP (UPnP discovery): the method, the search target (ST), MAN, MX and USER-AGENT of an
// M-SEARCH or NOTIFY.
DatagramOutcome ssdp_datagram(std::string_view datagram);

// memcached's UDP protocol: the 8-byte frame header (request id, sequence, count) and the
// command line that follows.
DatagramOutcome memcached_udp_datagram(std::string_view datagram);

} // namespace vantrel::decoys::udp
