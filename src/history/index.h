#pragma once

#include "core/result.h"
#include "history/event_row.h"
#include "history/queries.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::history {

// A line as the watcher read it: its file, where it starts, and what the watcher's lookup
// learnt of its source (empty when it made none).
struct FedLine {
    std::string file;
    std::uint64_t offset = 0;
    std::string line; // its line end included
    std::string country;
    std::string network;
};

struct IndexOptions {
    std::filesystem::path database; // the index file
    std::filesystem::path log_dir;  // the daily files it is built from
    Classifier classify;            // plain_facts when empty
    // Lines taken into one transaction at most.
    std::size_t batch_lines = 20000;
    // Lines waiting beyond this are dropped (the index falls behind and catches up from the
    // files once the writes go through again).
    std::size_t queue_limit = 200'000;
};

class Reader;

// The index beside the logs. One writer thread owns the database's writes: it brings the
// index up to the daily files at start (rebuilding it when it is missing, of another
// schema or damaged), then takes the watcher's lines in batches. The logs stay the record:
// anything the index lost is read again from them.
class Index {
public:
    explicit Index(IndexOptions options);
    ~Index(); // finishes what is queued, then stops
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    // Starts the writer thread. Never fails: a database that cannot be written leaves the
    // index behind, said once on stderr.
    void start();
    // Lines from the watcher; never blocks on the disk.
    void feed(std::vector<FedLine> lines);
    // Daily files were removed: their rows go too.
    void files_removed();
    // Waits until everything fed and asked so far is written (or given up). Tests, benchmarks.
    void wait_idle();
    // True when writes have been failing since the last success.
    bool behind() const { return failing.load(); }

    // A connection for queries, on the caller's thread; nullptr when the database cannot be
    // opened. Each thread takes its own.
    std::unique_ptr<Reader> reader() const;

    const std::filesystem::path& database() const { return options.database; }

    // The writer's connection and marks; defined where the database is.
    struct Impl;

private:
    void run();

    IndexOptions options;
    std::unique_ptr<Impl> impl;
    std::thread writer;
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<FedLine> queue;
    bool prune_asked = false;
    bool catch_up_asked = false;
    bool stopping = false;
    bool busy = false;
    std::atomic<bool> failing{false};
};

// Queries over the index. Every outside value goes in as a bound parameter.
class Reader {
public:
    virtual ~Reader() = default;
    virtual Result<Stats> stats(EasternSeconds now, int hours) = 0;
    virtual Result<SearchPage> search(const SearchQuery& query) = 0;
    virtual Result<SourceTimeline> source(const std::string& ip, std::size_t limit) = 0;
    // The line of an event as its daily file holds it (without its line end); empty when
    // the file no longer holds it.
    virtual std::string line_of(const EventRow& row) = 0;
};

// Whether this build has the index at all (SQLite found).
bool index_available();

// The program's one index, when the settings key history_index is true; nullptr otherwise.
Index* process_index();
// Reads the settings key and, when it is on, opens the index in APP_DIR and starts it.
void start_process_index(Classifier classify);

inline constexpr int SCHEMA_VERSION = 3;

} // namespace vantrel::history
