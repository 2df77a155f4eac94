#include "history/index.h"

#include "core/app_files.h"
#include "history/sqlite_util.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

namespace vantrel::history {
namespace {

constexpr const char* SCHEMA = R"sql(
CREATE TABLE files(name TEXT PRIMARY KEY, bytes INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE events(
    id INTEGER PRIMARY KEY,
    file TEXT NOT NULL,
    off INTEGER NOT NULL,
    time INTEGER NOT NULL,
    src TEXT NOT NULL,
    port INTEGER NOT NULL,
    threat TEXT NOT NULL,
    severity TEXT NOT NULL,
    protocol TEXT NOT NULL,
    country TEXT NOT NULL,
    network TEXT NOT NULL,
    payload TEXT NOT NULL,
    UNIQUE(file, off));
CREATE INDEX events_time ON events(time, severity);
CREATE INDEX events_src ON events(src, time);
CREATE INDEX events_port ON events(port, time);
CREATE TABLE logins(
    event INTEGER NOT NULL,
    time INTEGER NOT NULL,
    src TEXT NOT NULL,
    user TEXT NOT NULL,
    password TEXT NOT NULL);
CREATE INDEX logins_event ON logins(event);
CREATE INDEX logins_time ON logins(time);
CREATE INDEX logins_user ON logins(user, event);
CREATE INDEX logins_src ON logins(src);
CREATE VIRTUAL TABLE payload_fts USING fts5(payload, content='events', content_rowid='id');
CREATE TRIGGER events_added AFTER INSERT ON events BEGIN
    INSERT INTO payload_fts(rowid, payload) VALUES (new.id, new.payload);
END;
CREATE TRIGGER events_removed AFTER DELETE ON events BEGIN
    INSERT INTO payload_fts(payload_fts, rowid, payload) VALUES ('delete', old.id, old.payload);
    DELETE FROM logins WHERE event = old.id;
END;
)sql";

constexpr const char* EVENT_COLUMNS = "e.id, e.file, e.off, e.time, e.src, e.port, e.threat, e.severity, e.protocol, "
                                      "e.country, e.network, e.payload";

FoundEvent event_from(const Statement& s) {
    FoundEvent f;
    f.id = s.integer(0);
    f.row.file = s.text(1);
    f.row.offset = s.integer(2);
    f.row.time = s.integer(3);
    f.row.src_ip = s.text(4);
    f.row.port = s.integer(5);
    f.row.threat_type = s.text(6);
    f.row.severity = s.text(7);
    f.row.protocol = s.text(8);
    f.row.country = s.text(9);
    f.row.network = s.text(10);
    f.row.payload = s.text(11);
    return f;
}

// Words of a search as an FTS5 query: each one a quoted phrase, so no operator or column
// filter of the query syntax can come from outside.
std::string match_expression(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        std::size_t end = i;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t')
            ++end;
        if (end > i) {
            if (!out.empty())
                out += ' ';
            out += '"';
            for (const char c : text.substr(i, end - i)) {
                if (c == '"')
                    out += '"';
                out += c;
            }
            out += '"';
        }
        i = end;
    }
    return out;
}

void remove_database_files(const std::filesystem::path& db) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        std::filesystem::remove(db.string() + suffix, ec);
}

class SqliteReader final : public Reader {
public:
    SqliteReader(sqlite3* database, std::filesystem::path logs) : db(database), log_dir(std::move(logs)) {}
    ~SqliteReader() override { sqlite3_close_v2(db); }

