#include "core/event_log.h"

#include "core/app_files.h"
#include "core/file_io.h"
#include "core/json_text.h"
#include "core/settings.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>

namespace vantrel {
namespace {

constexpr unsigned PRIVATE_LOG_DIR_MODE = 0750;
constexpr unsigned PRIVATE_LOG_FILE_MODE = 0640;

std::atomic<bool> credentials_in_logs{false};

std::mutex event_log_lock;

// The date in a daily file's name, or nullopt for any other name.
std::optional<std::chrono::sys_days> log_file_date(const std::string& name) {
    // honeypot_events_YYYY-MM-DD.log
    static constexpr std::string_view prefix = "honeypot_events_";
    static constexpr std::string_view suffix = ".log";
    if (name.size() != prefix.size() + 10 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return std::nullopt;
    const std::string_view date = std::string_view(name).substr(prefix.size(), 10);
    int parts[3] = {};
    const std::size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
    for (int i = 0; i < 3; ++i) {
        for (std::size_t k = 0; k < lengths[i]; ++k) {
            const char c = date[starts[i] + k];
            if (c < '0' || c > '9') return std::nullopt;
            parts[i] = parts[i] * 10 + (c - '0');
        }
    }
    if (date[4] != '-' || date[7] != '-') return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(parts[0]), std::chrono::month(static_cast<unsigned>(parts[1])),
                                          std::chrono::day(static_cast<unsigned>(parts[2]))};
    if (!ymd.ok()) return std::nullopt;
    return std::chrono::sys_days(ymd);
}

} // namespace

void set_logs_hold_credentials(bool hold) { credentials_in_logs.store(hold); }

bool logs_hold_credentials() { return credentials_in_logs.load(); }

unsigned log_dir_mode() { return logs_hold_credentials() ? PRIVATE_LOG_DIR_MODE : file_io::PUBLIC_DIR_MODE; }

unsigned log_file_mode() { return logs_hold_credentials() ? PRIVATE_LOG_FILE_MODE : file_io::PUBLIC_FILE_MODE; }

Result<std::filesystem::path> get_current_log_path(TimePoint now) {
    const auto dir = LOG_DIR();
    // A real directory of our own: never one reached through a link another account planted.
    if (const Status made = file_io::make_real_directory(dir, log_dir_mode()); !made) {
        return Result<std::filesystem::path>::failure(made.error);
    }
    // A folder made before the logs held credentials (an earlier run with banner decoys) is
    // closed to others now, so its older, readable files are too.
    if (logs_hold_credentials()) file_io::withdraw_other_access(dir);
    return Result<std::filesystem::path>::success(dir / log_file_name(to_eastern(now)));
}

Result<std::filesystem::path> get_current_log_path() { return get_current_log_path(std::chrono::system_clock::now()); }

std::string event_line(const EventRecord& record) { return json_text(record); }

std::size_t remove_expired_logs(TimePoint now, std::uint64_t keep_days,
                                const std::optional<std::string>& unforwarded_from, std::ostream& err) {
    if (keep_days == 0) return 0;
    const CivilTime est = to_eastern(now);
    const std::chrono::sys_days today{std::chrono::year_month_day{
        std::chrono::year(est.year), std::chrono::month(static_cast<unsigned>(est.month)),
        std::chrono::day(static_cast<unsigned>(est.day))}};

    std::size_t removed = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(LOG_DIR(), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const auto name = path_utf8(it->path().filename());
        const auto date = log_file_date(name);
        if (!date) continue;
        const auto age = (today - *date).count();
        // Yesterday's file may still take the last lines of its day before the producers and
        // the watcher move on, so it is kept with today's (and any dated ahead of the clock).
        if (age <= 1 || static_cast<std::uint64_t>(age) <= keep_days) continue;
        std::error_code entry_ec;
        // A link or a directory under a log file's name is not ours to remove.
        if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
        // The day's files are the forwarder's queue: one it has not sent is not yet expired.
        // (Daily names sort by date.)
        if (unforwarded_from && name >= *unforwarded_from) {
            err << "log retention: keeping " << name << " past log_retention_days (" << keep_days
                << "): the syslog forwarder has not sent all of it yet" << std::endl;
            continue;
        }
        if (std::filesystem::remove(it->path(), entry_ec)) ++removed;
    }
    return removed;
}

std::size_t remove_expired_logs(TimePoint now, std::uint64_t keep_days) {
    if (keep_days == 0) return 0;
    return remove_expired_logs(now, keep_days, unforwarded_logs_from(), std::cerr);
}

std::optional<std::string> unforwarded_logs_from() {
    const Settings settings = load_config();
    const auto forward = settings.find("forward");
    if (forward == settings.end() || !forward->is_object() || !forward->contains("syslog")) return std::nullopt;
    const auto bytes = file_io::read_regular_file(FORWARD_CURSOR_FILE());
    if (!bytes) return std::string();
    const auto cursor = nlohmann::json::parse(*bytes, nullptr, false);
    if (!cursor.is_object()) return std::string();
    const auto file = cursor.find("file");
    if (file == cursor.end() || !file->is_string() || !log_file_date(file->get<std::string>())) return std::string();
    return file->get<std::string>();
}

std::uint64_t log_retention_days_setting() {
    // Up to about 270 years; more than that is surely a typing slip.
    return setting_count(load_config(), "log_retention_days", 0, 0, 100'000);
}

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
    // The next event starts a line of its own, so the torn fragment stays one invalid
    // (skipped) line instead of swallowing a whole event.
    if (file_io::ends_mid_line(*path.value)) {
        text.insert(0, "\r\n");
    }
    // Never through a link planted in the log folder, and writable by us only (readable by
    // all unless the logs hold credentials), whatever the umask: a line another account
    // could add would be acted on.
    return file_io::append_to_file(*path.value, text, log_file_mode());
}

} // namespace vantrel
