#include "history/index.h"

#include "core/app_files.h"
#include "history/sqlite_util.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <tuple>

namespace vantrel::history {
namespace {

// An event's id is its time in seconds times SLOTS plus its place among the events of that
// second, in the order they were indexed. Newest first is then simply the ids downwards,
// and a time range is a range of ids: no index on time is needed and no sort of the
// matches either.
constexpr std::int64_t SLOTS = std::int64_t{1} << 24;

std::int64_t first_id(EasternSeconds t) {
    return t * SLOTS;
}

// The start of the span holding `t`, also for times before 1970.
EasternSeconds floor_to(EasternSeconds t, EasternSeconds span) {
    EasternSeconds r = t % span;
    if (r < 0)
        r += span;
    return t - r;
}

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
CREATE VIRTUAL TABLE payloads USING fts5(payload, columnsize=0);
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

// The summary tables hold each figure per hour and per day (span 3600 and 86400).
constexpr EasternSeconds SPANS[] = {SECONDS_PER_HOUR, SECONDS_PER_DAY};

constexpr const char* EVENT_SELECT = "SELECT e.id, f.name, e.off, e.time, e.src, e.port, e.threat, e.severity, "
                                     "e.protocol, e.country, e.network, p.payload FROM events e "
                                     "JOIN files f ON f.id = e.file JOIN payloads p ON p.rowid = e.id "
                                     "WHERE e.id = ?1";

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

// A stats window as the summaries hold it: hours at its ragged ends, whole days between.
// Always three pieces (span, from, to); unused ones are empty.
struct Piece {
    EasternSeconds span = SECONDS_PER_HOUR, from = 0, to = 0;
};
std::array<Piece, 3> pieces_of(const Window& w) {
    EasternSeconds day_from = floor_to(w.from, SECONDS_PER_DAY);
    if (day_from < w.from)
        day_from += SECONDS_PER_DAY;
    const EasternSeconds day_to = floor_to(w.to, SECONDS_PER_DAY);
    if (day_from >= day_to)
        return {Piece{SECONDS_PER_HOUR, w.from, w.to}, Piece{}, Piece{}};
    return {Piece{SECONDS_PER_HOUR, w.from, day_from}, Piece{SECONDS_PER_DAY, day_from, day_to},
            Piece{SECONDS_PER_HOUR, day_to, w.to}};
}

// The rows of one summary table inside the window, as a subquery; binds ?1 to ?9.
std::string window_rows(const char* table, const char* columns) {
    std::string out = "(";
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            out += " UNION ALL ";
        const std::string a = std::to_string(3 * i + 1), b = std::to_string(3 * i + 2), c = std::to_string(3 * i + 3);
        out += std::string("SELECT ") + columns + " FROM " + table + " WHERE span = ?" + a + " AND bucket >= ?" + b +
               " AND bucket < ?" + c;
    }
    return out + ")";
}

// The largest counts first, ties in key order.
std::vector<Count> top_counts(const std::map<std::string, std::int64_t>& counts) {
    std::vector<Count> all;
    all.reserve(counts.size());
    for (const auto& [k, n] : counts)
        all.push_back({k, n});
    std::stable_sort(all.begin(), all.end(), [](const Count& a, const Count& b) { return a.count > b.count; });
    all.resize(std::min(all.size(), TOP_LIMIT));
    return all;
}

void bind_window(Statement& s, const std::array<Piece, 3>& pieces) {
    for (int i = 0; i < 3; ++i)
        s.bind(3 * i + 1, pieces[i].span).bind(3 * i + 2, pieces[i].from).bind(3 * i + 3, pieces[i].to);
}

class SqliteReader final : public Reader {
public:
    SqliteReader(sqlite3* database, std::filesystem::path logs) : db(database), log_dir(std::move(logs)) {}
    ~SqliteReader() override { sqlite3_close_v2(db); }

