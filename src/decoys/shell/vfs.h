#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The file system a shell session sees: the persona's files in memory, changed by the
// session as it likes and forgotten when it ends. Nothing here touches the host's files.
namespace vantrel::decoys::shell {

class VirtualFs {
public:
    struct Node {
        bool directory = false;
        std::string content;
        unsigned mode = 0644;
        std::size_t size_shown = 0; // for files whose size is not their content's (/proc, binaries)
        bool written = false;       // the session wrote it (a redirection), not the persona
    };

    // All files of the session together: beyond it, a write fails as a full disk would.
    static constexpr std::size_t CONTENT_LIMIT = 1024 * 1024;
    // Nodes the session may add.
    static constexpr std::size_t NODE_LIMIT = 4096;

    // `path` taken from `cwd` as the kernel would: `.`, `..` and repeated slashes resolved.
    static std::string resolve(std::string_view cwd, std::string_view path);

    const Node* find(const std::string& absolute) const;
    bool is_directory(const std::string& absolute) const;
    // Makes the parents as directories; replaces what is there.
    void put_file(const std::string& absolute, std::string content, unsigned mode = 0644);
    void put_directory(const std::string& absolute, unsigned mode = 0755);

    // Session operations: "" on success, else the error text as coreutils names it ("No such
    // file or directory", "Is a directory", "No space left on device", ...).
    std::string write(const std::string& absolute, std::string_view bytes, bool append);
    std::string make_directory(const std::string& absolute, bool parents);
    std::string remove(const std::string& absolute, bool recursive);
    std::string change_mode(const std::string& absolute, unsigned mode);

    // A file that came in whole (an upload): its content when the session's files have room
    // for it, else only its size. Fails as write() would on a directory or a missing parent.
    std::string put_upload(const std::string& absolute, std::string content, std::size_t size, unsigned mode);

    // The files the session wrote through redirections and still has, sorted.
    std::vector<std::string> written_files() const;

    // The names directly inside a directory, sorted.
    std::vector<std::string> list(const std::string& absolute) const;

private:
    std::size_t content_bytes() const;
    std::map<std::string, Node> nodes{{"/", Node{true, {}, 0755, 0}}};
};

std::string parent_of(const std::string& absolute);
std::string base_name(std::string_view path);

} // namespace vantrel::decoys::shell
