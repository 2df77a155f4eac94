// Raw bytes as a peer sends them to an interactive decoy, in pieces of any size. The first
// byte picks the protocol; each following byte gives the size of the next piece. A
// conversation never reads past what it was given, never throws, stops taking bytes once
// finished, and leaves a record that is valid JSON text. Its event line stays within the
// line limit and holds no control character.
#include "decoys/protocols/protocols.h"
#include "fuzz_support.h"

#include <cstdint>
#include <string>

namespace {

using Factory = std::unique_ptr<vantrel::decoys::Conversation> (*)();

// The persona's protocols with the default persona.
constexpr Factory FACTORIES[] = {
    [] { return vantrel::decoys::make_ftp_conversation(); },
    [] { return vantrel::decoys::make_http_conversation(); },
    vantrel::decoys::make_elasticsearch_conversation,
    [] { return vantrel::decoys::make_smtp_conversation(); },
    [] { return vantrel::decoys::make_pop3_conversation(); },
    [] { return vantrel::decoys::make_imap_conversation(); },
    [] { return vantrel::decoys::make_mysql_conversation(); },
    vantrel::decoys::make_postgres_conversation,
    vantrel::decoys::make_mssql_conversation,
    vantrel::decoys::make_redis_conversation,
    vantrel::decoys::make_vnc_conversation,
    vantrel::decoys::make_rdp_conversation,
    vantrel::decoys::make_memcached_conversation,
    vantrel::decoys::make_mongodb_conversation,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    constexpr std::size_t count = sizeof FACTORIES / sizeof FACTORIES[0];
    auto conversation = FACTORIES[data[0] % count]();
    (void)conversation->start();
    const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
    (void)vantrel::fuzz::feed_in_pieces(*conversation, input, data[1], 61);
    vantrel::fuzz::check_record(conversation->record, 80);
    return 0;
}
