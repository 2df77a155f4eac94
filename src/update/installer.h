#pragma once

#include "core/result.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>
#include <cstdint>

namespace vantrel::update {

// The two operations that put files into place. The installation goes through them
// so tests can act out a file that is in use (on Windows the running executable may
// be renamed but neither written nor deleted).
struct FileOps {
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    std::function<std::error_code(const std::filesystem::path& file)> remove;
    // Bytes free for the application directory (the disk's report); empty: ask the disk.
    std::function<std::uintmax_t(const std::filesystem::path& dir)> available_space;
};
FileOps default_file_ops();

// A release never unpacks to more than this, nor to more than the disk has free.
inline constexpr std::uintmax_t MAX_UNPACKED_BYTES = std::uintmax_t{4} << 30;

// True for an entry path (its cleaned components) that names this machine's own state: the
// settings, the dashboard's and the TLS decoys' keys and certificates, version.lock, the
// block list, the SSH host keys, cursor files, the log folder and the updater's scratch, as
// machine_files.txt lists them. Compared without regard to case.
bool is_machine_specific(const std::vector<std::string>& parts);

// The names and patterns of machine_files.txt (the same list scripts/make-release reads),
// comments and blank lines left out, in file order.
const std::vector<std::string>& machine_file_patterns();

// Kept inside the application directory; archive entries may not use these names.
inline constexpr const char* STAGING_DIR_NAME = ".update-staging";
inline constexpr const char* LEFTOVERS_FILE_NAME = ".update-leftovers";

// Installs a release archive (already checked against its hash) over `app_dir`, with
// "version.lock" set to `hash`. Every entry is first extracted into a staging directory
// inside `app_dir`, in central-directory order, with its path made safe and its CRC-32
// checked; only then are the files moved into place, each existing target renamed aside
// to "<name>.old" first. A failure at any point puts back what was moved, so `app_dir`
// is left as it was. Set-aside files that cannot be deleted (in use) are listed for
// cleanup_old_files.
Status install_archive(std::string_view archive, const std::filesystem::path& app_dir, const std::string& hash,
                       const FileOps& ops = default_file_ops());

// Run at start: deletes the files an earlier installation set aside and could not
// delete then, and a staging directory left by an interrupted one.
void cleanup_old_files();
void cleanup_old_files(const std::filesystem::path& app_dir);

} // namespace vantrel::update
