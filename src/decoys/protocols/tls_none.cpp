#include "decoys/protocols/protocols.h"

// Builds without OpenSSL keep the TLS ports in their banner behaviour.
namespace vantrel::decoys {

std::unique_ptr<Conversation> make_https_conversation(const Persona&, int) {
    return nullptr;
}

} // namespace vantrel::decoys
