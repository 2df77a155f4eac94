/*
 * Answers SFTP version 3 packets against the virtual file system. feed buffers bytes in pending,
 * cuts out each length-prefixed packet, reads its fields with Reader and appends length-prefixed
 * replies to its output. Opened files and directories are kept in handles under decimal names
 * taken from next_handle. Reads serve the content a handle took at open; writes build content
 * inside the handle up to keep_limit. That content reaches the file system, together with an
 * Upload record, only on CLOSE or take(true). Fields that run past their packet are answered
 * BAD_MESSAGE; a zero or oversized length sets broken, and from then on nothing more is processed.
 */
#include "decoys/shell/sftp_server.h"

#include <algorithm>

namespace vantrel::decoys::shell {

namespace {

// Packet types as carried in a body's first byte: requests run from 1 to 17 and replies from 101
// to 105.
enum : std::uint8_t {
    INIT = 1,
    VERSION = 2,
    OPEN = 3,
    CLOSE = 4,
    READ = 5,
    WRITE = 6,
    LSTAT = 7,
    FSTAT = 8,
    SETSTAT = 9,
    FSETSTAT = 10,
    OPENDIR = 11,
    READDIR = 12,
    REMOVE = 13,
    MKDIR = 14,
    RMDIR = 15,
    REALPATH = 16,
    STAT = 17,
    STATUS = 101,
    HANDLE = 102,
    DATA = 103,
    NAME = 104,
    ATTRS = 105,
};
// Status codes placed in STATUS replies.
enum : std::uint32_t { OK = 0, END = 1, NO_SUCH_FILE = 2, DENIED = 3, FAILURE = 4, BAD_MESSAGE = 5, UNSUPPORTED = 8 };
// Presence bits at the head of an ATTRS block; the fields they announce follow in this order.
enum : std::uint32_t {
    ATTR_SIZE = 1,
    ATTR_UIDGID = 2,
    ATTR_PERMISSIONS = 4,
    ATTR_TIMES = 8,
    ATTR_EXTENDED = 0x80000000
};
// Bits of an OPEN request's flags field.
enum : std::uint32_t {
    OPEN_READ = 1,
    OPEN_WRITE = 2,
    OPEN_APPEND = 4,
    OPEN_CREATE = 8,
    OPEN_TRUNCATE = 0x10,
    OPEN_EXCLUSIVE = 0x20
};

// A fixed time for every file's times: a stock install's.
constexpr std::uint32_t FILE_TIME = 1706745600;
// Caps the data in one READ reply, whatever length the client asks for.
constexpr std::size_t READ_LIMIT = 64 * 1024;

// Big-endian: 0x01020304 is written as bytes 01 02 03 04.
void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((v >> shift) & 0xff);
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v >> 32));
    put32(out, static_cast<std::uint32_t>(v));
}
// Length-prefixed: "en" is written as 00 00 00 02 'e' 'n'.
void put_string(std::string& out, std::string_view s) {
    put32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}

// Reads a packet's fields in order; any short read marks it bad.
struct Reader {
    std::string_view rest;
    // Once set, bad stays set and rest stays empty, so every later read also fails, returning 0 or
    // an empty view; callers check bad once after reading all fields.
    bool bad = false;
    std::uint32_t u32() {
        if (rest.size() < 4) {
            bad = true;
            rest = {};
            return 0;
        }
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | static_cast<unsigned char>(rest[static_cast<std::size_t>(i)]);
        rest.remove_prefix(4);
        return v;
    }
    std::uint64_t u64() {
        // The high half is held as 64 bits before shifting, because shifting a 32-bit value by 32
        // is not defined.
        const std::uint64_t high = u32();
        return high << 32 | u32();
    }
    // The result points into the packet buffer, so it is only usable until feed erases the bytes
    // it has consumed.
    std::string_view string() {
        const std::uint32_t n = u32();
        if (bad || rest.size() < n) {
            bad = true;
            rest = {};
            return {};
        }
        const std::string_view s = rest.substr(0, n);
        rest.remove_prefix(n);
        return s;
    }
    // An ATTRS block: its permissions when it has them.
    std::optional<unsigned> attributes() {
        const std::uint32_t flags = u32();
        std::optional<unsigned> permissions;
        if (flags & ATTR_SIZE)
            (void)u64();
        if (flags & ATTR_UIDGID) {
            (void)u32();
            (void)u32();
        }
        if (flags & ATTR_PERMISSIONS)
            permissions = u32() & 07777;
        if (flags & ATTR_TIMES) {
            (void)u32();
            (void)u32();
        }
        if (flags & ATTR_EXTENDED) {
            const std::uint32_t count = u32();
            for (std::uint32_t i = 0; i < count && !bad; ++i) {
                (void)string();
                (void)string();
            }
        }
        return permissions;
    }
};

