/*
 * Keeps the whole tree as one sorted map from absolute path to node; a directory is just an entry,
 * and because keys sort, every path under "dir/" sits in one contiguous run, which list and remove
 * reach with lower_bound. Callers normalize paths with resolve and pass absolute ones. write
 * serves shell redirections within CONTENT_LIMIT and NODE_LIMIT; put_upload stores files the peer
 * sent and keeps their size even when their bytes cannot be held.
 */
#include "decoys/shell/vfs.h"

namespace vantrel::decoys::shell {

// "/etc/passwd" gives "/etc", "/etc" gives "/", and a text without a slash also gives "/".
std::string parent_of(const std::string& absolute) {
    const std::size_t slash = absolute.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return absolute.substr(0, slash);
}

// Trailing slashes are ignored: "/usr/bin/" gives "bin", while "/" stays "/".
std::string base_name(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos || path == "/" ? path : path.substr(slash + 1));
}

std::string VirtualFs::resolve(std::string_view cwd, std::string_view path) {
    std::vector<std::string_view> parts;
    auto take = [&](std::string_view text) {
        std::size_t i = 0;
        // Using <= lets the text after the last slash be taken too; ".." at the root stays at the
        // root.
        while (i <= text.size()) {
            const std::size_t slash = std::min(text.find('/', i), text.size());
            const std::string_view part = text.substr(i, slash - i);
            if (part == "..") {
                if (!parts.empty())
                    parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            i = slash + 1;
        }
    };
    // A relative path starts from cwd: cwd "/home/bob" with "../x/./y" gives "/home/x/y".
    if (path.empty() || path[0] != '/')
        take(cwd);
    take(path);
    std::string out;
    for (const auto part : parts)
        out.append("/").append(part);
    return out.empty() ? "/" : out;
}

const VirtualFs::Node* VirtualFs::find(const std::string& absolute) const {
    const auto it = nodes.find(absolute);
    return it == nodes.end() ? nullptr : &it->second;
}

bool VirtualFs::is_directory(const std::string& absolute) const {
    const Node* node = find(absolute);
    return node != nullptr && node->directory;
}

// Ancestors are created first by recursion; an existing directory keeps its mode, and any other
// node at that path is replaced by a directory.
void VirtualFs::put_directory(const std::string& absolute, unsigned mode) {
    if (absolute != "/")
        put_directory(parent_of(absolute));
    auto& node = nodes[absolute];
    if (!node.directory) {
        node = Node{true, {}, mode, 0};
    }
}

// Replaces whatever node was at the path, with the shown size equal to the content's.
void VirtualFs::put_file(const std::string& absolute, std::string content, unsigned mode) {
    put_directory(parent_of(absolute));
    const std::size_t size = content.size();
    nodes[absolute] = Node{false, std::move(content), mode, size};
}

// Scans every node on each call, so write's space check takes time in proportion to the tree.
std::size_t VirtualFs::content_bytes() const {
    std::size_t total = 0;
    for (const auto& [path, node] : nodes)
        total += node.content.size();
    return total;
}

// Checks run in this order: /dev/null swallows the bytes, then directory target, missing parent,
// /proc and /sys, total space, node count.
std::string VirtualFs::write(const std::string& absolute, std::string_view bytes, bool append) {
    if (absolute == "/dev/null")
        return {};
    auto it = nodes.find(absolute);
    if (it != nodes.end() && it->second.directory)
        return "Is a directory";
    if (!is_directory(parent_of(absolute)))
        return "No such file or directory";
    if (absolute.starts_with("/proc/") || absolute.starts_with("/sys/"))
        return "Permission denied";
    // For a file of 100 bytes in a total of 1000, appending 50 checks 1000 - 100 + 100 + 50 =
    // 1050; overwriting checks 1000 - 100 + 0 + 50 = 950.
    const std::size_t kept = it == nodes.end() || !append ? 0 : it->second.content.size();
    const std::size_t replaced = it == nodes.end() ? 0 : it->second.content.size();
    if (content_bytes() - replaced + kept + bytes.size() > CONTENT_LIMIT)
        return "No space left on device";
    if (it == nodes.end()) {
        if (nodes.size() >= NODE_LIMIT)
            return "No space left on device";
        it = nodes.emplace(absolute, Node{false, {}, 0644, 0}).first;
    }
    if (!append)
        it->second.content.clear();
    it->second.content.append(bytes);
    // written marks the file for written_files, which lists what the shell produced.
    it->second.size_shown = it->second.content.size();
    it->second.written = true;
    return {};
}

// size is taken apart from content so an upload over the keep limit still shows its true size with
// no bytes.
std::string VirtualFs::put_upload(const std::string& absolute, std::string content, std::size_t size, unsigned mode) {
    auto it = nodes.find(absolute);
    if (it != nodes.end() && it->second.directory)
        return "Is a directory";
    if (!is_directory(parent_of(absolute)))
        return "No such file or directory";
    if (absolute.starts_with("/proc/") || absolute.starts_with("/sys/") || absolute == "/dev/null")
        return "Permission denied";
    if (it == nodes.end() && nodes.size() >= NODE_LIMIT)
        return "No space left on device";
    const std::size_t replaced = it == nodes.end() ? 0 : it->second.content.size();
    // An upload that does not fit is still recorded, only without its bytes, rather than refused.
    if (content_bytes() - replaced + content.size() > CONTENT_LIMIT)
        content.clear(); // too big to hold: ls still shows its size
    nodes[absolute] = Node{false, std::move(content), mode & 07777, size};
    return {};
}

std::vector<std::string> VirtualFs::written_files() const {
    std::vector<std::string> out;
    for (const auto& [path, node] : nodes) {
        if (!node.directory && node.written)
            out.push_back(path);
    }
    return out;
}

// An existing directory is fine only with parents, like `mkdir -p`; anything else existing gives
// "File exists".
std::string VirtualFs::make_directory(const std::string& absolute, bool parents) {
    if (const Node* node = find(absolute))
        return parents && node->directory ? std::string() : std::string("File exists");
    if (!is_directory(parent_of(absolute))) {
        // Without parents, or when the parent exists as a file, the directory cannot be made;
        // otherwise the missing ancestors are made by recursion.
        if (!parents || find(parent_of(absolute)) != nullptr)
            return "No such file or directory";
        if (std::string error = make_directory(parent_of(absolute), true); !error.empty())
            return error;
    }
    if (nodes.size() >= NODE_LIMIT)
        return "No space left on device";
    nodes.emplace(absolute, Node{true, {}, 0755, 4096});
    return {};
}

// A directory's descendants are erased through their contiguous prefix range before the directory
// itself; the root is refused.
std::string VirtualFs::remove(const std::string& absolute, bool recursive) {
    const auto it = nodes.find(absolute);
    if (it == nodes.end())
        return "No such file or directory";
    if (it->second.directory) {
        if (!recursive)
            return "Is a directory";
        if (absolute == "/")
            return "Permission denied"; // --preserve-root in spirit
        const std::string prefix = absolute + "/";
        for (auto child = nodes.lower_bound(prefix); child != nodes.end() && child->first.starts_with(prefix);)
            child = nodes.erase(child);
    }
    nodes.erase(absolute);
    return {};
}

// Only the permission and special bits are kept.
std::string VirtualFs::change_mode(const std::string& absolute, unsigned mode) {
    const auto it = nodes.find(absolute);
    if (it == nodes.end())
        return "No such file or directory";
    it->second.mode = mode & 07777;
    return {};
}

// Returns only immediate children, in sorted order: listing "/usr" gives "bin" but not "bin/x",
// whose rest holds a slash.
std::vector<std::string> VirtualFs::list(const std::string& absolute) const {
    std::vector<std::string> names;
    const std::string prefix = absolute == "/" ? "/" : absolute + "/";
    for (auto it = nodes.lower_bound(prefix); it != nodes.end() && it->first.starts_with(prefix); ++it) {
        const std::string_view rest = std::string_view(it->first).substr(prefix.size());
        if (!rest.empty() && rest.find('/') == std::string_view::npos)
            names.emplace_back(rest);
    }
    return names;
}

} // namespace vantrel::decoys::shell
