#pragma once

// The queries over the index on a reader's own connection: the stats in stats.cpp, the
// searches and a source's timeline in search.cpp.
#include "history/index_store.h"

#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::history {

class SqliteReader final : public Reader {
public:
    SqliteReader(sqlite3* database, std::filesystem::path logs) : db(database), log_dir(std::move(logs)) {}
    ~SqliteReader() override { sqlite3_close_v2(db); }

    Result<Stats> stats(EasternSeconds now, int hours) override;
    Result<SearchPage> search(const SearchQuery& query) override;
    Result<SourceTimeline> source(const std::string& ip, std::size_t limit) override;
    std::string line_of(const EventRow& row) override;

private:
    bool events_of(const std::vector<std::int64_t>& ids, std::vector<FoundEvent>& out);

    sqlite3* db;
    std::filesystem::path log_dir;
};

} // namespace vantrel::history
