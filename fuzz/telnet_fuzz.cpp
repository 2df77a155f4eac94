// A Telnet peer's bytes, cut into reads where the input says: the option layer must strip
// every IAC sequence, answer only with whole commands, never more than the peer asked for,
// and the login must leave a record that is readable, bounded and one pure-ASCII line.
#include "core/event_log.h"
#include "core/text_util.h"
#include "decoys/protocols/telnet.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

void check_readable(const std::string& text, std::size_t limit) {
    check(text.size() <= limit);
    check(vantrel::is_valid_utf8(text));
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        check(u >= 0x20 && u != 0x7F);
    }
}

// Every answer is IAC <verb> <option>, or the TERMINAL-TYPE SEND subnegotiation.
void check_reply(const std::string& reply, std::size_t verbs_in) {
    using namespace vantrel::decoys::telnet;
    std::size_t i = 0, answers = 0;
    while (i < reply.size()) {
        check(static_cast<unsigned char>(reply[i]) == IAC && i + 2 < reply.size());
        const auto verb = static_cast<unsigned char>(reply[i + 1]);
        if (verb == SB) {
            check(reply.compare(i, 6, "\xFF\xFA\x18\x01\xFF\xF0") == 0);
            i += 6;
        } else {
            check(verb == WILL || verb == WONT || verb == DO || verb == DONT);
            i += 3;
            ++answers;
        }
    }
    check(answers <= verbs_in);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t piece = 1 + data[0] % 16; // read size

    vantrel::decoys::TelnetConversation conversation;
    (void)conversation.start();
    vantrel::decoys::TelnetOptionParser parser;
    (void)parser.opening();
    std::size_t verbs = 0;
    for (std::size_t at = 0; at < all.size(); at += piece) {
        const std::string_view in = all.substr(at, piece);
        std::string bytes, reply;
        parser.feed(in, bytes, reply);
        for (std::size_t i = 0; i + 1 < in.size(); ++i) {
            const auto b = static_cast<unsigned char>(in[i + 1]);
            if (static_cast<unsigned char>(in[i]) == 0xFF && b >= 0xFB && b <= 0xFE)
                ++verbs;
        }
        // A verb split across reads is counted by neither half: allow one per read.
        check_reply(reply, verbs + at / piece + 1);
        check(bytes.size() <= in.size());
        if (!conversation.finished())
            (void)conversation.feed(in);
    }
    conversation.on_close();

    const auto& record = conversation.record;
    check_readable(record.transcript.text(), vantrel::decoys::TRANSCRIPT_LIMIT);
    check(record.logins.size() <= 3);
    for (const auto& login : record.logins) {
        check_readable(login["user"].get<std::string>(), 512);
        check_readable(login["password"].get<std::string>(), 512);
    }
    const std::string line = vantrel::event_line(
        vantrel::decoys::make_conversation_event("stamp", "203.0.113.1", 23, record.transcript.text(), record));
    for (const char c : line)
        check(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
    check(!nlohmann::json::parse(line, nullptr, false).is_discarded());
    return 0;
}