    Result<Stats> stats(EasternSeconds now, int hours) override {
        Stats st;
        const Window w = window_of(now, hours);
        st.from = w.from;
        st.to = w.to;
        if (!exec(db, "BEGIN"))
            return Result<Stats>::failure(error_text(db));
        const auto fail = [&] {
            exec(db, "ROLLBACK");
            return Result<Stats>::failure(error_text(db));
        };
        {
            Statement s(db, "SELECT time / 3600 * 3600 AS h, severity, count(*) FROM events "
                            "WHERE time >= ?1 AND time < ?2 GROUP BY h, severity ORDER BY h, severity");
            if (!s)
                return fail();
            s.bind(1, w.from).bind(2, w.to);
            while (s.step() == SQLITE_ROW) {
                st.per_hour.push_back({s.integer(0), s.text(1), s.integer(2)});
                st.total += s.integer(2);
            }
        }
        {
            Statement s(db, "SELECT src, count(*) AS n, max(country), min(time), max(time) FROM events "
                            "WHERE time >= ?1 AND time < ?2 GROUP BY src ORDER BY n DESC, src LIMIT ?3");
            if (!s)
                return fail();
            s.bind(1, w.from).bind(2, w.to).bind(3, static_cast<std::int64_t>(TOP_LIMIT));
            while (s.step() == SQLITE_ROW)
                st.top_sources.push_back({s.text(0), s.integer(1), s.text(2), s.integer(3), s.integer(4)});
        }
        const auto top = [&](const char* sql, std::vector<Count>& out) {
            Statement s(db, sql);
            if (!s)
                return false;
            s.bind(1, w.from).bind(2, w.to).bind(3, static_cast<std::int64_t>(TOP_LIMIT));
            while (s.step() == SQLITE_ROW)
                out.push_back({s.text(0), s.integer(1)});
            return true;
        };
        if (!top("SELECT user, count(*) AS n FROM logins WHERE time >= ?1 AND time < ?2 "
                 "GROUP BY user ORDER BY n DESC, user LIMIT ?3",
                 st.top_users) ||
            !top("SELECT password, count(*) AS n FROM logins WHERE time >= ?1 AND time < ?2 "
                 "GROUP BY password ORDER BY n DESC, password LIMIT ?3",
                 st.top_passwords) ||
            !top("SELECT user || ' / ' || password, count(*) AS n FROM logins WHERE time >= ?1 AND time < ?2 "
                 "GROUP BY user, password ORDER BY n DESC, user, password LIMIT ?3",
                 st.top_pairs) ||
            !top("SELECT port, count(*) AS n FROM events WHERE time >= ?1 AND time < ?2 "
                 "GROUP BY port ORDER BY n DESC, port LIMIT ?3",
                 st.top_ports) ||
            !top("SELECT threat, count(*) AS n FROM events WHERE time >= ?1 AND time < ?2 "
                 "GROUP BY threat ORDER BY n DESC, threat LIMIT ?3",
                 st.top_threat_types))
            return fail();
        {
            Statement s(db, "SELECT first / 86400 * 86400 AS d, count(*) FROM "
                            "(SELECT min(time) AS first FROM events GROUP BY src) "
                            "WHERE first >= ?1 AND first < ?2 GROUP BY d ORDER BY d");
            if (!s)
                return fail();
            s.bind(1, w.from).bind(2, w.to);
            while (s.step() == SQLITE_ROW)
                st.new_sources.push_back({s.integer(0), s.integer(1)});
        }
        exec(db, "COMMIT");
        return Result<Stats>::success(std::move(st));
    }

    Result<SearchPage> search(const SearchQuery& q) override {
        // Fixed fragments only; every value the query brings is bound below, in this order.
        std::string where = " WHERE 1";
        if (q.ip)
            where += " AND e.src = ?";
        if (q.port)
            where += " AND e.port = ?";
        if (q.user)
            where += " AND e.id IN (SELECT event FROM logins WHERE user = ?)";
        std::string match;
        if (q.text) {
            match = match_expression(*q.text);
            if (!match.empty())
                where += " AND e.id IN (SELECT rowid FROM payload_fts WHERE payload_fts MATCH ?)";
        }
        if (q.from)
            where += " AND e.time >= ?";
        if (q.to)
            where += " AND e.time < ?";
        const auto bind_all = [&](Statement& s) {
            int i = 1;
            if (q.ip)
                s.bind(i++, *q.ip);
            if (q.port)
                s.bind(i++, *q.port);
            if (q.user)
                s.bind(i++, *q.user);
            if (!match.empty())
                s.bind(i++, match);
            if (q.from)
                s.bind(i++, *q.from);
            if (q.to)
                s.bind(i++, *q.to);
            return i;
        };
        SearchPage page;
        if (!exec(db, "BEGIN"))
            return Result<SearchPage>::failure(error_text(db));
        const auto fail = [&] {
            exec(db, "ROLLBACK");
            return Result<SearchPage>::failure(error_text(db));
        };
        {
            Statement s(db, "SELECT count(*) FROM events e" + where);
            if (!s)
                return fail();
            bind_all(s);
            if (s.step() != SQLITE_ROW)
                return fail();
            page.total = s.integer(0);
        }
        {
            Statement s(db, std::string("SELECT ") + EVENT_COLUMNS + " FROM events e" + where +
                                " ORDER BY e.time DESC, e.id DESC LIMIT ? OFFSET ?");
            if (!s)
                return fail();
            const int i = bind_all(s);
            const std::int64_t size = q.page_size == 0 ? -1 : static_cast<std::int64_t>(q.page_size);
            s.bind(i, size).bind(i + 1, q.page_size == 0 ? 0 : static_cast<std::int64_t>((q.page - 1) * q.page_size));
            int rc;
            while ((rc = s.step()) == SQLITE_ROW)
                page.events.push_back(event_from(s));
            if (rc != SQLITE_DONE)
                return fail();
        }
        if (!add_logins(page.events))
            return fail();
        exec(db, "COMMIT");
        return Result<SearchPage>::success(std::move(page));
    }

