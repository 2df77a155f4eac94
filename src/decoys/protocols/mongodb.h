#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::decoys {

// What the decoy reads from a MongoDB command: its name, the driver or application that
// sent it (from hello's "client" document), and for saslStart the SCRAM user.
struct MongoCommand {
    std::uint32_t request_id = 0;
    std::uint32_t opcode = 0; // 2004 OP_QUERY or 2013 OP_MSG
    std::string name;
    std::string client;
    std::string sasl_user;
};

// `message` is one whole wire message, header included. Nothing for other opcodes or
// a document that does not parse.
std::optional<MongoCommand> parse_mongo_message(std::string_view message);

} // namespace vantrel::decoys
