#pragma once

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

} // namespace vantrel::decoys
