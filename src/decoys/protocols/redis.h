#pragma once

#include "decoys/conversation.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::decoys {

// One RESP command: an array of bulk strings, or an inline line of words.
struct RespCommand {
    enum Status { complete, need_more, malformed } status = need_more;
    std::vector<std::string> args;
    std::size_t used = 0; // bytes of the input the command took
};

RespCommand parse_resp(std::string_view input);

// How a Redis release answers before a login: its version, and whether it has ACL users
// (6.0 and later: AUTH <user> <password>, HELLO, -WRONGPASS, 'quoted' names in errors).
struct RedisIdentity {
    std::string version;
    bool acl = false;
};

// Ubuntu 20.04's Redis 5.0.7 (the default machine) and Debian 12's 7.0.15.
const RedisIdentity& redis_ubuntu_20_04();
const RedisIdentity& redis_debian_12();

std::unique_ptr<Conversation> make_redis_conversation_for(const RedisIdentity& identity);

} // namespace vantrel::decoys
