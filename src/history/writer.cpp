// The writing of rows (the watcher's batches and the files' lines, with their summaries)
// and the removal of the rows of daily files that are gone.
#include "history/index_store.h"
#include "history/summaries.h"

#include "core/app_files.h"

#include <iostream>

namespace vantrel::history {

// Rows of daily files that are gone (retention, or removed by hand) go too. A log folder
// that cannot be read removes nothing.
bool Writer::prune() {
    if (!open())
        return false;
    std::error_code ec;
    if (!std::filesystem::is_directory(options.log_dir, ec))
        return true;
    // Names are collected first because forget_file erases entries from impl.files, which this
    // loop is walking.
    std::vector<std::string> gone;
    for (const auto& [name, mark] : impl.files) {
        // A file whose existence check fails with an error is kept.
        if (!std::filesystem::exists(options.log_dir / name, ec) && !ec)
            gone.push_back(name);
    }
    // Each file is forgotten in its own transaction. The first failure stops the pass, and files
    // forgotten before it stay forgotten.
    for (const auto& name : gone)
        if (!forget_file(name))
            return false;
    return true;
}

bool Writer::write(std::vector<FedLine> lines) {
    if (!open())
        return false;
    // Lines from the feed may repeat what the files gave: the index on places must stand.
    if (!impl.indexes_ready && !make_indexes())
        return false;
    return write_rows(parse(std::move(lines)));
}

// rows[i] always pairs with lines[i]. A line whose file gives no day, or that does not parse,
// keeps its place as nullopt. A country or network that came with the line replaces the parsed one
// only when it is non-empty.
Writer::Parsed Writer::parse(std::vector<FedLine> lines) const {
    Parsed p;
    p.rows.reserve(lines.size());
    for (const FedLine& l : lines) {
        const auto day = day_of_log_file(l.file);
        std::optional<EventRow> row = day ? row_from_line(l.line, options.classify, *day) : std::nullopt;
        if (row && !l.country.empty())
            row->country = l.country;
        if (row && !l.network.empty())
            row->network = l.network;
        p.rows.push_back(std::move(row));
    }
    // The lines are moved only after the loop, because l refers into them.
    p.lines = std::move(lines);
    return p;
}

// The next free id of the second `t`; false when that second is full (millions of lines
// of one second: the rest of them are left out).
bool Writer::next_id(Statement& last, EasternSeconds t, std::int64_t& id) {
    // The ids of second t lie in [first_id(t), first_id(t+1)). max(id) is NULL when the second has
    // no rows yet, and then the first id is used.
    last.bind(1, first_id(t)).bind(2, first_id(t + 1));
    id = first_id(t);
    if (last.step() == SQLITE_ROW && sqlite3_column_type(last.get(), 0) != SQLITE_NULL)
        id = last.integer(0) + 1;
    last.reset();
    return id < first_id(t + 1);
}

bool Writer::write_rows(const Parsed& parsed) {
    // IMMEDIATE takes the write lock when the transaction begins rather than at its first write.
    if (!exec(impl.db, "BEGIN IMMEDIATE"))
        return fail_write();
    Statement last(impl.db, "SELECT max(id) FROM events WHERE id >= ?1 AND id < ?2");
    // OR IGNORE skips a row that clashes with a unique constraint. sqlite3_changes then reports 0,
    // which the check further down relies on.
    Statement insert(impl.db, "INSERT OR IGNORE INTO events(id, file, off, time, src, port, threat, severity, "
                              "protocol, country, network) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
    Statement text(impl.db, "INSERT INTO payloads(rowid, payload, keys) VALUES (?1, ?2, ?3)");
    // RETURNING hands back the time and src of each row it filled in, so the summaries can learn
    // the country too. Rows that already have a country are left alone.
    Statement update(impl.db, "UPDATE events SET country = ?3, network = ?4 "
                              "WHERE file = ?1 AND off = ?2 AND country = '' RETURNING time, src");
    Statement login(impl.db, "INSERT INTO logins(event, seq, user, password) VALUES (?1,?2,?3,?4)");
    Statement new_file(impl.db, "INSERT INTO files(name, bytes) VALUES (?1, 0)");
    Statement file(impl.db, "UPDATE files SET bytes = ?2 WHERE id = ?1");
    if (!last || !insert || !text || !update || !login || !new_file || !file)
        return fail_write();
    // These marks are working copies. impl.files takes them only after COMMIT, so after a rollback
    // the in-memory marks still match the database.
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
                // A file seen for the first time gets a row with 0 bytes, and its id comes from
                // last_insert_rowid.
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
        // When the second is full the row is dropped, although the mark has already moved past its
        // line.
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
        // The payload, the logins and the tally are written only for a newly inserted row, so a
        // repeated line is never counted twice.
        if (sqlite3_changes(impl.db) == 1) {
            if (text.bind(1, id).bind(2, row->payload).bind(3, key_terms(*row)).step() != SQLITE_DONE)
                return fail_write();
            text.reset();
            std::int64_t seq = 0;
            // Logins are numbered from 0 within each event.
            for (const Login& lg : row->logins) {
                login.bind(1, id).bind(2, seq++).bind(3, lg.user).bind(4, lg.password);
                if (login.step() != SQLITE_DONE)
                    return fail_write();
                login.reset();
            }
            tally.add(*row);
        } else if (!l.country.empty()) {
            // Indexed from the file before the watcher's lookup came: keep what it learnt.
            update.bind(1, file_id).bind(2, static_cast<std::int64_t>(l.offset)).bind(3, l.country).bind(4, l.network);
            int rc;
            while ((rc = update.step()) == SQLITE_ROW)
                tally.learn_country(update.integer(0), update.text(1), l.country);
            if (rc != SQLITE_DONE)
                return fail_write();
            update.reset();
        }
    }
    // The new byte marks are stored in the same transaction as the rows they cover.
    for (const auto& [name, mark] : reached) {
        if (file.bind(1, mark.id).bind(2, mark.bytes).step() != SQLITE_DONE)
            return fail_write();
        file.reset();
    }
    if (!tally.write(impl.db))
        return fail_write();
    // Every prepared statement of the batch is released before COMMIT.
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
    // Clears the failure state so a later failure is reported again.
    succeeded();
    return true;
}

bool Writer::forget_file(const std::string& name) {
    // A name that is not known is treated as already forgotten.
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
    // min(time) is NULL when the file has no events. any is then false and the recount is skipped.
    const bool any = sqlite3_column_type(span.get(), 0) != SQLITE_NULL;
    // to is max + 1 so that the half-open range [from, to) includes the last second.
    const EasternSeconds from = span.integer(0), to = span.integer(1) + 1;
    // The addresses are read before the deletions, so their rows in sources can be corrected
    // afterwards.
    std::vector<std::string> ips;
    sources.bind(1, file_id);
    while (sources.step() == SQLITE_ROW)
        ips.push_back(sources.text(0));
    span = {};
    sources = {};
    // Payloads and logins are found through events, so they are deleted before the events, and the
    // file row goes last.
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
        // The time of the lowest-id remaining event of the address becomes its first sighting.
        // When the address has no event left, its row in sources is deleted.
        Statement first(impl.db, "SELECT time FROM events WHERE src = ?1 ORDER BY id LIMIT 1");
        Statement set(impl.db, "UPDATE sources SET first = ?2 WHERE src = ?1");
        Statement drop(impl.db, "DELETE FROM sources WHERE src = ?1");
        if (!first || !set || !drop)
            return fail_write();
        for (const std::string& ip : ips) {
            // Picks the update, with the time bound, or the delete. Both take the address as ?1.
            Statement& s = first.bind(1, ip).step() == SQLITE_ROW ? set.bind(2, first.integer(0)) : drop;
            first.reset();
            if (s.bind(1, ip).step() != SQLITE_DONE)
                return fail_write();
            s.reset();
        }
    }
    if (!exec(impl.db, "COMMIT"))
        return fail_write();
    // The file leaves impl.files only after the commit succeeds.
    impl.files.erase(name);
    return true;
}

bool Writer::fail_write() {
    // The error text is read before the ROLLBACK, which could replace it.
    const std::string why = error_text(impl.db);
    exec(impl.db, "ROLLBACK");
    impl.missed_lines = true;
    report_failure("cannot be written (" + why + ")");
    return false;
}

void Writer::report_failure(const std::string& what) {
    failing = true;
    impl.missed_lines = true;
    // The message is printed once per run of failures. succeeded() clears said_failure, so the
    // next failure after a success is printed again.
    if (impl.said_failure)
        return;
    impl.said_failure = true;
    std::cerr << "Honeypot Vantrel: history index " << options.database.string() << " " << what
              << "; it falls behind the logs until it can be written again\n";
}

void Writer::succeeded() {
    failing = false;
    impl.said_failure = false;
}

} // namespace vantrel::history
