// Raw bytes as a peer sends them to an interactive decoy, in pieces of any size. The first
// byte picks the protocol; each following byte gives the size of the next piece. A
// conversation never reads past what it was given, never throws, stops taking bytes once
// finished, and leaves a record that is valid JSON text.
#include "decoys/protocols/protocols.h"

#include <cstdint>
#include <string>

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

using Factory = std::unique_ptr<vantrel::decoys::Conversation> (*)();

constexpr Factory FACTORIES[] = {
    vantrel::decoys::make_ftp_conversation,       vantrel::decoys::make_http_conversation,
    vantrel::decoys::make_elasticsearch_conversation, vantrel::decoys::make_smtp_conversation,
    vantrel::decoys::make_pop3_conversation,      vantrel::decoys::make_imap_conversation,
    vantrel::decoys::make_mysql_conversation,     vantrel::decoys::make_postgres_conversation,
    vantrel::decoys::make_mssql_conversation,     vantrel::decoys::make_redis_conversation,
    vantrel::decoys::make_vnc_conversation,       vantrel::decoys::make_rdp_conversation,
    vantrel::decoys::make_memcached_conversation, vantrel::decoys::make_mongodb_conversation,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    constexpr std::size_t count = sizeof FACTORIES / sizeof FACTORIES[0];
    auto conversation = FACTORIES[data[0] % count]();
    (void)conversation->start();
    std::size_t at = 2;
    std::size_t piece = data[1] ? data[1] : 1;
    std::size_t sent = 0;
    while (at < size && !conversation->finished()) {
        const std::size_t n = std::min(piece, size - at);
        const std::string in(reinterpret_cast<const char*>(data + at), n);
        sent += conversation->feed(in).size();
        at += n;
        piece = (piece * 7 + 3) % 61 + 1;
    }
    conversation->on_close();
    const auto& record = conversation->record;
    check(record.transcript.text().size() <= 2048);
    // Throws (and so aborts the run) on invalid UTF-8 anywhere in the record.
    (void)record.logins.dump();
    (void)record.extra.dump();
    (void)nlohmann::json(record.client).dump();
    (void)sent;
    return 0;
}
