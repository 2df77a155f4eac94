#pragma once

#include "core/sha256.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A file the peer brought into a session (scp, sftp, or bytes written through the shell),
// hashed as it arrives and held up to a limit: the hash and size stay exact beyond it.
namespace vantrel::decoys::shell {

struct Upload {
    std::string path;    // where the session put it, absolute
    std::string via;     // "scp", "sftp", "shell"
    std::string content; // the bytes, or "" when more than the limit came
    std::uint64_t size = 0;
    std::string sha256;
    unsigned mode = 0644;
    bool whole() const { return content.size() == size; }
};

class IncomingFile {
public:
    IncomingFile(std::string path, std::string via, std::size_t keep_limit, unsigned mode = 0644);
    void add(std::string_view bytes);
    std::uint64_t size() const { return upload.size; }
    // The upload, hashed; the object is spent afterwards.
    Upload done();

private:
    Upload upload;
    Sha256 hash;
    std::size_t keep_limit;
    bool over = false;
};

// True when `bytes` holds what a text file would not: NUL and other control bytes (tab,
// line ends, form feed and escape aside) or bytes that are not UTF-8.
bool looks_binary(std::string_view bytes);

} // namespace vantrel::decoys::shell
