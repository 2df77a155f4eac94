#include "core/event_log.h"

#include "core/app_files.h"
#include "core/file_io.h"
#include "core/json_text.h"

#include <mutex>

namespace vantrel {
namespace {

std::mutex event_log_lock;

} // namespace

Result<std::filesystem::path> get_current_log_path(TimePoint now) {
    const auto dir = LOG_DIR();
    // A real directory of our own: never one reached through a link another account planted.
    if (const Status made = file_io::make_real_directory(dir, file_io::PUBLIC_DIR_MODE); !made) {
        return Result<std::filesystem::path>::failure(made.error);
    }
    return Result<std::filesystem::path>::success(dir / log_file_name(to_eastern(now)));
}

Result<std::filesystem::path> get_current_log_path() { return get_current_log_path(std::chrono::system_clock::now()); }

std::string event_line(const EventRecord& record) { return json_text(record); }

Status append_events(const std::vector<EventRecord>& records) { return append_events(records, system_clock()); }

Status append_events(const std::vector<EventRecord>& records, const Clock& clock) {
    // Build the text first so the lock covers only the file work.
    std::string text;
    for (const auto& r : records) {
        text += json_text(r);
        text += "\r\n";
    }
    std::lock_guard lock(event_log_lock);
    auto path = get_current_log_path(clock());
    if (!path) {
        return Status::failure(path.error);
    }
    // Never through a link planted in the log folder, and readable by all, writable by us
    // only, whatever the umask: a line another account could add would be acted on.
    return file_io::append_to_file(*path.value, text, file_io::PUBLIC_FILE_MODE);
}

} // namespace vantrel
