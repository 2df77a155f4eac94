// The index's layout, its opening and its build from the daily files.
#include "history/index_store.h"

#include "core/app_files.h"

#include <algorithm>
#include <fstream>
#include <future>
#include <iostream>

namespace vantrel::history {
namespace {

constexpr const char* SCHEMA = R"sql(
CREATE TABLE files(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, bytes INTEGER NOT NULL);
CREATE TABLE events(
    id INTEGER PRIMARY KEY,
    file INTEGER NOT NULL,
    off INTEGER NOT NULL,
    time INTEGER NOT NULL,
    src TEXT NOT NULL,
    port INTEGER NOT NULL,
    threat TEXT NOT NULL,
    severity TEXT NOT NULL,
    protocol TEXT NOT NULL,
    country TEXT NOT NULL,
    network TEXT NOT NULL);
CREATE TABLE logins(
    event INTEGER NOT NULL,
    seq INTEGER NOT NULL,
    user TEXT NOT NULL,
    password TEXT NOT NULL,
    PRIMARY KEY(event, seq)) WITHOUT ROWID;
CREATE VIRTUAL TABLE payloads USING fts5(payload, keys, columnsize=0);
CREATE TABLE sum_severity(span INTEGER NOT NULL, bucket INTEGER NOT NULL, severity TEXT NOT NULL,
    n INTEGER NOT NULL, PRIMARY KEY(span, bucket, severity)) WITHOUT ROWID;
CREATE TABLE sum_source(span INTEGER NOT NULL, bucket INTEGER NOT NULL, src TEXT NOT NULL, n INTEGER NOT NULL,
    first INTEGER NOT NULL, last INTEGER NOT NULL, country TEXT NOT NULL,
    PRIMARY KEY(span, bucket, src)) WITHOUT ROWID;
CREATE TABLE sum_pair(span INTEGER NOT NULL, bucket INTEGER NOT NULL, user TEXT NOT NULL, password TEXT NOT NULL,
    n INTEGER NOT NULL, PRIMARY KEY(span, bucket, user, password)) WITHOUT ROWID;
CREATE TABLE sum_port(span INTEGER NOT NULL, bucket INTEGER NOT NULL, port INTEGER NOT NULL,
    n INTEGER NOT NULL, PRIMARY KEY(span, bucket, port)) WITHOUT ROWID;
CREATE TABLE sum_threat(span INTEGER NOT NULL, bucket INTEGER NOT NULL, threat TEXT NOT NULL,
    n INTEGER NOT NULL, PRIMARY KEY(span, bucket, threat)) WITHOUT ROWID;
CREATE TABLE sources(src TEXT PRIMARY KEY, first INTEGER NOT NULL) WITHOUT ROWID;
)sql";

// Made after the rows of a new index are in: one sort per index instead of a b-tree
// update per row. Their presence also tells an index whose first build was cut short.
constexpr const char* SECONDARY_INDEXES = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS events_place ON events(file, off);
CREATE INDEX IF NOT EXISTS events_src ON events(src);
CREATE INDEX IF NOT EXISTS events_port ON events(port);
CREATE INDEX IF NOT EXISTS logins_user ON logins(user, event);
CREATE INDEX IF NOT EXISTS sources_first ON sources(first);
)sql";

void remove_database_files(const std::filesystem::path& db) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        std::filesystem::remove(db.string() + suffix, ec);
}

} // namespace

std::string key_term(char kind, std::string_view value) {
    static const char HEX[] = "0123456789abcdef";
    std::string out(1, kind);
    out.reserve(1 + 2 * value.size());
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}

std::string key_terms(const EventRow& row) {
    std::string out = key_term('s', row.src_ip) + " " + key_term('p', std::to_string(row.port));
    std::vector<std::string_view> users;
    for (const Login& l : row.logins) {
        if (std::find(users.begin(), users.end(), l.user) != users.end())
            continue;
        users.push_back(l.user);
        out += " " + key_term('u', l.user);
    }
    return out;
}

// Opens the database, making it anew when it is missing, of another schema or damaged.
bool Writer::open() {
    if (impl.db)
        return true;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string why;
        if (try_open(why))
            return true;
        impl.close();
        if (attempt == 0) {
            if (!why.empty())
                std::cerr << "Honeypot Vantrel: history index " << options.database.string() << " " << why
                          << "; rebuilding it from the logs\n";
            remove_database_files(options.database);
        }
    }
    report_failure("cannot be opened");
    return false;
}

