/*
 * Linux side of the file layer: every ::open here passes O_NOFOLLOW, and existing entries are
 * otherwise examined with lstat, so a planted symbolic link makes the call fail instead of being
 * followed. An existing file is then checked through fstat on the open descriptor to be regular (a
 * directory through O_DIRECTORY), so a name swapped after the open cannot change what was checked.
 * Descriptors are owned by the local Fd wrapper, which closes them on every early return, and
 * write_all and read_at retry on EINTR and on short transfers. Files made here get their mode
 * again with fchmod, so the umask never changes it. FollowedFile keeps one raw descriptor in its
 * handle field, -1 when closed, between calls.
 */
#include "core/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel::file_io {
namespace {

// The caller passes errno captured at the failure, before a later call such as close or unlink can
// overwrite it.
std::string error_text(int e) {
    return std::strerror(e);
}

// Closes the descriptor when the scope ends, so every early return below releases it; -1 means
// nothing is held.
class Fd {
public:
    explicit Fd(int fd) : fd(fd) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd; }
    // close() reports a failed write-back on some file systems.
    int release_and_close() {
        // Setting fd to -1 stops the destructor from closing it a second time; the result is 0, or
        // -1 with errno set.
        const int r = ::close(fd);
        fd = -1;
        return r;
    }

private:
    int fd;
};

// write may take fewer bytes than asked, so the loop goes on until all are written: 10 bytes with
// a first write of 6 leave 4 for the next. EINTR is retried; any other failure returns false with
// errno left for the caller.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// fstat on the descriptor, not on the path, so the answer is about the very file that was opened
// even if the name is replaced afterwards.
bool is_regular(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

Status append_to_file(const std::filesystem::path& path, std::string_view bytes, unsigned create_mode) {
    // O_APPEND puts each write at the end of the file; O_NONBLOCK keeps a FIFO planted under the
    // name from blocking the open.
    constexpr int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    // A file made here gets exactly its mode; one that exists keeps the mode it has.
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, create_mode);
    // O_CREAT with O_EXCL fails with EEXIST rather than follow a link at the name; only then is
    // the existing entry opened, where O_NOFOLLOW makes a link fail.
    if (fd >= 0) {
        ::fchmod(fd, create_mode);
    } else if (errno == EEXIST) {
        fd = ::open(path.c_str(), flags);
    }
    if (fd < 0)
        return Status::failure(error_text(errno));
    Fd file(fd);
    // A device or FIFO that opened without error is still refused, reported as EINVAL.
    if (!is_regular(fd))
        return Status::failure(error_text(EINVAL));
    if (!write_all(fd, bytes))
        return Status::failure(error_text(errno));
    if (file.release_and_close() != 0)
        return Status::failure(error_text(errno));
    return Status::success();
}

bool ends_mid_line(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    Fd file(fd);
    struct stat st {};
    // Only the last byte is read, with pread at st_size - 1: for a 5-byte file holding "ab\ncd"
    // that is 'd' at offset 4, so the result is true. An empty or non-regular file gives false.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return false;
    char last = '\n';
    ssize_t n;
    do {
        n = ::pread(fd, &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    // A failed read leaves n below 1, so it counts as a whole line.
    return n == 1 && last != '\n';
}

Status write_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    // unlink removes whatever entry sits at the name, a link included, without touching the link's
    // target; a name that is already missing (ENOENT) is fine.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return Status::failure(error_text(errno));
    // O_EXCL makes the open fail if something reappeared at the name after the unlink, so the file
    // written is always one this call made.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return Status::failure(error_text(errno));
    Fd file(fd);
    // The mode is set before any byte is written, so a secret never sits in a file others
    // can read.
    if (::fchmod(fd, mode) != 0 || !write_all(fd, bytes) || file.release_and_close() != 0) {
        // errno is saved before the cleanup unlink can overwrite it; the partly written file is
        // removed so no fragment stays behind.
        const int e = errno;
        ::unlink(path.c_str());
        return Status::failure(error_text(e));
    }
    return Status::success();
}

Status overwrite_file(const std::filesystem::path& path, std::string_view bytes, unsigned create_mode) {
    constexpr int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, create_mode);
    if (fd >= 0) {
        ::fchmod(fd, create_mode);
    } else if (errno == EEXIST) {
        fd = ::open(path.c_str(), flags);
    }
    if (fd < 0)
        return Status::failure(error_text(errno));
    Fd file(fd);
    if (!is_regular(fd))
        return Status::failure(error_text(EINVAL));
    // Truncating to zero and writing from the start rewrites the same inode, which keeps another
    // process's lock on it; a new file under the name would not.
    if (::ftruncate(fd, 0) != 0 || !write_all(fd, bytes) || file.release_and_close() != 0)
        return Status::failure(error_text(errno));
    return Status::success();
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    Fd file(fd);
    if (!is_regular(fd))
        return std::nullopt;
    std::string bytes;
    // A 64 KiB buffer is appended chunk by chunk until read returns 0; a read error other than
    // EINTR drops the whole result.
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
}

