// Parts of a transcript, split at NUL bytes: whatever they hold, the text is valid UTF-8
// without control characters, at most 2048 bytes, and, while it fits, exactly the cleaned
// parts joined by " | ".
#include "core/text_util.h"
#include "decoys/conversation.h"

#include <cstdint>
#include <string>

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantrel::decoys;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    Transcript transcript;
    std::string expected;
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string_view::npos)
            end = all.size();
        const std::string_view part = all.substr(start, end - start);
        transcript.add(part);
        const std::string clean = readable_text(part, TRANSCRIPT_LIMIT);
        if (!clean.empty())
            expected += (expected.empty() ? "" : std::string(TRANSCRIPT_SEPARATOR)) + clean;
        start = end + 1;
    }
    const std::string& text = transcript.text();
    check(text.size() <= TRANSCRIPT_LIMIT);
    check(vantrel::is_valid_utf8(text));
    for (const char c : text)
        check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    if (expected.size() <= TRANSCRIPT_LIMIT)
        check(text == expected);
    else
        check(expected.starts_with(text) && text.size() + 4 > TRANSCRIPT_LIMIT);
    return 0;
}
