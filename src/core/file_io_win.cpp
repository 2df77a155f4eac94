/*
 * Windows side of the same interface. The day's log paths (append_to_file, read_file_slice,
 * identity_of and FollowedFile) open with CreateFileW sharing read, write and delete and with
 * FILE_FLAG_OPEN_REPARSE_POINT, so a link is opened as itself and then refused by its attributes.
 * write_new_file, overwrite_file and read_regular_file use streams after a symlink_status check on
 * the name. The modes given to append_to_file and make_real_directory have no effect, and the two
 * permission-tightening calls change nothing. FollowedFile keeps its HANDLE cast to an integer in
 * handle, -1 when closed.
 */
#include "core/file_io.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

// Windows: the application directory lives under Program Files, writable by administrators
// only, and creating symbolic links needs a privilege of its own; the standard library's
// streams serve, with the same checks on what the path names. The daily log is the
// exception: it is written and followed through handles that share delete, so an operator
// can move it away or delete it while the program runs.
namespace vantrel::file_io {
namespace fs = std::filesystem;

namespace {

// Streams do not always set errno, so callers clear it before the stream operation and a fixed
// message is used when it stays 0.
std::string errno_text(const char* fallback) {
    const int e = errno;
    return e != 0 ? std::string(std::strerror(e)) : std::string(fallback);
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Read right after the failing call, before another API call replaces the last error.
std::string last_error_text() {
    const DWORD e = GetLastError();
    return std::system_category().message(static_cast<int>(e));
}

// Closes at scope end; INVALID_HANDLE_VALUE means none, so a failed CreateFileW result can be
// wrapped directly.
struct Handle {
    HANDLE h;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
};

// Each ReadFile gets its own OVERLAPPED naming the absolute offset in 32-bit halves: 0x100000010
// gives Offset 0x10 and OffsetHigh 1. Requests are capped at 1 GiB to fit a DWORD; end of file, as
// ERROR_HANDLE_EOF or 0 bytes, stops with fewer bytes.
bool read_at(HANDLE h, std::uint64_t offset, std::size_t length, std::string& out) {
    out.resize(length);
    std::size_t got = 0;
    while (got < length) {
        OVERLAPPED at{};
        const std::uint64_t where = offset + got;
        at.Offset = static_cast<DWORD>(where & 0xffffffffu);
        at.OffsetHigh = static_cast<DWORD>(where >> 32);
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(length - got, 1u << 30));
        if (!ReadFile(h, out.data() + got, want, &n, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF)
                break;
            return false;
        }
        if (n == 0)
            break;
        got += n;
    }
    out.resize(got);
    return true;
}

// The 64-bit index is joined from its high and low halves; the volume serial number fills volume.
FileIdentity identity_from(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

} // namespace

Status append_to_file(const fs::path& path, std::string_view bytes, unsigned) {
    // Shared for read, write and delete: the operator may move or delete the day's log while
    // the program runs, and the next append then makes a new file under the name.
    const HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, SHARE_ALL, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // OPEN_ALWAYS makes the file when absent; FILE_APPEND_DATA alone makes every write land at the
    // end.
    if (h == INVALID_HANDLE_VALUE)
        return Status::failure(last_error_text());
    Handle file{h};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info))
        return Status::failure(last_error_text());
    // A link or junction opened as itself shows the reparse attribute here and is refused instead
    // of written through.
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return Status::failure("not a regular file");
    // WriteFile may take fewer bytes than asked; chunks of at most 1 GiB keep the count within a
    // DWORD.
    while (!bytes.empty()) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!WriteFile(h, bytes.data(), want, &n, nullptr))
            return Status::failure(last_error_text());
        bytes.remove_prefix(n);
    }
    return Status::success();
}

bool ends_mid_line(const fs::path& path) {
    // Two opens: the first asks no bytes and gives only the size, the second reads the last byte,
    // at offset 4 for a 5-byte file.
    const auto slice = read_file_slice(path, 0, 0, 0);
    if (!slice || slice->size == 0)
        return false;
    const auto last = read_file_slice(path, slice->size - 1, 1, 0);
    return last && last->bytes.size() == 1 && last->bytes[0] != '\n';
}

Status write_new_file(const fs::path& path, std::string_view bytes, unsigned mode) {
    std::error_code ec;
    // Whatever stood at the name, file or link, is removed first; a failure to remove is not
    // reported here.
    fs::remove(path, ec);
    errno = 0;
    {
        // An empty file is made and closed first so its permissions are set before any byte is
        // written; it is then reopened and filled.
        std::ofstream create(path, std::ios::binary | std::ios::trunc);
        if (!create)
            return Status::failure(errno_text("cannot create the file"));
    }
    fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace, ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // close() sets failbit when flushing fails, so this covers the write and the close; the
    // partial file is then removed.
    if (!out) {
        fs::remove(path, ec);
        return Status::failure(errno_text("cannot write the file"));
    }
    return Status::success();
}

