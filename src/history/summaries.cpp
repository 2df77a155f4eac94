/*
 * Turns a Tally gathered in memory into rows of the summary tables, and rebuilds summary buckets
 * from the events. Tally::write prepares one upsert per table and writes every hour bucket at the
 * hour span. It merges the hours into their days and writes those at the day span, then folds each
 * first sighting into sources. Because the upserts add counts to rows already there, successive
 * batches accumulate. recount deletes and refills, for every span and summary table, each bucket
 * that a time range touches, working from the events whose ids fall in that range.
 */
#include "history/summaries.h"

namespace vantrel::history {

bool Tally::write(sqlite3* db) const {
    // On a conflict the new count is added to the stored one, so a bucket written by several
    // batches holds their sum.
    Statement sev(db, "INSERT INTO sum_severity VALUES (?1,?2,?3,?4) ON CONFLICT DO UPDATE SET n = n + excluded.n");
    Statement thr(db, "INSERT INTO sum_threat VALUES (?1,?2,?3,?4) ON CONFLICT DO UPDATE SET n = n + excluded.n");
    Statement prt(db, "INSERT INTO sum_port VALUES (?1,?2,?3,?4) ON CONFLICT DO UPDATE SET n = n + excluded.n");
    Statement par(db, "INSERT INTO sum_pair VALUES (?1,?2,?3,?4,?5) ON CONFLICT DO UPDATE SET n = n + excluded.n");
    // first keeps the minimum, last the maximum, and country the greatest string, so a non-empty
    // country prevails over an empty one.
    Statement src(db, "INSERT INTO sum_source VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT DO UPDATE SET "
                      "n = n + excluded.n, first = min(first, excluded.first), last = max(last, excluded.last), "
                      "country = max(country, excluded.country)");
    // Only changes the country of a row that already exists. When no row matches, nothing is
    // created.
    Statement country(db, "UPDATE sum_source SET country = max(country, ?4) WHERE span = ?1 AND bucket = ?2 "
                          "AND src = ?3");
    Statement seen(db, "INSERT INTO sources VALUES (?1, ?2) ON CONFLICT DO UPDATE SET "
                       "first = min(first, excluded.first)");
    if (!sev || !thr || !prt || !par || !src || !country || !seen)
        return false;
    // The statement is reset even after a failed step, so it can take new bindings.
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
            // An entry with n == 0 was made only by learn_country, with no event behind it. It
            // updates the country of an existing row and adds no row.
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
    // Days are summed from the hours. For example, the buckets at 01:00 and 05:00 of one day
    // become a single day bucket with their counts added, the earlier first and the later last.
    std::map<EasternSeconds, Bucket> days;
    for (const auto& [hour, b] : hours) {
        if (!write_bucket(SECONDS_PER_HOUR, hour, b))
            return false;
        days[floor_to(hour, SECONDS_PER_DAY)].merge(b);
    }
    for (const auto& [day, b] : days)
        if (!write_bucket(SECONDS_PER_DAY, day, b))
            return false;
    // Each address keeps the earliest of its stored and new first sightings.
    for (const auto& [ip, first] : first_seen)
        if (!run(seen.bind(1, ip).bind(2, first)))
            return false;
    return true;
}

// The summaries of the buckets in [from, to) of each span made again from the events: after
// rows were removed, whose counts could be taken away but whose first and last seen could not.
bool recount(sqlite3* db, EasternSeconds from, EasternSeconds to) {
    // TABLES and FILLS pair up by index, so both lists must stay in the same order.
    static const char* const TABLES[] = {"sum_severity", "sum_source", "sum_pair", "sum_port", "sum_threat"};
    // Each fill buckets events by time, flooring negative times downward, and takes the events by
    // id range: ?1 is the span and ?4 and ?5 are the id bounds.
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
        // lo and hi widen the range to whole buckets. With span 3600, from = 5400 and to = 7201,
        // lo = 3600 and hi = 7200 + 3600 = 10800.
        const EasternSeconds lo = floor_to(from, span);
        const EasternSeconds hi = floor_to(to - 1, span) + span;
        for (std::size_t t = 0; t < std::size(TABLES); ++t) {
            Statement clear(db, std::string("DELETE FROM ") + TABLES[t] +
                                    " WHERE span = ?1 AND bucket >= ?2 AND "
                                    "bucket < ?3");
            Statement fill(db, FILLS[t]);
            if (!clear || !fill)
                return false;
            // The buckets are cleared before they are refilled, so events that remain in them are
            // counted afresh rather than added on top.
            if (clear.bind(1, span).bind(2, lo).bind(3, hi).step() != SQLITE_DONE)
                return false;
            // Events with a time in [lo, hi) are taken by their ids, from first_id(lo) up to but
            // not including first_id(hi).
            if (fill.bind(1, span).bind(4, first_id(lo)).bind(5, first_id(hi)).step() != SQLITE_DONE)
                return false;
        }
    }
    return true;
}

} // namespace vantrel::history
