/*
 * Resolves a recording name taken from an event to a file in the sessions folder, and deletes old
 * recordings and quarantined files. read_recording joins onto the folder path only a name that
 * recording_file_name approved, and the sweep skips links and anything that is not a regular file.
 */
#include "core/session_files.h"

#include "core/app_files.h"
#include "core/file_io.h"

#include <algorithm>
#include <filesystem>

namespace vantrel {

std::optional<std::string> recording_file_name(std::string_view log) {
    const std::string folder = std::string(SESSIONS_FOLDER) + "/";
    if (log.starts_with(folder))
        log.remove_prefix(folder.size());
    constexpr std::string_view SUFFIX = ".cast";
    // Rejects ".cast" alone, names over 200 bytes, and any name starting with '.'.
    if (log.size() <= SUFFIX.size() || log.size() > 200 || !log.ends_with(SUFFIX) || log[0] == '.')
        return std::nullopt;
    // Only ASCII letters, digits, '.', '_' and '-' pass, so no separator or drive colon reaches
    // the path join.
    for (const char c : log) {
        const bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        if (!fine)
            return std::nullopt;
    }
    return std::string(log);
}

std::optional<std::string> read_recording(std::string_view log) {
    const auto name = recording_file_name(log);
    if (!name)
        return std::nullopt;
    return file_io::read_regular_file(APP_DIR() / SESSIONS_FOLDER / *name);
}

std::size_t remove_expired_session_files(TimePoint now, std::uint64_t keep_days) {
    if (keep_days == 0)
        return 0;
    // As the daily logs: the days kept, and the day before today's that may still be written.
    // Times are compared on the file system's own clock, `now` carried over to it.
    using FileClock = std::filesystem::file_time_type::clock;
    // Keeps keep_days + 1 days, capped at 100,000 days so the multiplication cannot overflow:
    // keep_days 7 removes files written more than 8 days before `now`.
    const auto kept = std::chrono::hours(24) * static_cast<long long>(std::min<std::uint64_t>(keep_days + 1, 100'000));
    // Moves the file clock's present by the gap between `now` and the system clock.
    const auto file_now =
        FileClock::now() + std::chrono::duration_cast<FileClock::duration>(now - std::chrono::system_clock::now());
    const auto oldest = file_now - std::chrono::duration_cast<FileClock::duration>(kept);
    std::size_t removed = 0;
    for (const char* folder : {SESSIONS_FOLDER, QUARANTINE_FOLDER}) {
        const std::filesystem::path dir = APP_DIR() / folder;
        if (file_io::is_symlink(dir))
            continue; // not the program's own folder
        std::error_code ec;
        // An error opening or advancing the directory ends that folder's walk, and the other
        // folder is still swept.
        for (std::filesystem::directory_iterator it(dir, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec)) {
            std::error_code entry;
            if (it->is_symlink(entry) || !it->is_regular_file(entry))
                continue;
            const auto written = it->last_write_time(entry);
            if (entry)
                continue;
            if (written < oldest && std::filesystem::remove(it->path(), entry))
                ++removed;
        }
    }
    return removed;
}

} // namespace vantrel
