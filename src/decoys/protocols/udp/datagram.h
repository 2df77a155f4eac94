#pragma once

#include "decoys/conversation.h"

#include <string>

// The UDP decoys' protocols: each a pure function of one datagram (bytes in, the answer out
// and what it showed of its sender), never touching a socket.
namespace vantrel::decoys::udp {

// What one datagram gave. `record.protocol` names the decoy; the transcript holds a short
// readable account of the datagram (its event's payload when it is the first of its window).
struct DatagramOutcome {
    ConversationRecord record;
    // Bytes to send back; empty for silence. The caller drops any answer larger than the
    // request, whatever a protocol gives.
    std::string answer;
};

} // namespace vantrel::decoys::udp
