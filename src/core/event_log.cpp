#include "core/event_log.h"

#include "core/app_files.h"
#include "core/json_text.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

namespace vantrel {
namespace {

std::mutex event_log_lock;

std::string errno_text(const char* fallback) {
    int e = errno;
    return e != 0 ? std::string(std::strerror(e)) : std::string(fallback);
}

} // namespace

Result<std::filesystem::path> get_current_log_path(TimePoint now) {
    const auto dir = LOG_DIR();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        return Result<std::filesystem::path>::failure(ec.message());
    }
    if (!std::filesystem::is_directory(dir, ec)) {
        return Result<std::filesystem::path>::failure(
            std::make_error_code(std::errc::not_a_directory).message());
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
    errno = 0;
    // The standard library opens files with read/write sharing on Windows, so the
    // watcher's open reading handle never makes this append fail.
    std::ofstream out(*path.value, std::ios::binary | std::ios::app);
    if (!out) {
        return Status::failure(errno_text("cannot open the event log"));
    }
    errno = 0;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
        std::string err = errno_text("cannot write the event log");
        out.close();
        return Status::failure(err);
    }
    out.close();
    if (out.fail()) {
        return Status::failure(errno_text("cannot close the event log"));
    }
    return Status::success();
}

} // namespace vantrel