    // Summaries only: the cost follows the hours and keys of the window, not its events.
    Result<Stats> stats(EasternSeconds now, int hours) override {
        Stats st;
        const Window w = window_of(now, hours);
        st.from = w.from;
        st.to = w.to;
        const auto pieces = pieces_of(w);
        if (!exec(db, "BEGIN"))
            return Result<Stats>::failure(error_text(db));
        const auto fail = [&] {
            const std::string why = error_text(db);
            exec(db, "ROLLBACK");
            return Result<Stats>::failure(why);
        };
        {
            Statement s(db, "SELECT bucket, severity, n FROM sum_severity WHERE span = 3600 AND bucket >= ?1 "
                            "AND bucket < ?2 ORDER BY bucket, severity");
            if (!s)
                return fail();
            s.bind(1, w.from).bind(2, w.to);
            while (s.step() == SQLITE_ROW) {
                st.per_hour.push_back({s.integer(0), s.text(1), s.integer(2)});
                st.total += s.integer(2);
            }
        }
        {
            Statement s(db, "SELECT src, sum(n) AS total, max(country), min(first), max(last) FROM " +
                                window_rows("sum_source", "src, n, country, first, last") +
                                " GROUP BY src ORDER BY total DESC, src LIMIT ?10");
            if (!s)
                return fail();
            bind_window(s, pieces);
            s.bind(10, static_cast<std::int64_t>(TOP_LIMIT));
            while (s.step() == SQLITE_ROW)
                st.top_sources.push_back({s.text(0), s.integer(1), s.text(2), s.integer(3), s.integer(4)});
        }
        const auto top = [&](const std::string& sql, std::vector<Count>& out) {
            Statement s(db, sql);
            if (!s)
                return false;
            bind_window(s, pieces);
            s.bind(10, static_cast<std::int64_t>(TOP_LIMIT));
            while (s.step() == SQLITE_ROW)
                out.push_back({s.text(0), s.integer(1)});
            return true;
        };
        {
            // Users and passwords are sums of the pairs: one pass over the window's pairs.
            Statement s(db, "SELECT user, password, sum(n) FROM " + window_rows("sum_pair", "user, password, n") +
                                " GROUP BY user, password ORDER BY user, password");
            if (!s)
                return fail();
            bind_window(s, pieces);
            std::map<std::string, std::int64_t> users, passwords;
            std::vector<Count> pairs;
            while (s.step() == SQLITE_ROW) {
                const std::string user = s.text(0), password = s.text(1);
                const std::int64_t n = s.integer(2);
                users[user] += n;
                passwords[password] += n;
                pairs.push_back({user + " / " + password, n}); // in (user, password) order
            }
            st.top_users = top_counts(users);
            st.top_passwords = top_counts(passwords);
            std::stable_sort(pairs.begin(), pairs.end(),
                             [](const Count& a, const Count& b) { return a.count > b.count; });
            pairs.resize(std::min(pairs.size(), TOP_LIMIT));
            st.top_pairs = std::move(pairs);
        }
        if (!top("SELECT port, sum(n) AS total FROM " + window_rows("sum_port", "port, n") +
                     " GROUP BY port ORDER BY total DESC, port LIMIT ?10",
                 st.top_ports) ||
            !top("SELECT threat, sum(n) AS total FROM " + window_rows("sum_threat", "threat, n") +
                     " GROUP BY threat ORDER BY total DESC, threat LIMIT ?10",
                 st.top_threat_types))
            return fail();
        {
            Statement s(db, "SELECT first - ((first % 86400) + 86400) % 86400 AS d, count(*) FROM sources "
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

    // The matches are walked in id order (newest first) from the narrowest table the query
    // allows: the words' full-text index, the logins by user, or the events by source or
    // port; the rest of the query filters. A time range is a range of ids on any of them.
    Result<SearchPage> search(const SearchQuery& q) override {
        std::string match;
        if (q.text)
            match = match_expression(*q.text);
        std::string from, id, where;
        bool distinct = false;
        if (!match.empty()) {
            from = " FROM payloads d";
            id = "d.rowid";
            where = " WHERE d.payloads MATCH ?";
        } else if (q.user) {
            from = " FROM logins d";
            id = "d.event";
            where = " WHERE d.user = ?";
            distinct = true; // an event may try one user more than once
        } else {
            from = " FROM events d";
            id = "d.id";
            where = " WHERE 1";
        }
        const bool by_events = match.empty() && !q.user;
        if (!by_events && (q.ip || q.port))
            from += " JOIN events e ON e.id = " + id;
        const std::string e = by_events ? "d" : "e";
        // Fixed fragments only; every value the query brings is bound below, in this order.
        if (q.ip)
            where += " AND " + e + ".src = ?";
        if (q.port)
            where += " AND " + e + ".port = ?";
        if (q.user && !match.empty())
            where += " AND EXISTS (SELECT 1 FROM logins l WHERE l.user = ? AND l.event = " + id + ")";
        if (q.from)
            where += " AND " + id + " >= ?";
        if (q.to)
            where += " AND " + id + " < ?";
        const auto bind_all = [&](Statement& s) {
            int i = 1;
            if (!match.empty())
                s.bind(i++, match);
            else if (q.user)
                s.bind(i++, *q.user);
            if (q.ip)
                s.bind(i++, *q.ip);
            if (q.port)
                s.bind(i++, *q.port);
            if (q.user && !match.empty())
                s.bind(i++, *q.user);
            if (q.from)
                s.bind(i++, first_id(*q.from));
            if (q.to)
                s.bind(i++, first_id(*q.to));
            return i;
        };
        SearchPage page;
        if (!exec(db, "BEGIN"))
            return Result<SearchPage>::failure(error_text(db));
        const auto fail = [&] {
            const std::string why = error_text(db);
            exec(db, "ROLLBACK");
            return Result<SearchPage>::failure(why);
        };
        {
            Statement s(db, (distinct ? "SELECT count(DISTINCT " + id + ")" : std::string("SELECT count(*)")) + from +
                                where);
            if (!s)
                return fail();
            bind_all(s);
            if (s.step() != SQLITE_ROW)
                return fail();
            page.total = s.integer(0);
        }
        std::vector<std::int64_t> ids;
        {
            Statement s(db, std::string(distinct ? "SELECT DISTINCT " : "SELECT ") + id + from + where + " ORDER BY " +
                                id + " DESC LIMIT ? OFFSET ?");
            if (!s)
                return fail();
            const int i = bind_all(s);
            const std::int64_t size = q.page_size == 0 ? -1 : static_cast<std::int64_t>(q.page_size);
            s.bind(i, size).bind(i + 1, q.page_size == 0 ? 0 : static_cast<std::int64_t>((q.page - 1) * q.page_size));
            int rc;
            while ((rc = s.step()) == SQLITE_ROW)
                ids.push_back(s.integer(0));
            if (rc != SQLITE_DONE)
                return fail();
        }
        if (!events_of(ids, page.events))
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
            const std::string why = error_text(db);
            exec(db, "ROLLBACK");
            return Result<SourceTimeline>::failure(why);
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
        std::vector<std::int64_t> ids;
        {
            Statement s(db, "SELECT id FROM events WHERE src = ?1 ORDER BY id LIMIT ?2");
            if (!s)
                return fail();
            s.bind(1, ip).bind(2, static_cast<std::int64_t>(limit));
            while (s.step() == SQLITE_ROW)
                ids.push_back(s.integer(0));
        }
        {
            Statement s(db, "SELECT l.user || ' / ' || l.password, count(*) AS n FROM events e "
                            "JOIN logins l ON l.event = e.id WHERE e.src = ?1 "
                            "GROUP BY l.user, l.password ORDER BY n DESC, l.user, l.password");
            if (!s)
                return fail();
            s.bind(1, ip);
            while (s.step() == SQLITE_ROW)
                t.logins.push_back({s.text(0), s.integer(1)});
        }
        if (!events_of(ids, t.events))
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
    // The events of `ids`, in that order, with their logins.
    bool events_of(const std::vector<std::int64_t>& ids, std::vector<FoundEvent>& out) {
        Statement row(db, EVENT_SELECT);
        Statement logins(db, "SELECT user, password FROM logins WHERE event = ?1 ORDER BY seq");
        if (!row || !logins)
            return false;
        out.reserve(ids.size());
        for (const std::int64_t id : ids) {
            row.bind(1, id);
            if (row.step() == SQLITE_ROW) {
                out.push_back(event_from(row));
                logins.bind(1, id);
                while (logins.step() == SQLITE_ROW)
                    out.back().row.logins.push_back({logins.text(0), logins.text(1)});
                logins.reset();
            }
            row.reset();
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
    exec(db, "PRAGMA temp_store=MEMORY");
    exec(db, "PRAGMA cache_size=-16384");
    return std::make_unique<SqliteReader>(db, options.log_dir);
}

namespace {

// What one write transaction adds to the summary tables, gathered in memory per hour and
// written once at its end (the days summed from the hours): a few hundred upserts per batch
// instead of several per event.
struct Tally {
    struct Source {
        std::int64_t n = 0;
        EasternSeconds first = std::numeric_limits<EasternSeconds>::max();
        EasternSeconds last = std::numeric_limits<EasternSeconds>::min();
        std::string country;
        void merge(const Source& o) {
            n += o.n;
            first = std::min(first, o.first);
            last = std::max(last, o.last);
            country = std::max(country, o.country);
        }
    };
    struct Bucket {
        std::map<std::string, std::int64_t, std::less<>> severity, threat;
        std::map<std::int64_t, std::int64_t> port;
        std::map<std::pair<std::string, std::string>, std::int64_t> pair;
        std::map<std::string, Source, std::less<>> source;
        void merge(const Bucket& o) {
            for (const auto& [k, n] : o.severity)
                severity[k] += n;
            for (const auto& [k, n] : o.threat)
                threat[k] += n;
            for (const auto& [k, n] : o.port)
                port[k] += n;
            for (const auto& [k, n] : o.pair)
                pair[k] += n;
            for (const auto& [k, s] : o.source)
                source[k].merge(s);
        }
    };
    std::map<EasternSeconds, Bucket> hours;
    std::map<std::string, EasternSeconds, std::less<>> first_seen;

    template <class Map> static typename Map::mapped_type& at(Map& m, std::string_view key) {
        const auto it = m.find(key);
        return it != m.end() ? it->second : m.emplace(std::string(key), typename Map::mapped_type{}).first->second;
    }

    void add(const EventRow& row) {
        Bucket& b = hours[floor_to(row.time, SECONDS_PER_HOUR)];
        ++at(b.severity, row.severity);
        ++at(b.threat, row.threat_type);
        ++b.port[row.port];
        for (const Login& l : row.logins)
            ++b.pair[{l.user, l.password}];
        Source& s = at(b.source, row.src_ip);
        ++s.n;
        s.first = std::min(s.first, row.time);
        s.last = std::max(s.last, row.time);
        if (s.country < row.country)
            s.country = row.country;
        const auto seen = first_seen.find(row.src_ip);
        if (seen == first_seen.end())
            first_seen.emplace(row.src_ip, row.time);
        else
            seen->second = std::min(seen->second, row.time);
    }

    // A row indexed before the watcher's lookup came learns its country.
    void learn_country(EasternSeconds time, const std::string& src, const std::string& country) {
        Source& s = at(hours[floor_to(time, SECONDS_PER_HOUR)].source, src);
        s.country = std::max(s.country, country);
    }

    bool write(sqlite3* db) const {
        Statement sev(db, "INSERT INTO sum_severity VALUES (?1,?2,?3,?4) ON CONFLICT DO UPDATE SET n = n + excluded.n");
        Statement thr(db, "INSERT INTO sum_threat VALUES (?1,?2,?3,?4) ON CONFLICT DO UPDATE SET n = n + excluded.n");
        Statement prt(db, "INSERT INTO sum_port VALUES (?1,?2,?3,?4) ON CONFLICT DO UPDATE SET n = n + excluded.n");
        Statement par(db, "INSERT INTO sum_pair VALUES (?1,?2,?3,?4,?5) ON CONFLICT DO UPDATE SET n = n + excluded.n");
        Statement src(db, "INSERT INTO sum_source VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT DO UPDATE SET "
                          "n = n + excluded.n, first = min(first, excluded.first), last = max(last, excluded.last), "
                          "country = max(country, excluded.country)");
        Statement country(db, "UPDATE sum_source SET country = max(country, ?4) WHERE span = ?1 AND bucket = ?2 "
                              "AND src = ?3");
        Statement seen(db, "INSERT INTO sources VALUES (?1, ?2) ON CONFLICT DO UPDATE SET "
                           "first = min(first, excluded.first)");
        if (!sev || !thr || !prt || !par || !src || !country || !seen)
            return false;
        const auto run = [](Statement& s) {
            const bool ok = s.step() == SQLITE_DONE;
            s.reset();
            return ok;
        };
        const auto write_bucket = [&](EasternSeconds span, EasternSeconds at, const Bucket& b) {
            for (const auto& [k, n] : b.severity)
                if (!run(sev.bind(1, span).bind(2, at).bind(3, k).bind(4, n)))
                    return false;
            for (const auto& [k, n] : b.threat)
                if (!run(thr.bind(1, span).bind(2, at).bind(3, k).bind(4, n)))
                    return false;
            for (const auto& [k, n] : b.port)
                if (!run(prt.bind(1, span).bind(2, at).bind(3, k).bind(4, n)))
                    return false;
            for (const auto& [k, n] : b.pair)
                if (!run(par.bind(1, span).bind(2, at).bind(3, k.first).bind(4, k.second).bind(5, n)))
                    return false;
            for (const auto& [k, s] : b.source) {
                const bool ok = s.n > 0 ? run(src.bind(1, span)
                                                  .bind(2, at)
                                                  .bind(3, k)
                                                  .bind(4, s.n)
                                                  .bind(5, s.first)
                                                  .bind(6, s.last)
                                                  .bind(7, s.country))
                                        : run(country.bind(1, span).bind(2, at).bind(3, k).bind(4, s.country));
                if (!ok)
                    return false;
            }
            return true;
        };
        std::map<EasternSeconds, Bucket> days;
        for (const auto& [hour, b] : hours) {
            if (!write_bucket(SECONDS_PER_HOUR, hour, b))
                return false;
            days[floor_to(hour, SECONDS_PER_DAY)].merge(b);
        }
        for (const auto& [day, b] : days)
            if (!write_bucket(SECONDS_PER_DAY, day, b))
                return false;
        for (const auto& [ip, first] : first_seen)
            if (!run(seen.bind(1, ip).bind(2, first)))
                return false;
        return true;
    }
};

// The summaries of the buckets in [from, to) of each span made again from the events: after
// rows were removed, whose counts could be taken away but whose first and last seen could not.
bool recount(sqlite3* db, EasternSeconds from, EasternSeconds to) {
    static const char* const TABLES[] = {"sum_severity", "sum_source", "sum_pair", "sum_port", "sum_threat"};
    static const char* const FILLS[] = {
        "INSERT INTO sum_severity SELECT ?1, time - ((time % ?1) + ?1) % ?1 AS b, severity, count(*) FROM events "
        "WHERE id >= ?4 AND id < ?5 GROUP BY b, severity",
        "INSERT INTO sum_source SELECT ?1, time - ((time % ?1) + ?1) % ?1 AS b, src, count(*), min(time), max(time), "
        "max(country) FROM events WHERE id >= ?4 AND id < ?5 GROUP BY b, src",
        "INSERT INTO sum_pair SELECT ?1, e.time - ((e.time % ?1) + ?1) % ?1 AS b, l.user, l.password, count(*) "
        "FROM events e JOIN logins l ON l.event = e.id WHERE e.id >= ?4 AND e.id < ?5 GROUP BY b, l.user, l.password",
        "INSERT INTO sum_port SELECT ?1, time - ((time % ?1) + ?1) % ?1 AS b, port, count(*) FROM events "
        "WHERE id >= ?4 AND id < ?5 GROUP BY b, port",
        "INSERT INTO sum_threat SELECT ?1, time - ((time % ?1) + ?1) % ?1 AS b, threat, count(*) FROM events "
        "WHERE id >= ?4 AND id < ?5 GROUP BY b, threat",
    };
    for (const EasternSeconds span : SPANS) {
        const EasternSeconds lo = floor_to(from, span);
        const EasternSeconds hi = floor_to(to - 1, span) + span;
        for (std::size_t t = 0; t < std::size(TABLES); ++t) {
            Statement clear(db, std::string("DELETE FROM ") + TABLES[t] +
                                    " WHERE span = ?1 AND bucket >= ?2 AND "
                                    "bucket < ?3");
            Statement fill(db, FILLS[t]);
            if (!clear || !fill)
                return false;
            if (clear.bind(1, span).bind(2, lo).bind(3, hi).step() != SQLITE_DONE)
                return false;
            if (fill.bind(1, span).bind(4, first_id(lo)).bind(5, first_id(hi)).step() != SQLITE_DONE)
                return false;
        }
    }
    return true;
}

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

    // Brings the index up to the daily files: new lines of every file, rows of removed files
    // gone. An index without its secondary indexes (new, or its first build cut short) takes
    // the rows first with a large page cache and gets its indexes at the end.
    bool catch_up() {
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

    // Rows of daily files that are gone (retention, or removed by hand) go too. A log folder
    // that cannot be read removes nothing.
    bool prune() {
        if (!open())
            return false;
        std::error_code ec;
        if (!std::filesystem::is_directory(options.log_dir, ec))
            return true;
        std::vector<std::string> gone;
        for (const auto& [name, mark] : impl.files) {
            if (!std::filesystem::exists(options.log_dir / name, ec) && !ec)
                gone.push_back(name);
        }
        for (const auto& name : gone)
            if (!forget_file(name))
                return false;
        return true;
    }

    bool write(std::vector<FedLine> lines) {
        if (!open())
            return false;
        // Lines from the feed may repeat what the files gave: the index on places must stand.
        if (!impl.indexes_ready && !make_indexes())
            return false;
        return write_rows(parse(std::move(lines)));
    }

private:
    // Lines with what the rules make of them (nullopt: no row).
    struct Parsed {
        std::vector<FedLine> lines;
        std::vector<std::optional<EventRow>> rows;
    };
    Parsed parse(std::vector<FedLine> lines) const {
        Parsed p;
        p.rows.reserve(lines.size());
        for (const FedLine& l : lines) {
            const auto day = day_of_log_file(l.file);
            std::optional<EventRow> row = day ? row_from_line(l.line, options.classify, *day) : std::nullopt;
            if (row && !l.country.empty()) {
                row->country = l.country;
                row->network = l.network;
            }
            p.rows.push_back(std::move(row));
        }
        p.lines = std::move(lines);
        return p;
    }

    // The files are read in batches; each batch is parsed on a helper thread while the one
    // before is written, so a build takes both processors of a small machine.
    bool read_files() {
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

    bool make_indexes() {
        if (!exec(impl.db, "BEGIN IMMEDIATE") || !exec(impl.db, SECONDARY_INDEXES) || !exec(impl.db, "COMMIT"))
            return fail_write();
        impl.indexes_ready = true;
        return true;
    }

    // The next free id of the second `t`; false when that second is full (millions of lines
    // of one second: the rest of them are left out).
    static bool next_id(Statement& last, EasternSeconds t, std::int64_t& id) {
        last.bind(1, first_id(t)).bind(2, first_id(t + 1));
        id = first_id(t);
        if (last.step() == SQLITE_ROW && sqlite3_column_type(last.get(), 0) != SQLITE_NULL)
            id = last.integer(0) + 1;
        last.reset();
        return id < first_id(t + 1);
    }

    bool write_rows(const Parsed& parsed) {
        if (!exec(impl.db, "BEGIN IMMEDIATE"))
            return fail_write();
        Statement last(impl.db, "SELECT max(id) FROM events WHERE id >= ?1 AND id < ?2");
        Statement insert(impl.db, "INSERT OR IGNORE INTO events(id, file, off, time, src, port, threat, severity, "
                                  "protocol, country, network) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
        Statement text(impl.db, "INSERT INTO payloads(rowid, payload) VALUES (?1, ?2)");
        Statement update(impl.db, "UPDATE events SET country = ?3, network = ?4 "
                                  "WHERE file = ?1 AND off = ?2 AND country = '' RETURNING time, src");
        Statement login(impl.db, "INSERT INTO logins(event, seq, user, password) VALUES (?1,?2,?3,?4)");
        Statement new_file(impl.db, "INSERT INTO files(name, bytes) VALUES (?1, 0)");
        Statement file(impl.db, "UPDATE files SET bytes = ?2 WHERE id = ?1");
        if (!last || !insert || !text || !update || !login || !new_file || !file)
            return fail_write();
        std::map<std::string, Index::Impl::Mark> reached;
        Tally tally;
        for (std::size_t i = 0; i < parsed.lines.size(); ++i) {
            const FedLine& l = parsed.lines[i];
            if (!day_of_log_file(l.file))
                continue;
            auto known = reached.find(l.file);
            if (known == reached.end()) {
                const auto held = impl.files.find(l.file);
                if (held != impl.files.end()) {
                    known = reached.emplace(l.file, held->second).first;
                } else {
                    if (new_file.bind(1, l.file).step() != SQLITE_DONE)
                        return fail_write();
                    new_file.reset();
                    known = reached.emplace(l.file, Index::Impl::Mark{sqlite3_last_insert_rowid(impl.db), 0}).first;
                }
            }
            const std::int64_t file_id = known->second.id;
            // Only lines read one after another move the mark; one past a gap (lines the
            // index dropped) leaves the gap for the next catch-up.
            if (static_cast<std::int64_t>(l.offset) == known->second.bytes && !l.line.empty() && l.line.back() == '\n')
                known->second.bytes += static_cast<std::int64_t>(l.line.size());
            const std::optional<EventRow>& row = parsed.rows[i];
            if (!row)
                continue;
            std::int64_t id = 0;
            if (!next_id(last, row->time, id))
                continue;
            insert.bind(1, id)
                .bind(2, file_id)
                .bind(3, static_cast<std::int64_t>(l.offset))
                .bind(4, row->time)
                .bind(5, row->src_ip)
                .bind(6, row->port)
                .bind(7, row->threat_type)
                .bind(8, row->severity)
                .bind(9, row->protocol)
                .bind(10, row->country)
                .bind(11, row->network);
            if (insert.step() != SQLITE_DONE)
                return fail_write();
            insert.reset();
            if (sqlite3_changes(impl.db) == 1) {
                if (text.bind(1, id).bind(2, row->payload).step() != SQLITE_DONE)
                    return fail_write();
                text.reset();
                std::int64_t seq = 0;
                for (const Login& lg : row->logins) {
                    login.bind(1, id).bind(2, seq++).bind(3, lg.user).bind(4, lg.password);
                    if (login.step() != SQLITE_DONE)
                        return fail_write();
                    login.reset();
                }
                tally.add(*row);
            } else if (!l.country.empty()) {
                // Indexed from the file before the watcher's lookup came: keep what it learnt.
                update.bind(1, file_id)
                    .bind(2, static_cast<std::int64_t>(l.offset))
                    .bind(3, l.country)
                    .bind(4, l.network);
                int rc;
                while ((rc = update.step()) == SQLITE_ROW)
                    tally.learn_country(update.integer(0), update.text(1), l.country);
                if (rc != SQLITE_DONE)
                    return fail_write();
                update.reset();
            }
        }
        for (const auto& [name, mark] : reached) {
            if (file.bind(1, mark.id).bind(2, mark.bytes).step() != SQLITE_DONE)
                return fail_write();
            file.reset();
        }
        if (!tally.write(impl.db))
            return fail_write();
        last = {};
        insert = {};
        text = {};
        update = {};
        login = {};
        new_file = {};
        file = {};
        if (!exec(impl.db, "COMMIT"))
            return fail_write();
        for (const auto& [name, mark] : reached)
            impl.files[name] = mark;
        succeeded();
        return true;
    }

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

    bool forget_file(const std::string& name) {
        const auto known = impl.files.find(name);
        if (known == impl.files.end())
            return true;
        const std::int64_t file_id = known->second.id;
        if (!impl.indexes_ready && !make_indexes())
            return false;
        if (!exec(impl.db, "BEGIN IMMEDIATE"))
            return fail_write();
        Statement span(impl.db, "SELECT min(time), max(time) FROM events WHERE file = ?1");
        Statement sources(impl.db, "SELECT DISTINCT src FROM events WHERE file = ?1");
        if (!span || !sources || span.bind(1, file_id).step() != SQLITE_ROW)
            return fail_write();
        const bool any = sqlite3_column_type(span.get(), 0) != SQLITE_NULL;
        const EasternSeconds from = span.integer(0), to = span.integer(1) + 1;
        std::vector<std::string> ips;
        sources.bind(1, file_id);
        while (sources.step() == SQLITE_ROW)
            ips.push_back(sources.text(0));
        span = {};
        sources = {};
        static const char* const REMOVALS[] = {
            "DELETE FROM payloads WHERE rowid IN (SELECT id FROM events WHERE file = ?1)",
            "DELETE FROM logins WHERE event IN (SELECT id FROM events WHERE file = ?1)",
            "DELETE FROM events WHERE file = ?1",
            "DELETE FROM files WHERE id = ?1",
        };
        for (const char* sql : REMOVALS) {
            Statement s(impl.db, sql);
            if (!s || s.bind(1, file_id).step() != SQLITE_DONE)
                return fail_write();
        }
        if (any && !recount(impl.db, from, to))
            return fail_write();
        {
            Statement first(impl.db, "SELECT time FROM events WHERE src = ?1 ORDER BY id LIMIT 1");
            Statement set(impl.db, "UPDATE sources SET first = ?2 WHERE src = ?1");
            Statement drop(impl.db, "DELETE FROM sources WHERE src = ?1");
            if (!first || !set || !drop)
                return fail_write();
            for (const std::string& ip : ips) {
                Statement& s = first.bind(1, ip).step() == SQLITE_ROW ? set.bind(2, first.integer(0)) : drop;
                first.reset();
                if (s.bind(1, ip).step() != SQLITE_DONE)
                    return fail_write();
                s.reset();
            }
        }
        if (!exec(impl.db, "COMMIT"))
            return fail_write();
        impl.files.erase(name);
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
            const std::size_t n = std::min(queue.size(), std::max<std::size_t>(options.batch_lines, 1));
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
            w.write(std::move(batch));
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
