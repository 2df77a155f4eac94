/*
 * Builds the statistics for a window of hours ending at now from the per-hour and per-day summary
 * tables and the sources table, all inside one transaction so every figure reads the same state of
 * the database. pieces_of splits the window into up to three pieces: hours at each end and whole
 * days between. window_rows turns those pieces into a UNION ALL subquery with placeholders ?1 to
 * ?9, and bind_window fills them in the same order. Ports, threats and sources are ranked in SQL
 * with LIMIT ?10. Users, passwords and pairs are summed in memory and cut to TOP_LIMIT.
 */
#include "history/reader.h"

#include <algorithm>
#include <array>
#include <map>

namespace vantrel::history {
namespace {

// A stats window as the summaries hold it: hours at its ragged ends, whole days between.
// Always three pieces (span, from, to); unused ones are empty.
struct Piece {
    // The defaults make an unused piece match nothing: bucket >= 0 AND bucket < 0 selects no row.
    EasternSeconds span = SECONDS_PER_HOUR, from = 0, to = 0;
};
std::array<Piece, 3> pieces_of(const Window& w) {
    // day_from is the first day boundary at or after w.from. For example, from = 90000 floors to
    // 86400, which is below 90000, so day_from becomes 172800. A from that lies exactly on a
    // boundary stays where it is.
    EasternSeconds day_from = floor_to(w.from, SECONDS_PER_DAY);
    if (day_from < w.from)
        day_from += SECONDS_PER_DAY;
    // day_to is the last day boundary at or before w.to.
    const EasternSeconds day_to = floor_to(w.to, SECONDS_PER_DAY);
    // No whole day fits inside the window, so it is read from hour buckets only and the other two
    // pieces stay empty.
    if (day_from >= day_to)
        return {Piece{SECONDS_PER_HOUR, w.from, w.to}, Piece{}, Piece{}};
    // With from at 10:00 of day 1 and to at 15:00 of day 3, the pieces are: hours from 10:00 to
    // the end of day 1, then day 2 as one day bucket, then hours from 00:00 to 15:00 of day 3.
    return {Piece{SECONDS_PER_HOUR, w.from, day_from}, Piece{SECONDS_PER_DAY, day_from, day_to},
            Piece{SECONDS_PER_HOUR, day_to, w.to}};
}

// The rows of one summary table inside the window, as a subquery; binds ?1 to ?9.
std::string window_rows(const char* table, const char* columns) {
    std::string out = "(";
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            out += " UNION ALL ";
        // Piece i takes ?(3i+1) for the span, ?(3i+2) for from and ?(3i+3) for to. Piece 2 ends at
        // ?9, which leaves ?10 free for the callers' LIMIT.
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
    // The input comes from a std::map in key order, so the stable sort keeps equal counts in key
    // order.
    std::stable_sort(all.begin(), all.end(), [](const Count& a, const Count& b) { return a.count > b.count; });
    all.resize(std::min(all.size(), TOP_LIMIT));
    return all;
}

// The numbering must match window_rows, piece by piece.
void bind_window(Statement& s, const std::array<Piece, 3>& pieces) {
    for (int i = 0; i < 3; ++i)
        s.bind(3 * i + 1, pieces[i].span).bind(3 * i + 2, pieces[i].from).bind(3 * i + 3, pieces[i].to);
}

} // namespace

// Summaries only: the cost follows the hours and keys of the window, not its events.
Result<Stats> SqliteReader::stats(EasternSeconds now, int hours) {
    Stats st;
    const Window w = window_of(now, hours);
    st.from = w.from;
    st.to = w.to;
    const auto pieces = pieces_of(w);
    // Every query below runs inside this transaction. Each failure after it goes through fail, so
    // the transaction is rolled back.
    if (!exec(db, "BEGIN"))
        return Result<Stats>::failure(error_text(db));
    // The error text is read before the ROLLBACK, because running the ROLLBACK could replace the
    // message.
    const auto fail = [&] {
        const std::string why = error_text(db);
        exec(db, "ROLLBACK");
        return Result<Stats>::failure(why);
    };
    {
        // The hourly series always uses hour buckets across the whole window, whatever pieces_of
        // chose. The total is the sum of that series.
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
        // Each source's counts are summed across the pieces, keeping the greatest country, the
        // earliest first and the latest last. Ties on total are broken by src.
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
    // This helper returns false instead of calling fail, so both uses below share a single
    // rollback path.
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
        // String-keyed maps, so top_counts breaks ties alphabetically.
        std::map<std::string, std::int64_t> users, passwords;
        std::vector<Count> pairs;
        while (s.step() == SQLITE_ROW) {
            const std::string user = s.text(0), password = s.text(1);
            const std::int64_t n = s.integer(2);
            users[user] += n;
            passwords[password] += n;
            // Rows arrive in (user, password) order, so the stable sort below keeps tied pairs in
            // that order.
            pairs.push_back({user + " / " + password, n}); // in (user, password) order
        }
        st.top_users = top_counts(users);
        st.top_passwords = top_counts(passwords);
        std::stable_sort(pairs.begin(), pairs.end(), [](const Count& a, const Count& b) { return a.count > b.count; });
        pairs.resize(std::min(pairs.size(), TOP_LIMIT));
        st.top_pairs = std::move(pairs);
    }
    // If either ranking fails to prepare, the transaction is rolled back.
    if (!top("SELECT port, sum(n) AS total FROM " + window_rows("sum_port", "port, n") +
                 " GROUP BY port ORDER BY total DESC, port LIMIT ?10",
             st.top_ports) ||
        !top("SELECT threat, sum(n) AS total FROM " + window_rows("sum_threat", "threat, n") +
                 " GROUP BY threat ORDER BY total DESC, threat LIMIT ?10",
             st.top_threat_types))
        return fail();
    {
        // Each source is counted on the day of its first sighting. The double modulo floors
        // negative times downward: first = -3600 gives ((-3600 % 86400) + 86400) % 86400 = 82800,
        // so d = -86400.
        Statement s(db, "SELECT first - ((first % 86400) + 86400) % 86400 AS d, count(*) FROM sources "
                        "WHERE first >= ?1 AND first < ?2 GROUP BY d ORDER BY d");
        if (!s)
            return fail();
        s.bind(1, w.from).bind(2, w.to);
        while (s.step() == SQLITE_ROW)
            st.new_sources.push_back({s.integer(0), s.integer(1)});
    }
    // Ends the read transaction. Its result is not checked.
    exec(db, "COMMIT");
    return Result<Stats>::success(std::move(st));
}

} // namespace vantrel::history
