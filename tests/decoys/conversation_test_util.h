#pragma once

#include "decoys/conversation.h"

#include <memory>
#include <string>
#include <string_view>

namespace vantrel::decoys::test {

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
