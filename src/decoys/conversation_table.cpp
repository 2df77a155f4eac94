#include "decoys/conversation.h"
#include "decoys/protocols/telnet.h"
#include "decoys/protocols/protocols.h"

namespace vantrel::decoys {

// One row per port that talks in interactive mode. SSH (22, 2222) is served by its own
// driver, not by a conversation.
std::unique_ptr<Conversation> make_conversation(int port) {
    switch (port) {
    case 23:
        return std::make_unique<TelnetConversation>();
    default:
        return decoys::make_protocol_conversation(port);
    }
}

} // namespace vantrel::decoys
