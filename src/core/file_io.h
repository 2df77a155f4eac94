#pragma once

#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Opening the program's own files when the application directory may be writable by
// another account while the program runs as root: a symbolic link planted in place of a
// log, settings, certificate or temporary file is never followed, and only regular files
// are read or written. One implementation file per OS (file_io_linux.cpp, file_io_win.cpp).
namespace vantrel::file_io {

// Permission bits of files and directories the program makes, whatever the umask.
inline constexpr unsigned PUBLIC_DIR_MODE = 0755;
inline constexpr unsigned PUBLIC_FILE_MODE = 0644;
inline constexpr unsigned OWNER_ONLY_MODE = 0600;

// Appends `bytes` to the regular file at `path` in one write, creating it with `create_mode`
// (exactly, whatever the umask) when absent. Fails on a symbolic link or anything that is
// not a regular file.
Status append_to_file(const std::filesystem::path& path, std::string_view bytes, unsigned create_mode);

// True when the regular file at `path` holds bytes and its last one is not a line feed: a
// crash or a full disk cut its last line short. Absent, empty, unreadable or linked files
// count as whole.
bool ends_mid_line(const std::filesystem::path& path);

// Writes a new file with exactly `mode`: whatever stood at `path` (a file or a link) is
// removed first and the file is made anew, so nothing planted there is written through.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// Replaces the bytes of the regular file at `path` in place, so it stays the same file (a
// lock another process holds on it still counts); made with exactly `create_mode` when
// absent. Fails on a symbolic link or anything that is not a regular file.
Status overwrite_file(const std::filesystem::path& path, std::string_view bytes, unsigned create_mode);

// The bytes of a regular file; nullopt for a link, a missing file or one that cannot be read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

// Which file a name stands for: device and inode on Linux, volume serial number and file
// index on Windows. A file renamed over another, or made anew under its name, has another.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};

// What one open of a regular file showed: its identity and size, its first bytes and the
// bytes from an offset, all of the same file (a rename over its name between the reads
// cannot mix two files).
struct FileSlice {
    FileIdentity identity;
    std::uint64_t size = 0;
    std::string head;  // up to `head_bytes` from the start
    std::string bytes; // up to `max_bytes` from `offset`
};

// Reads a slice of the regular file at `path`, never through a link; nullopt for a link, a
// missing file or anything that is not a regular file or cannot be read.
std::optional<FileSlice> read_file_slice(const std::filesystem::path& path, std::uint64_t offset, std::size_t max_bytes,
                                         std::size_t head_bytes);

// The identity of the file `path` names now (not through a link); nullopt when there is
// none or it cannot be read.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// A regular file held open for reading while others append to it, move it away or delete
// it: on Windows it is opened sharing read, write and delete, so holding it all day never
// stops an operator's move or the writer's next append (a new file under the same name).
// Never through a link; the handle stays out of child processes.
class FollowedFile {
public:
    FollowedFile() = default;
    ~FollowedFile();
    FollowedFile(const FollowedFile&) = delete;
    FollowedFile& operator=(const FollowedFile&) = delete;

    // Closes what was open, then opens `path`; false when it is not a regular file or
    // cannot be opened.
    bool open(const std::filesystem::path& path);
    void close();
    bool is_open() const;
    // Up to `size` bytes from where the last read stopped: 0 at the end for now (a later
    // read sees what was appended since), -1 when the file cannot be read.
    long long read(char* into, std::size_t size);
    // The identity of the open file; nullopt when none is open.
    std::optional<FileIdentity> identity() const;
    // True when the open file has been deleted: no name leads to it any more (Windows: it
    // waits to be deleted until its last handle closes, and its name stays taken till then).
    bool removed() const;

private:
    std::intptr_t handle = -1;
};

// Makes the directory (and its parents) when missing, a new one with exactly `mode`; fails
// when `path` is a symbolic link or not a directory.
Status make_real_directory(const std::filesystem::path& path, unsigned mode);

// True when `path` is a symbolic link (then it is not the program's own file or directory).
bool is_symlink(const std::filesystem::path& path);

// When the directory at `path` (not a link) can be entered, read or written by others,
// takes those rights away and gives true; false when nothing was changed.
bool withdraw_other_access(const std::filesystem::path& path);

// When the regular file at `path` can be read or written by group or others, sets it to
// owner-only and gives true. Not on a link; false when nothing was changed.
bool tighten_to_owner_only(const std::filesystem::path& path);

} // namespace vantrel::file_io
