#pragma once

#include "decoys/shell/upload.h"
#include "decoys/shell/vfs.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An SFTP (version 3) server over the session's file system: what `sftp` and OpenSSH 9's
// `scp` need to look around and put files (realpath, stat, open, write, close, setstat,
// directory listings, mkdir, remove); files the peer writes become uploads. Bytes in,
// answer bytes out; no sockets.
namespace vantrel::decoys::shell {

class SftpServer {
public:
    // Packets beyond this end the conversation (OpenSSH sends at most 256 KiB).
    static constexpr std::size_t PACKET_LIMIT = 512 * 1024;
    // Handles open at once.
    static constexpr std::size_t HANDLE_LIMIT = 64;

    SftpServer(VirtualFs& fs, std::string home, std::string user, std::size_t keep_limit);

    std::string feed(std::string_view bytes);
    // Files closed since the last call; with `all`, the ones still open too (the session ends).
    std::vector<Upload> take(bool all = false);
    // The peer broke the protocol: the channel closes.
    bool over() const { return broken; }

private:
    struct Handle {
        std::string path;
        bool directory = false;
        bool listed = false;
        bool writing = false;
        std::string content;        // a file read: its bytes; one written: what is kept
        std::uint64_t size = 0;     // bytes written (the highest end)
        std::optional<Sha256> hash; // while the writes come in order
        bool over = false;          // more than the keep limit came
        unsigned mode = 0644;
    };

    std::string answer(std::uint8_t type, std::string_view body);
    std::string packet(std::string_view body);
    std::string attributes_of(const VirtualFs::Node& node) const;
    Upload close(Handle& h);

    VirtualFs& fs;
    std::string home;
    std::string user;
    std::size_t keep_limit;
    std::string pending;
    std::map<std::string, Handle> handles;
    std::uint32_t next_handle = 0;
    std::vector<Upload> received;
    bool broken = false;
};

} // namespace vantrel::decoys::shell
