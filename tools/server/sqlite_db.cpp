#include "tools/server/sqlite_db.h"

#include <sqlite3.h>

namespace velto::teamserver {

Query::~Query() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

void Query::raise() const { throw DbError(std::string("database: ") + sqlite3_errmsg(db_)); }

Query& Query::bind(int index, std::string_view text) {
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK)
        raise();
    return *this;
}

Query& Query::bind(int index, std::int64_t number) {
    if (sqlite3_bind_int64(stmt_, index, number) != SQLITE_OK) raise();
    return *this;
}

Query& Query::bind(int index, std::optional<std::int64_t> number) {
    return number ? bind(index, *number) : bind_null(index);
}

Query& Query::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) raise();
    return *this;
}

bool Query::next() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    raise();
}

void Query::run() {
    while (next()) {
    }
}

std::int64_t Query::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Query::text(int column) const {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!bytes) return {};
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool Query::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::unique_ptr<Db> Db::open(const std::filesystem::path& file) {
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &handle,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        std::string why = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        sqlite3_close(handle);
        throw DbError("cannot open the database " + file.string() + ": " + why);
    }
    std::unique_ptr<Db> db(new Db(handle));
    // The operator's command line and the running server share the file; wait for each other.
    sqlite3_busy_timeout(handle, 10'000);
    db->exec("PRAGMA journal_mode=WAL");
    // An answered request is on disk: a stored event is never lost to a crash.
    db->exec("PRAGMA synchronous=FULL");
    db->exec("PRAGMA foreign_keys=ON");
    return db;
}

Db::~Db() {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
}

void Db::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string why = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw DbError("database: " + why);
    }
}

Query Db::query(const char* sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
            throw DbError(std::string("database: ") + sqlite3_errmsg(db_));
        it = cache_.emplace(sql, stmt).first;
    }
    return Query(db_, it->second);
}

std::int64_t Db::last_insert_id() const { return sqlite3_last_insert_rowid(db_); }

int Db::changes() const { return sqlite3_changes(db_); }

}  // namespace velto::teamserver