std::string status_body(std::uint32_t id, std::uint32_t code, std::string_view message) {
    std::string body;
    put32(body, id);
    put32(body, code);
    put_string(body, message);
    // An empty or fixed language tag is required by the STATUS layout.
    put_string(body, "en");
    return body;
}

// Maps file system error texts to status codes; any other text becomes FAILURE.
std::uint32_t code_of(const std::string& error) {
    if (error == "No such file or directory")
        return NO_SUCH_FILE;
    if (error == "Permission denied")
        return DENIED;
    return FAILURE;
}

// What `ls -l` shows of a node, as sftp's listing expects it.
std::string long_name(const VirtualFs::Node& node, const std::string& name, const std::string& owner) {
    static constexpr char RWX[] = "rwxrwxrwx";
    std::string text(1, node.directory ? 'd' : '-');
    for (int bit = 0; bit < 9; ++bit)
        text += (node.mode >> (8 - bit)) & 1 ? RWX[bit] : '-';
    const std::size_t size = node.directory ? 4096 : node.size_shown;
    return text + "    1 " + owner + "     " + owner + "     " + std::to_string(size) + " Jan  8 10:02 " +
           name; // as the shell's ls shows it
}

} // namespace

SftpServer::SftpServer(VirtualFs& fs, std::string home, std::string user, std::size_t keep_limit)
    : fs(fs), home(std::move(home)), user(std::move(user)), keep_limit(keep_limit) {}

std::string SftpServer::packet(std::string_view body) {
    std::string out;
    put32(out, static_cast<std::uint32_t>(body.size()));
    out.append(body);
    return out;
}

// The type byte counts toward the length: a VERSION body of 4 bytes goes out with length 5.
std::string SftpServer::answer(std::uint8_t type, std::string_view body) {
    std::string typed(1, static_cast<char>(type));
    typed.append(body);
    return packet(typed);
}

std::string SftpServer::attributes_of(const VirtualFs::Node& node) const {
    std::string out;
    put32(out, ATTR_SIZE | ATTR_UIDGID | ATTR_PERMISSIONS | ATTR_TIMES);
    put64(out, node.directory ? 4096 : node.size_shown);
    // Both uid and gid are 0 for root and 1000 for any other user.
    const std::uint32_t id = user == "root" ? 0 : 1000;
    put32(out, id);
    put32(out, id);
    // Adds the file type bits that clients expect in the permissions field.
    put32(out, (node.directory ? 040000u : 0100000u) | node.mode);
    put32(out, FILE_TIME);
    put32(out, FILE_TIME);
    return out;
}

Upload SftpServer::close(Handle& h) {
    Upload upload;
    upload.path = h.path;
    upload.via = "sftp";
    upload.size = h.size;
    upload.mode = h.mode;
    // Content is moved into the upload only if the handle never passed keep_limit.
    if (!h.over)
        upload.content = std::move(h.content);
    // Writes out of order are hashed from the bytes kept; past the limit their hash is unknown.
    upload.sha256 = h.hash ? h.hash->hex() : h.over ? std::string() : sha256_hex_of(upload.content);
    (void)fs.put_upload(upload.path, upload.whole() ? upload.content : std::string(),
                        static_cast<std::size_t>(upload.size), upload.mode);
    return upload;
}