namespace {

// Up to `length` bytes at `offset` (fewer at the end of the file); false on a read error.
bool read_at(int fd, std::uint64_t offset, std::size_t length, std::string& out) {
    // out is sized for the full length first and shrunk to what arrived: near the end of the file
    // pread returns 0 and fewer bytes remain. pread leaves the descriptor's offset unchanged.
    out.resize(length);
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return true;
}

} // namespace

std::optional<FileSlice> read_file_slice(const std::filesystem::path& path, std::uint64_t offset, std::size_t max_bytes,
                                         std::size_t head_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    Fd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    FileSlice slice;
    slice.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    slice.size = static_cast<std::uint64_t>(st.st_size);
    // Both reads use one descriptor. Example: size 100, head_bytes 16, offset 90, max_bytes 64
    // gives a 16-byte head and min(64, 100 - 90) = 10 bytes; an offset at or past the size leaves
    // bytes empty.
    if (!read_at(fd, 0, static_cast<std::size_t>(std::min<std::uint64_t>(head_bytes, slice.size)), slice.head))
        return std::nullopt;
    if (offset < slice.size &&
        !read_at(fd, offset, static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, slice.size - offset)),
                 slice.bytes))
        return std::nullopt;
    return slice;
}

Status make_real_directory(const std::filesystem::path& path, unsigned mode) {
    std::error_code ec;
    const auto parent = path.parent_path();
    // Missing parents come from create_directories with the usual umask-dependent mode; only the
    // last directory gets exactly `mode`.
    if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
        std::filesystem::create_directories(parent, ec);
        if (ec)
            return Status::failure(ec.message());
    }
    if (::mkdir(path.c_str(), mode) == 0) {
        // mkdir's mode passes through the umask; the folder gets exactly `mode`.
        ::chmod(path.c_str(), mode);
    } else if (errno != EEXIST) {
        return Status::failure(error_text(errno));
    }
    struct stat st {};
    // lstat, not stat: a link or an existing non-directory at the path fails as ENOTDIR even after
    // mkdir reported EEXIST.
    if (::lstat(path.c_str(), &st) != 0)
        return Status::failure(error_text(errno));
    if (!S_ISDIR(st.st_mode))
        return Status::failure(error_text(ENOTDIR));
    return Status::success();
}

bool is_symlink(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool withdraw_other_access(const std::filesystem::path& path) {
    // O_DIRECTORY with O_NOFOLLOW makes a link or a non-directory fail here.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    Fd dir(fd);
    struct stat st {};
    // The low three bits are the others' rights; when they are already clear nothing changes and
    // the result is false. 07770 keeps owner, group and special bits: 0755 becomes 0750.
    if (::fstat(fd, &st) != 0 || (st.st_mode & 07) == 0)
        return false;
    return ::fchmod(fd, st.st_mode & 07770) == 0;
}

bool tighten_to_owner_only(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    Fd file(fd);
    struct stat st {};
    // 077 covers group and others; masking with 0700 keeps only the owner's bits (the special bits
    // go too): 0644 becomes 0600.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0)
        return false;
    return ::fchmod(fd, st.st_mode & 0700) == 0;
}

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
    struct stat st {};
    // lstat, so a link yields nullopt instead of its target's identity.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

FollowedFile::~FollowedFile() {
    close();
}

bool FollowedFile::open(const std::filesystem::path& path) {
    close();
    // Non-blocking only for the open itself: a FIFO planted under the name must not hang it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    if (!is_regular(fd)) {
        ::close(fd);
        return false;
    }
    // Kept until close() or the next open().
    handle = fd;
    return true;
}

void FollowedFile::close() {
    if (handle >= 0)
        ::close(static_cast<int>(handle));
    handle = -1;
}

bool FollowedFile::is_open() const {
    return handle >= 0;
}

long long FollowedFile::read(char* into, std::size_t size) {
    if (handle < 0)
        return -1;
    for (;;) {
        // Each read continues from the descriptor's own offset; 0 at the end, and data appended
        // later is returned by later calls.
        const ssize_t n = ::read(static_cast<int>(handle), into, size);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

std::optional<FileIdentity> FollowedFile::identity() const {
    struct stat st {};
    if (handle < 0 || ::fstat(static_cast<int>(handle), &st) != 0)
        return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool FollowedFile::removed() const {
    struct stat st {};
    // st_nlink counts the names of the file; 0 means all were removed while this descriptor keeps
    // the file alive.
    return handle >= 0 && ::fstat(static_cast<int>(handle), &st) == 0 && st.st_nlink == 0;
}

} // namespace vantrel::file_io
