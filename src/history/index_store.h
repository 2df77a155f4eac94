#pragma once

// What the index's own files share: the ids, the writer's connection and its work. Not for
// use outside the module.
#include "history/index.h"
#include "history/sqlite_util.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::history {

// An event's id is its time in seconds times SLOTS plus its place among the events of that
// second, in the order they were indexed. Newest first is then simply the ids downwards,
// and a time range is a range of ids: no index on time is needed and no sort of the
// matches either.
inline constexpr std::int64_t SLOTS = std::int64_t{1} << 24;

inline std::int64_t first_id(EasternSeconds t) {
    return t * SLOTS;
}

// The start of the span holding `t`, also for times before 1970.
inline EasternSeconds floor_to(EasternSeconds t, EasternSeconds span) {
    EasternSeconds r = t % span;
    if (r < 0)
        r += span;
    return t - r;
}

// The summary tables hold each figure per hour and per day (span 3600 and 86400).
inline constexpr EasternSeconds SPANS[] = {SECONDS_PER_HOUR, SECONDS_PER_DAY};

// A key of an event (its address 's', port 'p' or a login's user 'u') as one term of the
// full-text index's key column: the letter and the value's bytes in hex, so the tokenizer
// neither splits nor folds it and a match is exact.
std::string key_term(char kind, std::string_view value);
// The key column of an event.
std::string key_terms(const EventRow& row);

// The writer's side: one connection, used on the writer thread only.
struct Index::Impl {
    struct Mark {
        std::int64_t id = 0;    // the file's row in `files`
        std::int64_t bytes = 0; // how far it is indexed, line by line
    };
    sqlite3* db = nullptr;
    std::map<std::string, Mark> files;
    bool indexes_ready = false; // the secondary indexes exist
    bool said_failure = false;
    bool missed_lines = false; // lines were dropped: read the files again once writes go through

    ~Impl() { close(); }
    void close() {
        sqlite3_close_v2(db);
        db = nullptr;
    }
};

// The writer's work, apart from the thread and its queue. The opening and the rebuild from
// the logs are in schema.cpp, the writing of rows and their removal in writer.cpp.
class Writer {
public:
    Writer(const IndexOptions& o, Index::Impl& i, std::atomic<bool>& f) : options(o), impl(i), failing(f) {}

    bool open();
    bool catch_up();
    bool prune();
    bool write(std::vector<FedLine> lines);

private:
    // Lines with what the rules make of them (nullopt: no row).
    struct Parsed {
        std::vector<FedLine> lines;
        std::vector<std::optional<EventRow>> rows;
    };
    Parsed parse(std::vector<FedLine> lines) const;
    bool read_files();
    bool make_indexes();
    static bool next_id(Statement& last, EasternSeconds t, std::int64_t& id);
    bool write_rows(const Parsed& parsed);
    bool try_open(std::string& why);
    bool forget_file(const std::string& name);
    bool fail_write();
    void report_failure(const std::string& what);
    void succeeded();

    const IndexOptions& options;
    Index::Impl& impl;
    std::atomic<bool>& failing;
};

// A reader on its own connection, which it closes.
std::unique_ptr<Reader> make_reader(sqlite3* db, std::filesystem::path log_dir);

} // namespace vantrel::history
