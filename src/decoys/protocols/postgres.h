#pragma once

#include "decoys/conversation.h"

#include <memory>
#include <string>

namespace vantrel::decoys {

// How a PostgreSQL release words its refusals: the source line numbers are part of the
// error fields it sends, and scanners read the release from them.
struct PostgresIdentity {
    std::string protocols; // "2.0 to 3.0": the range named when a startup packet's protocol is refused
    int startup_line = 0;  // postmaster.c line of that refusal
    int no_user_line = 0;  // postmaster.c line of "no PostgreSQL user name specified"
    int auth_line = 0;     // auth.c line of "password authentication failed"
};

// Ubuntu 20.04's PostgreSQL 12 (the default machine) and Debian 12's PostgreSQL 15.
const PostgresIdentity& postgres_ubuntu_20_04();
const PostgresIdentity& postgres_debian_12();

std::unique_ptr<Conversation> make_postgres_conversation_for(const PostgresIdentity& identity);

} // namespace vantrel::decoys
