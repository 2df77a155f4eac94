#include "decoys/conversation.h"
#include "decoys/proto_telnet.h"
#include "decoys/protocols/protocols.h"

namespace vantrel::decoys {

// One row per port that talks in interactive mode. SSH (22, 2222) is served by its own
// driver, not by a conversation.
std::unique_ptr<Conversation> make_conversation(int port, const Persona& persona) {
    switch (port) {
    case 23:
        return std::make_unique<TelnetConversation>(persona.telnet_greeting);
    default:
        return decoys::make_protocol_conversation(port, persona);
    }
}

} // namespace vantrel::decoys
