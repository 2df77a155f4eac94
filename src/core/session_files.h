#pragma once

#include "core/eastern_time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The shell's files in the application directory: session recordings in `sessions/` and
// what attackers brought in `quarantine/`. Readers (dashboard, console) take a recording by
// the name its event gives, never a path made up by whoever asks.
namespace vantrel {

inline constexpr const char* SESSIONS_FOLDER = "sessions";
inline constexpr const char* QUARANTINE_FOLDER = "quarantine";

// The file name `log` stands for ("sessions/<name>.cast" or "<name>.cast"), or nullopt when
// it is not one the program writes: letters, digits, '.', '_', '-', ending in ".cast".
std::optional<std::string> recording_file_name(std::string_view log);

// The bytes of the recording `log` names; nullopt for a bad or unknown name, a link, or a
// file that cannot be read.
std::optional<std::string> read_recording(std::string_view log);

// Removes the recordings and quarantined files last written more than `keep_days` days
// before `now` (plus the day the logs keep too); 0 keeps all. How many went.
std::size_t remove_expired_session_files(TimePoint now, std::uint64_t keep_days);

} // namespace vantrel
