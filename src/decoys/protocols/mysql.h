#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::decoys {

// A MySQL client's login packet (HandshakeResponse), payload without the packet header.
struct MysqlLogin {
    std::uint32_t capabilities = 0;
    bool ssl_request = false; // the short packet that asks for TLS first
    std::string user;
    std::string auth; // the scrambled password as sent
    std::string database;
    std::string plugin;
    std::vector<std::pair<std::string, std::string>> attributes;
};

// Nothing when the packet ends before the user name and scramble.
std::optional<MysqlLogin> parse_mysql_login(std::string_view payload);

} // namespace vantrel::decoys
