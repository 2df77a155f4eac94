#include "decoys/protocols/elasticsearch.h"
#include "decoys/protocols/memcached.h"
#include "decoys/protocols/mongodb.h"
#include "decoys/protocols/mssql.h"
#include "decoys/protocols/postgres.h"
#include "decoys/protocols/protocols.h"
#include "decoys/protocols/rdp.h"
#include "decoys/protocols/redis.h"
#include "decoys/protocols/smb/smb_conversation.h"

namespace vantrel::decoys {

namespace {

// The persona's server for a product, or nothing where its machine runs none: the port
// then keeps its banner behaviour.
template <typename Identity, typename Make>
std::unique_ptr<Conversation> served(const Identity& (*identity)(), Make make) {
    return identity == nullptr ? nullptr : make(identity());
}

} // namespace

std::unique_ptr<Conversation> make_protocol_conversation(int port, const Persona& persona) {
    switch (port) {
    case 21:
        return make_ftp_conversation(persona);
    case 25:
        return make_smtp_conversation(persona);
    case 80:
    case 8080:
        return make_http_conversation(persona, port);
    case 110:
        return make_pop3_conversation(persona);
    case 143:
        return make_imap_conversation(persona);
    case 443:
    case 8443:
        return make_https_conversation(persona, port);
    case 445:
        return served(persona.smb, [](const smb::SmbServerIdentity& id) { return smb::make_smb_conversation(id); });
    case 1433:
        return served(persona.mssql, make_mssql_conversation_for);
    case 1521:
        return make_tns_conversation();
    case 3306:
        return make_mysql_conversation(persona);
    case 3389:
    case 33890:
        return served(persona.rdp, make_rdp_conversation_for);
    case 5432:
        return served(persona.postgres, make_postgres_conversation_for);
    case 5900:
        return make_vnc_conversation();
    case 6379:
        return served(persona.redis, make_redis_conversation_for);
    case 9200:
        return served(persona.elasticsearch, make_elasticsearch_conversation_for);
    case 11211:
        return served(persona.memcached, make_memcached_conversation_for);
    case 27017:
        return served(persona.mongodb, make_mongodb_conversation_for);
    default:
        return nullptr;
    }
}

} // namespace vantrel::decoys
