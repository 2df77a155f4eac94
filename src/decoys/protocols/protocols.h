#pragma once

#include "decoys/conversation.h"
#include "decoys/personas/persona.h"

#include <memory>
#include <string>
#include <string_view>

// The interactive decoys, one conversation per protocol. Those that name a product take its
// texts from the persona.
namespace vantrel::decoys {

std::unique_ptr<Conversation> make_ftp_conversation(const Persona& persona = default_persona());
// A web server with a login page on "/" and the usual admin paths.
// `port` is the one it listens on, named in the footer of its error pages.
std::unique_ptr<Conversation> make_http_conversation(const Persona& persona = default_persona(), int port = 80);
// The same web server behind TLS; nullptr where the build has no TLS.
std::unique_ptr<Conversation> make_https_conversation(const Persona& persona = default_persona(), int port = 443);
std::unique_ptr<Conversation> make_elasticsearch_conversation();
std::unique_ptr<Conversation> make_smtp_conversation(const Persona& persona = default_persona());
std::unique_ptr<Conversation> make_pop3_conversation(const Persona& persona = default_persona());
std::unique_ptr<Conversation> make_imap_conversation(const Persona& persona = default_persona());
std::unique_ptr<Conversation> make_mysql_conversation(const Persona& persona = default_persona());
std::unique_ptr<Conversation> make_postgres_conversation();
std::unique_ptr<Conversation> make_mssql_conversation();
std::unique_ptr<Conversation> make_redis_conversation();
std::unique_ptr<Conversation> make_vnc_conversation();
std::unique_ptr<Conversation> make_rdp_conversation();
std::unique_ptr<Conversation> make_memcached_conversation();
std::unique_ptr<Conversation> make_mongodb_conversation();
// A Samba file server (SMB1, SMB2/3, NTLMSSP logins recorded and refused).
std::unique_ptr<Conversation> make_smb_conversation();
// An Oracle listener refusing every CONNECT, its connect data recorded.
std::unique_ptr<Conversation> make_tns_conversation();

// The interactive protocol of a port, or nullptr when the port keeps its banner behaviour
// (the SSH port, any port the operator adds, and a service the persona's machine does not
// run).
std::unique_ptr<Conversation> make_protocol_conversation(int port, const Persona& persona = default_persona());

} // namespace vantrel::decoys
