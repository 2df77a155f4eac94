#pragma once

#include "decoys/protocols/udp/datagram.h"

#include <chrono>
#include <string_view>

namespace vantrel::decoys::udp {

// Mode 7 (ntpdc's private requests, monlist among them) and mode 6 (ntpq's control
// messages) recorded with the request they make, never answered: their real answers are
// many times the request. A mode 3 client request of at least 48 bytes gets the 48-byte
// mode 4 answer of a stratum 2 server at `now`. The record's "modes" and "requests" are
// lists, so a window of mixed datagrams keeps them all.
DatagramOutcome ntp_datagram(std::string_view datagram, std::chrono::system_clock::time_point now);

} // namespace vantrel::decoys::udp
