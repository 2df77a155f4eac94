#pragma once

#include "decoys/conversation.h"

#include <array>
#include <cstdint>
#include <memory>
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
    std::string db;   // the database the command runs on
    std::string text; // "{ serverStatus: 1.0" as the server prints a command, without its " }"
};

// `message` is one whole wire message, header included. Nothing for other opcodes or
// a document that does not parse.
std::optional<MongoCommand> parse_mongo_message(std::string_view message);

// What a mongod build tells of itself: buildInfo's version, isMaster's wire versions, and
// the wording of a refusal before a login ("not authorized on <db> to execute command
// { ... }" up to 3.6, "command <name> requires authentication" later).
struct MongoIdentity {
    std::string version;
    std::string git_version;
    std::array<int, 4> version_array{};
    int max_wire_version = 0;
    bool not_authorized_text = false;
};

// Ubuntu 20.04's mongodb package (3.6.8, the default machine) and MongoDB 6.0.
const MongoIdentity& mongodb_ubuntu_20_04();
const MongoIdentity& mongodb_6_0();

std::unique_ptr<Conversation> make_mongodb_conversation_for(const MongoIdentity& identity);

} // namespace vantrel::decoys
