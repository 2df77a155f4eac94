#pragma once

#include "core/file_io.h"
#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The day's log files are the forwarder's queue; a position in them is a file name and
// the byte offset of the next line, in the one file that stood under that name: a file put
// in its place (renamed over it, or cut short and written anew) is another queue, read
// from its start.
namespace vantrel::forward {

struct Position {
    Position() = default;
    Position(std::string file, std::uint64_t offset, std::optional<file_io::FileIdentity> identity = std::nullopt,
             std::string first_line = {}, std::uint64_t generation = 0)
        : file(std::move(file)), offset(offset), identity(identity), first_line(std::move(first_line)),
          generation(generation) {}

    std::string file; // e.g. "honeypot_events_2025-07-04.log"
    std::uint64_t offset = 0;
    // The file the offset belongs to. Unknown in a cursor of an earlier version, which is
    // then taken as this file while it is long enough and the offset starts a line.
    std::optional<file_io::FileIdentity> identity;
    std::string first_line; // a hash of the file's first line; empty when not known yet
    // How many times another file was found under this name; part of the event ids of its
    // lines, so a line of the new file never carries the id of one sent from the old.
    std::uint64_t generation = 0;
    bool operator==(const Position&) const = default;
};

// The cursor file: {"file": "...", "offset": N, "device": D, "inode": I, "first_line": "...",
// "generation": G} (device and inode: volume serial number and file index on Windows; the
// last four optional). nullopt when missing or unreadable.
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
    std::uint64_t generation = 0; // of the file the lines come from
    std::vector<Line> lines;
    Position next; // where the line after the batch starts
};

// Reads whole lines of the log directory from a position. A file is left for the next one
// by name once its end is reached, a later file exists and the file has not grown for
// `settle` (an append that began just before midnight still lands in it); a torn last line
// of a file that is left is passed over. Reading never starts inside a line.
class LogReader {
public:
    LogReader(std::filesystem::path dir, std::chrono::milliseconds settle = std::chrono::milliseconds(2000));

    // Up to `max_lines` whole lines (at most about `max_bytes`) from `from`, all of one file.
    // An empty batch means nothing new yet; `next` may still have moved to a later file, or
    // to the start of another file found under the same name.
    Batch read(const Position& from, std::size_t max_lines, std::size_t max_bytes);

    // Lines after `from` in its file and every later one (for the lag figure).
    std::uint64_t count_lines_after(const Position& from) const;

private:
    // The offset after the next line end at or after `offset` in the file of `identity`;
    // nullopt while none is written yet.
    std::optional<std::uint64_t> line_end_after(const std::filesystem::path& path, std::uint64_t offset,
                                                const file_io::FileIdentity& identity) const;

    std::filesystem::path dir_;
    std::chrono::milliseconds settle_;
    std::string watched_file_;
    std::uint64_t watched_size_ = 0;
    std::chrono::steady_clock::time_point unchanged_since_{};
};

} // namespace vantrel::forward