// With all set, every file still open for writing is closed and recorded, for example when the
// session ends, and every handle is dropped.
std::vector<Upload> SftpServer::take(bool all) {
    if (all) {
        for (auto& [name, h] : handles) {
            if (h.writing)
                received.push_back(close(h));
        }
        handles.clear();
    }
    std::vector<Upload> out;
    out.swap(received);
    return out;
}

std::string SftpServer::feed(std::string_view bytes) {
    std::string out;
    if (broken)
        return out;
    pending.append(bytes);
    std::size_t used = 0;
    // Five bytes is the smallest packet: a four-byte length followed by a type byte.
    while (!broken && pending.size() - used >= 5) {
        Reader head{std::string_view(pending).substr(used, 4)};
        const std::uint32_t length = head.u32();
        // A zero length is refused because body[0] is read below.
        if (length == 0 || length > PACKET_LIMIT) {
            broken = true;
            break;
        }
        // An incomplete packet waits in pending; used is not advanced past it.
        if (pending.size() - used - 4 < length)
            break;
        const std::string_view body = std::string_view(pending).substr(used + 4, length);
        used += 4 + length;
        const auto type = static_cast<std::uint8_t>(body[0]);
        Reader in{body.substr(1)};
        // INIT has no request id. The reply is version 3 whatever version the client offers.
        if (type == INIT) {
            std::string version;
            put32(version, 3);
            out += answer(VERSION, version);
            continue;
        }
        // Every other request starts with an id, which each reply built below echoes back.
        const std::uint32_t id = in.u32();
        auto status = [&](std::uint32_t code, std::string_view message) {
            out += answer(STATUS, status_body(id, code, message));
        };
        auto handle_of = [&]() -> Handle* {
            const auto found = handles.find(std::string(in.string()));
            return found == handles.end() ? nullptr : &found->second;
        };
        // Handles are named "0", "1" and so on, in order of opening.
        auto new_handle = [&](Handle h) {
            std::string name = std::to_string(next_handle++);
            handles.emplace(name, std::move(h));
            std::string reply;
            put32(reply, id);
            put_string(reply, name);
            out += answer(HANDLE, reply);
        };
        switch (type) {
        case REALPATH: {
            // Relative paths are resolved from home. The NAME reply carries one entry whose file
            // name and long name are both the resolved path, followed by attributes with no flags
            // set.
            const std::string path = VirtualFs::resolve(home, in.string());
            if (in.bad)
                break;
            std::string reply;
            put32(reply, id);
            put32(reply, 1);
            put_string(reply, path);
            put_string(reply, path);
            put32(reply, 0);
            out += answer(NAME, reply);
            continue;
        }
        case STAT:
        case LSTAT: {
            const std::string path = VirtualFs::resolve(home, in.string());
            if (in.bad)
                break;
            // STAT and LSTAT are answered alike.
            const VirtualFs::Node* node = fs.find(path);
            if (node == nullptr) {
                status(NO_SUCH_FILE, "No such file");
                continue;
            }
            std::string reply;
            put32(reply, id);
            out += answer(ATTRS, reply + attributes_of(*node));
            continue;
        }
        case FSTAT: {
            Handle* h = handle_of();
            if (in.bad)
                break;
            if (h == nullptr) {
                status(FAILURE, "Failure");
                continue;
            }
            // If the file is gone, default attributes are reported. A writing handle reports its
            // own size and mode, so the size grows as writes arrive.
            VirtualFs::Node node;
            if (const VirtualFs::Node* found = fs.find(h->path))
                node = *found;
            if (h->writing) {
                node.size_shown = static_cast<std::size_t>(h->size);
                node.mode = h->mode;
            }
            std::string reply;
            put32(reply, id);
            out += answer(ATTRS, reply + attributes_of(node));
            continue;
        }
        case OPEN: {
            const std::string path = VirtualFs::resolve(home, in.string());
            const std::uint32_t flags = in.u32();
            const auto mode = in.attributes();
            if (in.bad)
                break;
            // This request reads every field before any check, so a bad packet is caught before
            // any state changes.
            if (handles.size() >= HANDLE_LIMIT) {
                status(FAILURE, "Failure");
                continue;
            }
            const VirtualFs::Node* node = fs.find(path);
            if (node != nullptr && node->directory) {
                status(FAILURE, "Failure");
                continue;
            }
            Handle h;
            h.path = path;
            if (flags & OPEN_WRITE) {
                if (!fs.is_directory(parent_of(path))) {
                    status(NO_SUCH_FILE, "No such file");
                    continue;
                }
                if (path.starts_with("/proc/") || path.starts_with("/sys/")) {
                    status(DENIED, "Permission denied");
                    continue;
                }
                // A missing file without CREATE gets NO_SUCH_FILE; an existing one opened with
                // EXCLUSIVE gets FAILURE.
                if ((node == nullptr && !(flags & OPEN_CREATE)) || (node != nullptr && (flags & OPEN_EXCLUSIVE))) {
                    status(node == nullptr ? NO_SUCH_FILE : FAILURE, node == nullptr ? "No such file" : "Failure");
                    continue;
                }
                h.writing = true;
                // The mode comes from the request's attributes, else from the existing file, else
                // it is 0644.
                h.mode = mode.value_or(node ? node->mode : 0644);
                h.hash.emplace();
                // Without TRUNCATE the existing content is loaded and hashed first, so an in-order
                // write that follows starts at its size.
                if (node != nullptr && !(flags & OPEN_TRUNCATE)) {
                    h.content = node->content;
                    h.size = node->content.size();
                    h.hash->add(h.content);
                }
                (void)(flags & OPEN_APPEND);
            } else {
                if (node == nullptr) {
                    status(NO_SUCH_FILE, "No such file");
                    continue;
                }
                h.content = node->content;
            }
            new_handle(std::move(h));
            continue;
        }
        case READ: {
            Handle* h = handle_of();
            const std::uint64_t offset = in.u64();
            const std::uint32_t length = in.u32();
            if (in.bad)
                break;
            if (h == nullptr || h->directory || h->writing) {
                status(FAILURE, "Failure");
                continue;
            }
            // Example: with 100 bytes of content, offset 90 and length 32768 return 10 bytes,
            // while offset 100 returns END.
            if (offset >= h->content.size()) {
                status(END, "End of file");
                continue;
            }
            std::string reply;
            put32(reply, id);
            put_string(reply, std::string_view(h->content)
                                  .substr(static_cast<std::size_t>(offset), std::min<std::size_t>(length, READ_LIMIT)));
            out += answer(DATA, reply);
            continue;
        }
        case WRITE: {
            Handle* h = handle_of();
            const std::uint64_t offset = in.u64();
            const std::string_view data = in.string();
            if (in.bad)
                break;
            if (h == nullptr || !h->writing) {
                status(FAILURE, "Failure");
                continue;
            }
            // A write counts as in order when it starts exactly at the size so far: with size
            // 1000, a write at offset 1000 extends the hash and one at offset 0 discards it.
            if (offset != h->size)
                h->hash.reset(); // out of order: hashed from what is kept at the close
            else if (h->hash)
                h->hash->add(data);
            const std::uint64_t end = offset + data.size();
            // Once any write ends past keep_limit, the kept bytes are released for good; from then
            // on only the size is tracked.
            if (!h->over && end > keep_limit) {
                h->over = true;
                std::string().swap(h->content);
            }
            if (!h->over) {
                if (h->content.size() < end)
                    h->content.resize(static_cast<std::size_t>(end), '\0');
                h->content.replace(static_cast<std::size_t>(offset), data.size(), data);
            }
            h->size = std::max(h->size, end);
            status(OK, "Success");
            continue;
        }
        case CLOSE: {
            const std::string name(in.string());
            if (in.bad)
                break;
            const auto found = handles.find(name);
            if (found == handles.end()) {
                status(FAILURE, "Failure");
                continue;
            }
            // Only writing handles produce an Upload, but the handle is removed in every case.
            if (found->second.writing)
                received.push_back(close(found->second));
            handles.erase(found);
            status(OK, "Success");
            continue;
        }
        case SETSTAT:
        case FSETSTAT: {
            std::string path;
            Handle* h = nullptr;
            // For FSETSTAT with an unknown handle, path stays empty and the reply is NO_SUCH_FILE.
            if (type == SETSTAT)
                path = VirtualFs::resolve(home, in.string());
            else if ((h = handle_of()) != nullptr)
                path = h->path;
            const auto mode = in.attributes();
            if (in.bad)
                break;
            // A mode set on a file open for writing is applied when it is closed; otherwise it
            // goes straight to an existing node.
            if (mode && h != nullptr && h->writing)
                h->mode = *mode;
            else if (mode && !path.empty() && fs.find(path) != nullptr)
                (void)fs.change_mode(path, *mode);
            if (path.empty() || (h == nullptr && fs.find(path) == nullptr))
                status(NO_SUCH_FILE, "No such file");
            else
                status(OK, "Success");
            continue;
        }
        case OPENDIR: {
            const std::string path = VirtualFs::resolve(home, in.string());
            if (in.bad)
                break;
            if (!fs.is_directory(path)) {
                // An existing path that is not a directory gets FAILURE; a missing one gets
                // NO_SUCH_FILE.
                status(fs.find(path) ? FAILURE : NO_SUCH_FILE, fs.find(path) ? "Failure" : "No such file");
                continue;
            }
            if (handles.size() >= HANDLE_LIMIT) {
                status(FAILURE, "Failure");
                continue;
            }
            Handle h;
            h.path = path;
            h.directory = true;
            new_handle(std::move(h));
            continue;
        }
        case READDIR: {
            Handle* h = handle_of();
            if (in.bad)
                break;
            if (h == nullptr || !h->directory) {
                status(FAILURE, "Failure");
                continue;
            }
            // The whole listing goes out in the first reply; the next READDIR gets END.
            if (h->listed) {
                status(END, "End of file");
                continue;
            }
            h->listed = true;
            std::vector<std::string> names = fs.list(h->path);
            std::string entries;
            std::uint32_t count = 0;
            for (const std::string& name : names) {
                const VirtualFs::Node* node = fs.find(VirtualFs::resolve(h->path, name));
                // Names whose node cannot be found are skipped and not counted.
                if (node == nullptr)
                    continue;
                put_string(entries, name);
                put_string(entries, long_name(*node, name, user));
                entries += attributes_of(*node);
                ++count;
            }
            std::string reply;
            put32(reply, id);
            put32(reply, count);
            out += answer(NAME, reply + entries);
            continue;
        }
        case REMOVE:
        case RMDIR:
        case MKDIR: {
            const std::string path = VirtualFs::resolve(home, in.string());
            if (type == MKDIR)
                (void)in.attributes();
            if (in.bad)
                break;
            std::string error;
            if (type == MKDIR)
                error = fs.make_directory(path, false);
            else if ((type == RMDIR) != fs.is_directory(path))
                error = fs.find(path) ? "Failure" : "No such file or directory";
            else if (type == RMDIR && !fs.list(path).empty())
                error = "Failure";
            else
                error = fs.remove(path, false);
            if (error.empty())
                status(OK, "Success");
            else
                status(code_of(error), error == "No such file or directory" ? "No such file" : error);
            continue;
        }
        default:
            // Any other type, such as a rename request, is answered without changing anything.
            status(UNSUPPORTED, "Operation unsupported");
            continue;
        }
        // A field ran past its packet.
        status(BAD_MESSAGE, "Bad message");
    }
    // The bytes consumed are dropped; a partial packet stays at the front of pending for the next
    // call.
    pending.erase(0, used);
    return out;
}

} // namespace vantrel::decoys::shell
