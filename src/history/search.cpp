#include "history/reader.h"

#include "core/app_files.h"

#include <algorithm>
#include <fstream>
#include <limits>

namespace vantrel::history {
namespace {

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

// Words of a search as an FTS5 query on the payload column: each one a quoted phrase, so
// no operator or column filter of the query syntax can come from outside.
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
                out += " AND ";
            out += "payload : \"";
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

} // namespace

// The matches are walked in id order (newest first) on one index, so a page needs no sort:
// a lone address, port or user on its b-tree index; words, or more than one key, on the
// full-text index, whose key column holds each event's address, port and users as terms,
// so that the index merges the terms instead of testing every row of the widest one. A
// time range is a range of ids on any of them. The walk counts the matches up to
// COUNT_LIMIT (or to the page's end, when further) and keeps only the page's.
Result<SearchPage> SqliteReader::search(const SearchQuery& q) {
    std::string match;
    if (q.text)
        match = match_expression(*q.text);
    const int keys = int{q.ip.has_value()} + int{q.port.has_value()} + int{q.user.has_value()};
    std::string sql;
    std::string id;
    if (!match.empty() || keys > 1) {
        const auto add = [&](const std::string& term) {
            if (!match.empty())
                match += " AND ";
            match += "keys : \"" + term + "\"";
        };
        if (q.ip)
            add(key_term('s', *q.ip));
        if (q.port)
            add(key_term('p', std::to_string(*q.port)));
        if (q.user)
            add(key_term('u', *q.user));
        id = "rowid";
        sql = "SELECT rowid FROM payloads WHERE payloads MATCH ?";
    } else if (q.user) {
        // An event may try one user more than once.
        id = "event";
        sql = "SELECT DISTINCT event FROM logins WHERE user = ?";
    } else {
        id = "id";
        sql = "SELECT id FROM events WHERE ";
        sql += q.ip ? "src = ?" : q.port ? "port = ?" : "1";
    }
    if (q.from)
        sql += " AND " + id + " >= ?";
    if (q.to)
        sql += " AND " + id + " < ?";
    sql += " ORDER BY " + id + " DESC LIMIT ?";
    const std::size_t offset = q.page_size == 0 ? 0 : (q.page - 1) * q.page_size;
    const std::size_t end = q.page_size == 0 ? std::numeric_limits<std::size_t>::max() : offset + q.page_size;
    // One past the figure that is counted: reaching it means there are more.
    const std::int64_t walk =
        q.page_size == 0 ? -1 : static_cast<std::int64_t>(std::max<std::size_t>(COUNT_LIMIT, end)) + 1;

    SearchPage page;
    if (!exec(db, "BEGIN"))
        return Result<SearchPage>::failure(error_text(db));
    const auto fail = [&] {
        const std::string why = error_text(db);
        exec(db, "ROLLBACK");
        return Result<SearchPage>::failure(why);
    };
    std::vector<std::int64_t> ids;
    {
        Statement s(db, sql);
        if (!s)
            return fail();
        // Every value the query brings is bound, in the order of the fragments above.
        int i = 1;
        if (!match.empty())
            s.bind(i++, match);
        else if (q.user)
            s.bind(i++, *q.user);
        else if (q.ip)
            s.bind(i++, *q.ip);
        else if (q.port)
            s.bind(i++, *q.port);
        if (q.from)
            s.bind(i++, first_id(*q.from));
        if (q.to)
            s.bind(i++, first_id(*q.to));
        s.bind(i, walk);
        std::size_t n = 0;
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
            if (n >= offset && n < end)
                ids.push_back(s.integer(0));
            ++n;
        }
        if (rc != SQLITE_DONE)
            return fail();
        if (walk >= 0 && static_cast<std::int64_t>(n) == walk) {
            page.total = walk - 1;
            page.more = true;
        } else {
            page.total = static_cast<std::int64_t>(n);
        }
    }
    if (!events_of(ids, page.events))
        return fail();
    exec(db, "COMMIT");
    return Result<SearchPage>::success(std::move(page));
}

Result<SourceTimeline> SqliteReader::source(const std::string& ip, std::size_t limit) {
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

std::string SqliteReader::line_of(const EventRow& row) {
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

// The events of `ids`, in that order, with their logins.
bool SqliteReader::events_of(const std::vector<std::int64_t>& ids, std::vector<FoundEvent>& out) {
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

std::unique_ptr<Reader> make_reader(sqlite3* db, std::filesystem::path log_dir) {
    return std::make_unique<SqliteReader>(db, std::move(log_dir));
}

} // namespace vantrel::history
