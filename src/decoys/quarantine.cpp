/*
 * Stores captured files under their hex SHA-256 name in the quarantine folder. It refuses bad
 * names, files over the per-file bound, and additions that would take the folder past its total
 * bound. keep holds the mutex from the directory setup through the rename, so the existence check,
 * the size sum and the write form one step for the threads sharing a Quarantine. The counter used
 * for partial names is shared by every instance.
 */
#include "decoys/quarantine.h"

#include "core/app_files.h"
#include "core/file_io.h"

#include <atomic>
#include <iostream>

namespace vantrel::decoys {

namespace {

std::atomic<unsigned> partials{0};

// Sums the regular, non-link files directly in dir, leftover .part files included. A folder that
// cannot be read stops the walk, and the sum keeps only what was counted before it.
std::uint64_t folder_bytes(const std::filesystem::path& dir) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        std::error_code entry;
        if (it->is_regular_file(entry) && !it->is_symlink(entry))
            total += it->file_size(entry);
    }
    return total;
}

} // namespace

bool quarantine_name(std::string_view name) {
    if (name.size() != 64)
        return false;
    for (const char c : name) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

Quarantine::Quarantine(std::filesystem::path app_dir, QuarantineLimits limits)
    : app_dir(std::move(app_dir)), bounds(limits) {}

bool Quarantine::keep(const std::string& sha256, std::string_view bytes, std::uint64_t size) {
    // bytes must be the whole file, so a size above bytes.size() (only the hash came through) is
    // refused here.
    if (!quarantine_name(sha256) || bytes.size() != size || size > bounds.file_bytes)
        return false;
    const std::filesystem::path dir = folder();
    const std::filesystem::path path = dir / sha256;
    std::lock_guard guard(lock);
    if (Status made = file_io::make_real_directory(dir, 0700); !made) {
        std::cerr << path_utf8(dir) << ": " << made.error << "; the file " << sha256 << " is not kept\n";
        return false;
    }
    (void)file_io::withdraw_other_access(dir);
    std::error_code ec;
    // Because the name is the hash, a regular file with that name and size is taken as the same
    // content.
    if (!file_io::is_symlink(path) && std::filesystem::is_regular_file(path, ec) &&
        std::filesystem::file_size(path, ec) == size)
        return true; // the same content came before
    if (folder_bytes(dir) + size > bounds.total_bytes) {
        std::cerr << path_utf8(dir) << ": full (" << bounds.total_bytes << " bytes); the file " << sha256
                  << " is not kept\n";
        return false;
    }
    // Written under a name of its own and renamed into place: a reader sees it whole or not at all.
    const std::filesystem::path partial = dir / (sha256 + ".part" + std::to_string(partials.fetch_add(1)));
    if (Status written = file_io::write_new_file(partial, bytes, file_io::OWNER_ONLY_MODE); !written) {
        std::cerr << path_utf8(partial) << ": " << written.error << "; the file " << sha256 << " is not kept\n";
        std::filesystem::remove(partial, ec);
        return false;
    }
    std::filesystem::rename(partial, path, ec);
    if (ec) {
        std::cerr << path_utf8(path) << ": " << ec.message() << "; the file " << sha256 << " is not kept\n";
        std::filesystem::remove(partial, ec);
        return false;
    }
    return true;
}

} // namespace vantrel::decoys