bool Writer::try_open(std::string& why) {
    const std::string path = options.database.string();
    if (sqlite3_open_v2(path.c_str(), &impl.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        why = "cannot be opened (" + error_text(impl.db) + ")";
        return false;
    }
    sqlite3_busy_timeout(impl.db, 5000);
    Statement version(impl.db, "PRAGMA user_version");
    if (!version || version.step() != SQLITE_ROW) {
        why = "is damaged (" + error_text(impl.db) + ")";
        return false;
    }
    const std::int64_t found = version.integer(0);
    version = {};
    if (found != 0 && found != SCHEMA_VERSION) {
        why = "has another layout";
        return false;
    }
    Statement check(impl.db, "PRAGMA quick_check");
    if (!check || check.step() != SQLITE_ROW || check.text(0) != "ok") {
        why = "is damaged";
        return false;
    }
    check = {};
    Statement wal(impl.db, "PRAGMA journal_mode=WAL");
    if (!wal || wal.step() != SQLITE_ROW || wal.text(0) != "wal") {
        why = "cannot keep a write-ahead log (" + error_text(impl.db) + ")";
        return false;
    }
    wal = {};
    exec(impl.db, "PRAGMA synchronous=NORMAL");
    exec(impl.db, "PRAGMA temp_store=MEMORY");
    exec(impl.db, "PRAGMA cache_size=-16384");
    if (found == 0) {
        // A new file: the layout, then the rows, all read from the logs.
        if (!exec(impl.db, "BEGIN") || !exec(impl.db, SCHEMA) ||
            !exec(impl.db, ("PRAGMA user_version=" + std::to_string(SCHEMA_VERSION)).c_str()) ||
            !exec(impl.db, "COMMIT")) {
            why = "cannot be made (" + error_text(impl.db) + ")";
            return false;
        }
    }
    impl.files.clear();
    Statement files(impl.db, "SELECT name, id, bytes FROM files");
    Statement indexes(impl.db, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'events_src'");
    if (!files || !indexes || indexes.step() != SQLITE_ROW) {
        why = "is damaged (" + error_text(impl.db) + ")";
        return false;
    }
    impl.indexes_ready = indexes.integer(0) == 1;
    while (files.step() == SQLITE_ROW)
        impl.files[files.text(0)] = {files.integer(1), files.integer(2)};
    return true;
}

bool Writer::make_indexes() {
    if (!exec(impl.db, "BEGIN IMMEDIATE") || !exec(impl.db, SECONDARY_INDEXES) || !exec(impl.db, "COMMIT"))
        return fail_write();
    impl.indexes_ready = true;
    return true;
}

// Brings the index up to the daily files: new lines of every file, rows of removed files
// gone. An index without its secondary indexes (new, or its first build cut short) takes
// the rows first with a large page cache and gets its indexes at the end.
bool Writer::catch_up() {
    if (!open())
        return false;
    const bool bulk = !impl.indexes_ready;
    if (bulk) {
        exec(impl.db, "PRAGMA cache_size=-131072");
        exec(impl.db, "PRAGMA wal_autocheckpoint=16384");
    }
    const bool ok = read_files();
    if (bulk) {
        if (ok && !make_indexes())
            return false;
        exec(impl.db, "PRAGMA cache_size=-16384");
        exec(impl.db, "PRAGMA wal_autocheckpoint=1000");
        // The log of the build goes into the file now, not at some later write.
        exec(impl.db, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    return ok;
}

// The files are read in batches; each batch is parsed on a helper thread while the one
// before is written, so a build takes both processors of a small machine.
bool Writer::read_files() {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(options.log_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (day_of_log_file(name) && it->is_regular_file(ec))
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    if (!prune())
        return false;
    const std::size_t batch_lines = std::max<std::size_t>(options.batch_lines, 1);
    std::future<Parsed> pending;
    const auto write_pending = [&] {
        if (!pending.valid())
            return true;
        const Parsed p = pending.get();
        return write_rows(p);
    };
    const auto hand_over = [&](std::vector<FedLine>& batch) {
        std::future<Parsed> next =
            std::async(std::launch::async, [this, b = std::move(batch)]() mutable { return parse(std::move(b)); });
        batch.clear();
        const bool ok = write_pending();
        pending = std::move(next);
        return ok;
    };
    for (const auto& path : files) {
        const std::string name = path.filename().string();
        const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path, ec));
        if (ec)
            continue;
        const auto known = impl.files.find(name);
        std::int64_t from = known == impl.files.end() ? 0 : known->second.bytes;
        if (size < from) {
            // Cut short or replaced: what the index holds of it no longer matches.
            if (!write_pending() || !forget_file(name))
                return false;
            from = 0;
        }
        if (size == from)
            continue;
        std::ifstream in(path, std::ios::binary);
        if (!in.seekg(from))
            continue;
        std::vector<FedLine> batch;
        std::string line;
        std::int64_t at = from;
        while (at < size && std::getline(in, line)) {
            if (in.eof())
                break; // no line end yet: its writer has not finished it
            line.push_back('\n');
            const std::int64_t length = static_cast<std::int64_t>(line.size());
            batch.push_back({name, static_cast<std::uint64_t>(at), std::move(line), {}, {}});
            line.clear();
            at += length;
            if (batch.size() >= batch_lines && !hand_over(batch))
                return false;
        }
        if (!batch.empty() && !hand_over(batch))
            return false;
    }
    return write_pending();
}

} // namespace vantrel::history
