/*
 * Wraps SQLite prepared statements, plus two connection helpers, for the history module. A
 * Statement owns its handle: it is move-only and is finalized when destroyed or overwritten by a
 * move. It holds null when preparing fails, which operator bool reports. bind returns the
 * statement so calls can chain. reset also clears the bindings, so a reused statement must be
 * bound again.
 */
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::history {

// A prepared statement that finalizes itself. Values go in only through bind().
class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, std::string_view sql) {
        // The SQL length is passed, so the text need not end in a zero byte.
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
            stmt = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(Statement&& o) noexcept : stmt(o.stmt) { o.stmt = nullptr; }
    Statement& operator=(Statement&& o) noexcept {
        if (this != &o) {
            sqlite3_finalize(stmt);
            stmt = o.stmt;
            o.stmt = nullptr;
        }
        return *this;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    explicit operator bool() const { return stmt != nullptr; }
    sqlite3_stmt* get() const { return stmt; }

    Statement& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(stmt, i, v);
        return *this;
    }
    Statement& bind(int i, std::string_view v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end before step.
        sqlite3_bind_text(stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(stmt); }
    void reset() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
    std::int64_t integer(int col) const { return sqlite3_column_int64(stmt, col); }
    std::string text(int col) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
        // The byte count keeps embedded zero bytes, and a NULL column gives an empty string.
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col))) : std::string();
    }

private:
    sqlite3_stmt* stmt = nullptr;
};

inline bool exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

inline std::string error_text(sqlite3* db) {
    // A null connection means opening could not allocate one, so there is no message to ask for.
    return db ? sqlite3_errmsg(db) : "out of memory";
}

} // namespace vantrel::history
