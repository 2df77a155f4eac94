#include "decoys/conversation.h"
#include "decoys/protocols/protocols.h"
#include "decoys/protocols/telnet.h"

namespace vantrel::decoys {

// One row per port that talks in interactive mode. SSH (22, 2222) is served by its own
// driver, not by a conversation.
std::unique_ptr<Conversation> make_conversation(int port, const Persona& persona, std::shared_ptr<ShellService> shell) {
    switch (port) {
    case 23:
        return persona.telnet == nullptr ? nullptr : make_telnet_conversation_for(persona.telnet(), std::move(shell));
    default:
        return decoys::make_protocol_conversation(port, persona);
    }
}

} // namespace vantrel::decoys