    Result<SourceTimeline> source(const std::string& ip, std::size_t limit) override {
        SourceTimeline t;
        t.src_ip = ip;
        if (!exec(db, "BEGIN"))
            return Result<SourceTimeline>::failure(error_text(db));
        const auto fail = [&] {
            exec(db, "ROLLBACK");
            return Result<SourceTimeline>::failure(error_text(db));
        };
        {
            Statement s(db, "SELECT count(*) FROM events WHERE src = ?1");
            if (!s)
                return fail();
            s.bind(1, ip);
            if (s.step() != SQLITE_ROW)
                return fail();
            t.total = s.integer(0);
        }
        {
            Statement s(db, std::string("SELECT ") + EVENT_COLUMNS +
                                " FROM events e WHERE e.src = ?1 ORDER BY e.time, e.id LIMIT ?2");
            if (!s)
                return fail();
            s.bind(1, ip).bind(2, static_cast<std::int64_t>(limit));
            while (s.step() == SQLITE_ROW)
                t.events.push_back(event_from(s));
        }
        {
            Statement s(db, "SELECT user || ' / ' || password, count(*) AS n FROM logins WHERE src = ?1 "
                            "GROUP BY user, password ORDER BY n DESC, user, password");
            if (!s)
                return fail();
            s.bind(1, ip);
            while (s.step() == SQLITE_ROW)
                t.logins.push_back({s.text(0), s.integer(1)});
        }
        if (!add_logins(t.events))
            return fail();
        exec(db, "COMMIT");
        return Result<SourceTimeline>::success(std::move(t));
    }

    std::string line_of(const EventRow& row) override {
        if (!day_of_log_file(row.file))
            return {};
        std::ifstream in(log_dir / row.file, std::ios::binary);
        if (!in || !in.seekg(row.offset))
            return {};
        std::string line;
        std::getline(in, line);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        return line;
    }

private:
    bool add_logins(std::vector<FoundEvent>& events) {
        Statement s(db, "SELECT user, password FROM logins WHERE event = ?1 ORDER BY rowid");
        if (!s)
            return false;
        for (FoundEvent& f : events) {
            s.bind(1, f.id);
            while (s.step() == SQLITE_ROW)
                f.row.logins.push_back({s.text(0), s.text(1)});
            s.reset();
        }
        return true;
    }

    sqlite3* db;
    std::filesystem::path log_dir;
};

} // namespace

bool index_available() {
    return true;
}

// The writer's side: one connection, used on the writer thread only.
struct Index::Impl {
    sqlite3* db = nullptr;
    std::map<std::string, std::int64_t> bytes; // how far each daily file is indexed, line by line
    bool said_failure = false;
    bool missed_lines = false; // lines were dropped: read the files again once writes go through

    ~Impl() { close(); }
    void close() {
        sqlite3_close_v2(db);
        db = nullptr;
    }
};

Index::Index(IndexOptions o) : options(std::move(o)), impl(std::make_unique<Impl>()) {
    if (!options.classify)
        options.classify = plain_facts;
}

Index::~Index() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wake.notify_all();
    if (writer.joinable())
        writer.join();
}

void Index::start() {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (writer.joinable())
            return;
        busy = true; // the opening and the catch-up count as work to wait for
    }
    writer = std::thread([this] { run(); });
}

void Index::feed(std::vector<FedLine> lines) {
    bool dropped = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (FedLine& l : lines) {
            if (queue.size() >= options.queue_limit) {
                dropped = true;
                break;
            }
            queue.push_back(std::move(l));
        }
        if (dropped)
            catch_up_asked = true;
    }
    wake.notify_one();
}

void Index::files_removed() {
    {
        std::lock_guard<std::mutex> guard(lock);
        prune_asked = true;
    }
    wake.notify_one();
}

void Index::wait_idle() {
    std::unique_lock<std::mutex> guard(lock);
    idle.wait(guard, [&] { return (queue.empty() && !busy && !prune_asked && !catch_up_asked) || !writer.joinable(); });
}

