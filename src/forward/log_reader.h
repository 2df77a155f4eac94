#pragma once

#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The day's log files are the forwarder's queue; a position in them is a file name and
// the byte offset of the next line.
namespace vantrel::forward {

struct Position {
    std::string file; // e.g. "honeypot_events_2025-07-04.log"
    std::uint64_t offset = 0;
    bool operator==(const Position&) const = default;
};

// The cursor file: {"file": "...", "offset": N}. nullopt when missing or unreadable.
std::optional<Position> load_cursor(const std::filesystem::path& path);
// Replaces the cursor file atomically (a new file, then a rename), so a crash leaves the old
// cursor or the new one, never a torn one.
Status save_cursor(const std::filesystem::path& path, const Position& position);

// The daily log file names in `dir` ("honeypot_events_YYYY-MM-DD.log"), oldest first.
std::vector<std::string> log_file_names(const std::filesystem::path& dir);

struct Line {
    std::string text;    // without its line end
    std::uint64_t offset = 0;
};

struct Batch {
    std::string file;
    std::vector<Line> lines;
    Position next; // where the line after the batch starts
};

// Reads whole lines of the log directory from a position. A file is left for the next one
// by name once its end is reached, a later file exists and the file has not grown for
// `settle` (an append that began just before midnight still lands in it); a torn last line
// of a file that is left is passed over.
class LogReader {
public:
    LogReader(std::filesystem::path dir, std::chrono::milliseconds settle = std::chrono::milliseconds(2000));

    // Up to `max_lines` whole lines (at most about `max_bytes`) from `from`, all of one file.
    // An empty batch means nothing new yet; `next` may still have moved to a later file.
    Batch read(const Position& from, std::size_t max_lines, std::size_t max_bytes);

    // Lines after `from` in its file and every later one (for the lag figure).
    std::uint64_t count_lines_after(const Position& from) const;

private:
    std::filesystem::path dir_;
    std::chrono::milliseconds settle_;
    std::string watched_file_;
    std::uint64_t watched_size_ = 0;
    std::chrono::steady_clock::time_point unchanged_since_{};
};

} // namespace vantrel::forward
