#pragma once

#include "decoys/conversation.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::decoys {

// The texts of a TDS Login7 message (payload without packet headers), as UTF-8, the
// password de-obfuscated.
struct MssqlLogin {
    std::string host, user, password, app, server, library, database;
};

std::optional<MssqlLogin> parse_mssql_login(std::string_view payload);

// The release a SQL Server names in its pre-login answer, and the server name in its errors.
struct MssqlIdentity {
    std::uint8_t major = 0, minor = 0;
    std::uint16_t build = 0, subbuild = 0;
    std::string server_name;
};

// SQL Server 2019 RTM (15.0.2000), the default machine's.
const MssqlIdentity& mssql_2019();

std::unique_ptr<Conversation> make_mssql_conversation_for(const MssqlIdentity& identity);

} // namespace vantrel::decoys