std::unique_ptr<Reader> Index::reader() const {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(options.database.string().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    return std::make_unique<SqliteReader>(db, options.log_dir);
}

namespace {

// The writer's work, apart from the thread and its queue.
class Writer {
public:
    Writer(const IndexOptions& o, Index::Impl& i, std::atomic<bool>& f) : options(o), impl(i), failing(f) {}

    // Opens the database, making it anew when it is missing, of another schema or damaged.
    bool open() {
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

    // Brings the index up to the daily files: new lines of every file, rows of removed files gone.
    bool catch_up() {
        if (!open())
            return false;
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
        for (const auto& path : files) {
            const std::string name = path.filename().string();
            const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path, ec));
            if (ec)
                continue;
            std::int64_t from = impl.bytes.count(name) ? impl.bytes[name] : 0;
            if (size < from) {
                // Cut short or replaced: what the index holds of it no longer matches.
                if (!forget_file(name))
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
                if (batch.size() >= options.batch_lines) {
                    if (!write(batch))
                        return false;
                    batch.clear();
                }
            }
            if (!batch.empty() && !write(batch))
                return false;
        }
        return true;
    }

    // Rows of daily files that are gone (retention, or removed by hand) go too. A log folder
    // that cannot be read removes nothing.
    bool prune() {
        if (!open())
            return false;
        std::error_code ec;
        if (!std::filesystem::is_directory(options.log_dir, ec))
            return true;
        std::vector<std::string> gone;
        for (const auto& [name, n] : impl.bytes) {
            if (!std::filesystem::exists(options.log_dir / name, ec) && !ec)
                gone.push_back(name);
        }
        for (const auto& name : gone)
            if (!forget_file(name))
                return false;
        return true;
    }

    bool write(const std::vector<FedLine>& lines) {
        if (!open())
            return false;
        if (!exec(impl.db, "BEGIN IMMEDIATE"))
            return fail_write();
        Statement insert(impl.db, "INSERT OR IGNORE INTO events(file, off, time, src, port, threat, severity, "
                                  "protocol, country, network, payload) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
        Statement update(impl.db, "UPDATE events SET country = ?3, network = ?4 "
                                  "WHERE file = ?1 AND off = ?2 AND country = ''");
        Statement login(impl.db, "INSERT INTO logins(event, time, src, user, password) VALUES (?1,?2,?3,?4,?5)");
        Statement file(impl.db, "INSERT INTO files(name, bytes) VALUES (?1, ?2) "
                                "ON CONFLICT(name) DO UPDATE SET bytes = excluded.bytes");
        if (!insert || !update || !login || !file)
            return fail_write();
        std::map<std::string, std::int64_t> reached;
        for (const FedLine& l : lines) {
            const auto day = day_of_log_file(l.file);
            if (!day)
                continue;
            auto known = reached.find(l.file);
            if (known == reached.end())
                known = reached.emplace(l.file, impl.bytes.count(l.file) ? impl.bytes[l.file] : 0).first;
            // Only lines read one after another move the mark; one past a gap (lines the
            // index dropped) leaves the gap for the next catch-up.
            if (static_cast<std::int64_t>(l.offset) == known->second && !l.line.empty() && l.line.back() == '\n')
                known->second += static_cast<std::int64_t>(l.line.size());
            std::optional<EventRow> row = row_from_line(l.line, options.classify, *day);
            if (!row)
                continue;
            if (!l.country.empty()) {
                row->country = l.country;
                row->network = l.network;
            }
            insert.bind(1, l.file)
                .bind(2, static_cast<std::int64_t>(l.offset))
                .bind(3, row->time)
                .bind(4, row->src_ip)
                .bind(5, row->port)
                .bind(6, row->threat_type)
                .bind(7, row->severity)
                .bind(8, row->protocol)
                .bind(9, row->country)
                .bind(10, row->network)
                .bind(11, row->payload);
            if (insert.step() != SQLITE_DONE)
                return fail_write();
            insert.reset();
            if (sqlite3_changes(impl.db) == 1) {
                const std::int64_t id = sqlite3_last_insert_rowid(impl.db);
                for (const Login& lg : row->logins) {
                    login.bind(1, id).bind(2, row->time).bind(3, row->src_ip).bind(4, lg.user).bind(5, lg.password);
                    if (login.step() != SQLITE_DONE)
                        return fail_write();
                    login.reset();
                }
            } else if (!l.country.empty()) {
                // Indexed from the file before the watcher's lookup came: keep what it learnt.
                update.bind(1, l.file)
                    .bind(2, static_cast<std::int64_t>(l.offset))
                    .bind(3, l.country)
                    .bind(4, l.network);
                if (update.step() != SQLITE_DONE)
                    return fail_write();
                update.reset();
            }
        }
        for (const auto& [name, n] : reached) {
            file.bind(1, name).bind(2, n);
            if (file.step() != SQLITE_DONE)
                return fail_write();
            file.reset();
        }
        insert = {};
        update = {};
        login = {};
        file = {};
        if (!exec(impl.db, "COMMIT"))
            return fail_write();
        for (const auto& [name, n] : reached)
            impl.bytes[name] = n;
        succeeded();
        return true;
    }

private:
    bool try_open(std::string& why) {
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
        if (found == 0) {
            // A new file: the layout, then the rows, all read from the logs.
            if (!exec(impl.db, "BEGIN") || !exec(impl.db, SCHEMA) ||
                !exec(impl.db, ("PRAGMA user_version=" + std::to_string(SCHEMA_VERSION)).c_str()) ||
                !exec(impl.db, "COMMIT")) {
                why = "cannot be made (" + error_text(impl.db) + ")";
                return false;
            }
        }
        impl.bytes.clear();
        Statement files(impl.db, "SELECT name, bytes FROM files");
        if (!files) {
            why = "is damaged (" + error_text(impl.db) + ")";
            return false;
        }
        while (files.step() == SQLITE_ROW)
            impl.bytes[files.text(0)] = files.integer(1);
        return true;
    }

    bool forget_file(const std::string& name) {
        if (!exec(impl.db, "BEGIN IMMEDIATE"))
            return fail_write();
        Statement rows(impl.db, "DELETE FROM events WHERE file = ?1");
        Statement file(impl.db, "DELETE FROM files WHERE name = ?1");
        if (!rows || !file || rows.bind(1, name).step() != SQLITE_DONE || file.bind(1, name).step() != SQLITE_DONE)
            return fail_write();
        rows = {};
        file = {};
        if (!exec(impl.db, "COMMIT"))
            return fail_write();
        impl.bytes.erase(name);
        return true;
    }

    bool fail_write() {
        const std::string why = error_text(impl.db);
        exec(impl.db, "ROLLBACK");
        impl.missed_lines = true;
        report_failure("cannot be written (" + why + ")");
        return false;
    }

    void report_failure(const std::string& what) {
        failing = true;
        impl.missed_lines = true;
        if (impl.said_failure)
            return;
        impl.said_failure = true;
        std::cerr << "Honeypot Vantrel: history index " << options.database.string() << " " << what
                  << "; it falls behind the logs until it can be written again\n";
    }

    void succeeded() {
        failing = false;
        impl.said_failure = false;
    }

    const IndexOptions& options;
    Index::Impl& impl;
    std::atomic<bool>& failing;
};

} // namespace

void Index::run() {
    Writer w(options, *impl, failing);
    w.catch_up();
    {
        std::lock_guard<std::mutex> guard(lock);
        busy = false;
    }
    idle.notify_all();
    for (;;) {
        std::vector<FedLine> batch;
        bool prune = false;
        bool catch_up = false;
        {
            std::unique_lock<std::mutex> guard(lock);
            wake.wait(guard, [&] { return stopping || !queue.empty() || prune_asked || catch_up_asked; });
            if (stopping && queue.empty() && !prune_asked && !catch_up_asked)
                break;
            const std::size_t n = std::min(queue.size(), options.batch_lines);
            batch.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                batch.push_back(std::move(queue.front()));
                queue.pop_front();
            }
            prune = std::exchange(prune_asked, false);
            catch_up = std::exchange(catch_up_asked, false);
            busy = true;
        }
        if (prune)
            w.prune();
        if (!batch.empty())
            w.write(batch);
        // Lines dropped or lost to a failed write are read again from the files once a write
        // goes through.
        if (catch_up || (impl->missed_lines && !failing)) {
            impl->missed_lines = false;
            if (!w.catch_up())
                impl->missed_lines = true;
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            busy = false;
        }
        idle.notify_all();
        if (failing) {
            // A failing disk is tried again a little later, not on every line.
            std::unique_lock<std::mutex> guard(lock);
            wake.wait_for(guard, std::chrono::seconds(2), [&] { return stopping; });
        }
    }
    impl->close();
}

} // namespace vantrel::history
