#pragma once

// What every conversation target does with its bytes and checks of what it leaves: the
// bytes fed in pieces of changing size, and a record that is valid text whose event line
// stays within the line limit and holds no control character, raw or escaped.
#include "core/event_log.h"
#include "decoys/conversation.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::fuzz {

inline void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

// Feeds `input` in pieces, the first `first_piece` bytes long, each next size drawn from
// the last one below `largest`, until the conversation is finished; gives the bytes sent.
inline std::size_t feed_in_pieces(decoys::Conversation& conversation, std::string_view input, std::size_t first_piece,
                                  std::size_t largest) {
    std::size_t at = 0;
    std::size_t piece = std::max<std::size_t>(first_piece, 1);
    std::size_t sent = 0;
    while (at < input.size() && !conversation.finished()) {
        const std::size_t n = std::min(piece, input.size() - at);
        sent += conversation.feed(std::string(input.substr(at, n))).size();
        at += n;
        piece = (piece * 7 + 3) % largest + 1;
    }
    conversation.on_close();
    return sent;
}

inline void check_record(const decoys::ConversationRecord& record, int port) {
    check(record.transcript.text().size() <= decoys::TRANSCRIPT_LIMIT);
    // Throws (and so aborts the run) on invalid UTF-8 anywhere in the record.
    (void)record.logins.dump();
    (void)record.extra.dump();
    (void)nlohmann::json(record.client).dump();
    const std::string line =
        event_line(decoys::make_conversation_event("stamp", "203.0.113.1", port, record.transcript.text(), record));
    check(line.size() <= decoys::EVENT_LINE_LIMIT);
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
}

} // namespace vantrel::fuzz
