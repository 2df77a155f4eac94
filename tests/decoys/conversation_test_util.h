#pragma once

#include "decoys/conversation.h"
#include "decoys/personas/persona.h"

#include <memory>
#include <string>
#include <string_view>

namespace vantrel::decoys::test {

// The machine these tests read the texts of: the Linux build's default, on every build (the
// Windows build's own default claims another machine).
inline const Persona& linux_persona() {
    return *find_persona("ubuntu-20.04");
}

// Feeds `bytes` to a conversation one byte at a time or in one piece, gathering replies.
inline std::string feed_all(Conversation& c, std::string_view bytes, bool bytewise) {
    std::string out;
    if (!bytewise)
        return c.feed(bytes);
    for (const char b : bytes) {
        if (c.finished())
            break;
        out += c.feed(std::string_view(&b, 1));
    }
    return out;
}

} // namespace vantrel::decoys::test
