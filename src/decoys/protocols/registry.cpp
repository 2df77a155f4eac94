#include "decoys/protocols/protocols.h"

namespace vantrel::decoys {

std::unique_ptr<Conversation> make_protocol_conversation(int port, const Persona& persona) {
    switch (port) {
    case 21:
        return make_ftp_conversation(persona);
    case 25:
        return make_smtp_conversation(persona);
    case 80:
    case 8080:
        return make_http_conversation(persona);
    case 110:
        return make_pop3_conversation(persona);
    case 143:
        return make_imap_conversation(persona);
    case 443:
    case 8443:
        return make_https_conversation(persona);
    case 1433:
        return make_mssql_conversation();
    case 3306:
        return make_mysql_conversation(persona);
    case 3389:
    case 33890:
        return make_rdp_conversation();
    case 5432:
        return make_postgres_conversation();
    case 5900:
        return make_vnc_conversation();
    case 6379:
        return make_redis_conversation();
    case 9200:
        return make_elasticsearch_conversation();
    case 11211:
        return make_memcached_conversation(persona);
    case 27017:
        return make_mongodb_conversation();
    default:
        return nullptr;
    }
}

} // namespace vantrel::decoys
