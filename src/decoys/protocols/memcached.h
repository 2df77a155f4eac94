#pragma once

#include "decoys/conversation.h"

#include <memory>
#include <string>

namespace vantrel::decoys {

// What a memcached build tells of itself in `stats` and `version`.
struct MemcachedIdentity {
    std::string version;  // "1.5.22"
    std::string libevent; // "2.1.11-stable"
    int pid = 0;
    int threads = 4;
    long long limit_maxbytes = 64LL * 1024 * 1024;
    int max_connections = 1024;
};

// Ubuntu 20.04's memcached (the default machine) and Debian 12's.
const MemcachedIdentity& memcached_ubuntu_20_04();
const MemcachedIdentity& memcached_debian_12();

std::unique_ptr<Conversation> make_memcached_conversation_for(const MemcachedIdentity& identity);

} // namespace vantrel::decoys
