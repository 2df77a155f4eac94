/*
 * Collects a file the peer sends, piece by piece. Every byte goes into the hash and the size, but
 * content is kept only until keep_limit would be passed; then all of it is dropped, so
 * Upload::whole tells a complete copy from a hash-only one. looks_binary classifies bytes
 * separately, as ASCII text controls plus well-formed UTF-8 or not.
 */
#include "decoys/shell/upload.h"

namespace vantrel::decoys::shell {

IncomingFile::IncomingFile(std::string path, std::string via, std::size_t keep_limit, unsigned mode)
    : keep_limit(keep_limit) {
    upload.path = std::move(path);
    upload.via = std::move(via);
    upload.mode = mode;
}

// Once over, later pieces only feed the hash and size.
void IncomingFile::add(std::string_view bytes) {
    hash.add(bytes);
    upload.size += bytes.size();
    if (over)
        return;
    // For example, with keep_limit 10, 6 bytes kept and 5 arriving, 11 > 10: the content is
    // dropped while size counts all 11.
    if (upload.content.size() + bytes.size() > keep_limit) {
        over = true;
        // Swapping with an empty string releases the memory, which clear() would keep as capacity.
        std::string().swap(upload.content);
        return;
    }
    upload.content.append(bytes);
}

// Moves the upload out, so it is meant to be called once.
Upload IncomingFile::done() {
    upload.sha256 = hash.hex();
    return std::move(upload);
}

bool looks_binary(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            // Control bytes other than tab, LF, CR, form feed and escape, and DEL, make the bytes
            // binary; empty input counts as text.
            const bool text = c >= 0x20 ? c != 0x7f : c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == 0x1b;
            if (!text)
                return true;
            ++i;
            continue;
        }
        // A UTF-8 sequence: its lead byte's length, continuation bytes, no overlong forms.
        const std::size_t length = c >= 0xc2 && c <= 0xdf   ? 2
                                   : c >= 0xe0 && c <= 0xef ? 3
                                   : c >= 0xf0 && c <= 0xf4 ? 4
                                                            : 0;
        // 0x80 to 0xc1 and 0xf5 to 0xff cannot lead a sequence, and one cut off by the end of the
        // bytes counts as binary too.
        if (length == 0 || i + length > bytes.size())
            return true;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xc0) != 0x80)
                return true;
        }
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        // Second-byte checks reject overlong forms (E0, F0), code points above U+10FFFF (F4) and
        // UTF-16 surrogates (ED).
        if ((c == 0xe0 && second < 0xa0) || (c == 0xf0 && second < 0x90) || (c == 0xf4 && second > 0x8f) ||
            (c == 0xed && second > 0x9f))
            return true;
        i += length;
    }
    return false;
}

} // namespace vantrel::decoys::shell