Status overwrite_file(const fs::path& path, std::string_view bytes, unsigned create_mode) {
    std::error_code ec;
    // symlink_status does not follow a link, so a link counts as existing but not regular and is
    // refused.
    const auto st = fs::symlink_status(path, ec);
    if (fs::exists(st) && !fs::is_regular_file(st))
        return Status::failure("not a regular file");
    // Only a file this call makes gets create_mode; an existing one keeps its permissions and is
    // emptied by trunc.
    const bool made = !fs::exists(st);
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return Status::failure(errno_text("cannot open the file"));
    if (made)
        fs::permissions(path, static_cast<fs::perms>(create_mode), fs::perm_options::replace, ec);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        return Status::failure(errno_text("cannot write the file"));
    return Status::success();
}

std::optional<std::string> read_regular_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec)))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // Reads to the end of the file; bad() marks a read error, while reaching the end is expected.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return bytes;
}

std::optional<FileSlice> read_file_slice(const fs::path& path, std::uint64_t offset, std::size_t max_bytes,
                                         std::size_t head_bytes) {
    // The writer appends while we read, and a file may be renamed over this one: share all.
    Handle file{CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr)};
    // Identity and size come from this one handle and both reads go through it by position, so
    // every part describes one file; an offset at or past the size leaves bytes empty.
    if (file.h == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.h, &info))
        return std::nullopt;
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return std::nullopt;
    FileSlice slice;
    slice.identity = identity_from(info);
    slice.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (!read_at(file.h, 0, static_cast<std::size_t>(std::min<std::uint64_t>(head_bytes, slice.size)), slice.head))
        return std::nullopt;
    if (offset < slice.size &&
        !read_at(file.h, offset, static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, slice.size - offset)),
                 slice.bytes))
        return std::nullopt;
    return slice;
}

Status make_real_directory(const fs::path& path, unsigned) {
    std::error_code ec;
    // create_directories makes any missing levels; symlink_status then makes a link at the path
    // fail as not a directory.
    fs::create_directories(path, ec);
    if (ec)
        return Status::failure(ec.message());
    const auto st = fs::symlink_status(path, ec);
    if (!fs::is_directory(st))
        return Status::failure(std::make_error_code(std::errc::not_a_directory).message());
    return Status::success();
}

bool is_symlink(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

bool withdraw_other_access(const fs::path&) {
    // Nothing is changed on this platform, so the answer is always false.
    return false;
}

bool tighten_to_owner_only(const fs::path&) {
    // Likewise always false: no permission is changed here.
    return false;
}

std::optional<FileIdentity> identity_of(const fs::path& path) {
    // No access asked for: only the file's attributes are read, whatever share mode others hold.
    Handle file{CreateFileW(path.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    if (file.h == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    // Directories and reparse points give nullopt, so only a regular file has an identity, as on
    // Linux.
    if (!GetFileInformationByHandle(file.h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return std::nullopt;
    return identity_from(info);
}

FollowedFile::~FollowedFile() {
    close();
}

bool FollowedFile::open(const fs::path& path) {
    close();
    // Not inheritable (no security attributes): the handle never reaches a child process.
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        CloseHandle(h);
        return false;
    }
    // INVALID_HANDLE_VALUE has the bits of -1, the value that marks no open file, and it never
    // gets here.
    handle = reinterpret_cast<std::intptr_t>(h);
    return true;
}

void FollowedFile::close() {
    if (handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(handle));
    handle = -1;
}

bool FollowedFile::is_open() const {
    return handle != -1;
}

long long FollowedFile::read(char* into, std::size_t size) {
    if (handle == -1)
        return -1;
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    // Without OVERLAPPED each read advances the handle's own position, so calls continue where the
    // last stopped; end of file reported as an error maps to 0.
    if (!ReadFile(reinterpret_cast<HANDLE>(handle), into, want, &n, nullptr))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return n;
}

std::optional<FileIdentity> FollowedFile::identity() const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle == -1 || !GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle), &info))
        return std::nullopt;
    return identity_from(info);
}

bool FollowedFile::removed() const {
    FILE_STANDARD_INFO info{};
    // DeletePending is set once the file is marked for deletion; it stays readable through this
    // handle until the last handle closes.
    return handle != -1 &&
           GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(handle), FileStandardInfo, &info, sizeof info) &&
           info.DeletePending;
}

} // namespace vantrel::file_io
