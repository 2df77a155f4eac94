// Raw bytes as a peer sends them to an interactive decoy, in pieces of any size. The first
// byte picks the protocol; each following byte gives the size of the next piece. A
// conversation never reads past what it was given, never throws, stops taking bytes once
// finished, and leaves a record that is valid JSON text. Its event line stays within the
// line limit and holds no control character.
#include "core/event_log.h"
#include "core/text_util.h"
#include "decoys/protocols/protocols.h"

#include <cstdint>
#include <string>

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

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
    const std::string line = vantrel::event_line(
        vantrel::decoys::make_conversation_event("stamp", "203.0.113.1", 80, record.transcript.text(), record));
    check(line.size() <= vantrel::decoys::EVENT_LINE_LIMIT);
    for (const char c : line)
        check(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
    // Nor as an escape: \u00XX for C0 and C1, \u007f, and the short forms.
    for (std::size_t i = line.find('\\'); i != std::string::npos; i = line.find('\\', i + 2)) {
        const char next = i + 1 < line.size() ? line[i + 1] : '\0';
        check(next != 'b' && next != 'f' && next != 'n' && next != 'r' && next != 't');
        if (next == 'u')
            check(!(line.compare(i + 2, 2, "00") == 0 &&
                    (line[i + 4] < '2' || line[i + 4] == '8' || line[i + 4] == '9')) &&
                  line.compare(i + 2, 4, "007f") != 0);
    }
    (void)sent;
    return 0;
}
