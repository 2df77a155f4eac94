#pragma once

#include "core/eastern_time.h"
#include "core/result.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

namespace vantrel {

// One event, one line: an ordered JSON object.
using EventRecord = nlohmann::ordered_json;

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

} // namespace vantrel
