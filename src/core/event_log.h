#pragma once

#include "core/eastern_time.h"
#include "core/result.h"

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <nlohmann/json.hpp>
#include <vector>

namespace vantrel {

// One event, one line: an ordered JSON object.
using EventRecord = nlohmann::ordered_json;

// Whether the logs hold credentials (interactive decoys record the logins their peers
// tried). Then the log folder and log files are made 0750 and 0640 instead of 0755 and
// 0644, and a log folder that others can enter is closed to them; the files stay readable
// by the owner's group for the operator's own tools. Set at start by whoever decides the
// decoys' mode; off by default.
void set_logs_hold_credentials(bool hold);
bool logs_hold_credentials();
unsigned log_dir_mode();  // 0755, or 0750 with credentials
unsigned log_file_mode(); // 0644, or 0640 with credentials

// Creates LOG_DIR (and parents) on every call; gives the path of the day's file for
// the Eastern date of `now`. Does not create the file.
Result<std::filesystem::path> get_current_log_path(TimePoint now);
Result<std::filesystem::path> get_current_log_path();

// Under event_log_lock: open-append-close the current day's file, each record as its
// one-line JSON text and CR LF.
Status append_events(const std::vector<EventRecord>& records);
Status append_events(const std::vector<EventRecord>& records, const Clock& clock);

// The line of one record, without its line end.
std::string event_line(const EventRecord& record);

// Removes from LOG_DIR the daily files (exactly "honeypot_events_YYYY-MM-DD.log", regular
// files only) dated more than `keep_days` days before the Eastern date of `now`. Today's and
// yesterday's files are never removed, and 0 keeps everything. Files the syslog forwarder
// has not finished (`unforwarded_from` and every later one; all of them for "") are kept,
// each with one line on `err`. Gives the number removed.
std::size_t remove_expired_logs(TimePoint now, std::uint64_t keep_days,
                                const std::optional<std::string>& unforwarded_from, std::ostream& err);
// The same, with unforwarded_logs_from() and stderr.
std::size_t remove_expired_logs(TimePoint now, std::uint64_t keep_days);

// When forwarding is configured (the settings key `forward`), the name of the first daily
// file the forwarder has not finished: the one its cursor file names, or "" (every file)
// while it has no readable cursor. nullopt when forwarding is off.
std::optional<std::string> unforwarded_logs_from();

// The settings key `log_retention_days` (0, the default, keeps every file).
std::uint64_t log_retention_days_setting();

} // namespace vantrel
