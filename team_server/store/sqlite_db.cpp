/*
 * Wraps one SQLite handle: exec runs plain SQL at once, while cursor compiles a statement when the
 * cache has none for its text and otherwise hands out the cached one. A statement is bound,
 * stepped with next, read by column and then reset for its next use. Failed calls that are checked
 * throw DbError with SQLite's message.
 */
#include "team_server/store/sqlite_db.h"

#include <sqlite3.h>

namespace velto::teamserver {

class SqliteDb::Statement final : public Cursor {
public:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    ~Statement() override { sqlite3_finalize(stmt_); }

    // SQLite copies the text here, so the caller's buffer may go away before the statement runs.
    void bind_text(int index, std::string_view text) override {
        check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    }
    void bind_integer(int index, std::int64_t number) override { check(sqlite3_bind_int64(stmt_, index, number)); }
    void bind_null(int index) override { check(sqlite3_bind_null(stmt_, index)); }

    bool next() override {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        raise();
    }

    std::int64_t integer(int column) const override { return sqlite3_column_int64(stmt_, column); }
    std::string text(int column) const override {
        // The text is fetched before its length, because fetching may convert the value and change
        // the byte count.
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        if (!bytes) return {};
        return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
    }
    bool is_null(int column) const override { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

    // The result is ignored because sqlite3_reset repeats the error of the last step. Cleared
    // parameters read as NULL, so no value carries over into the next use.
    void reset() noexcept override {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

private:
    void check(int rc) const {
        if (rc != SQLITE_OK) raise();
    }
    [[noreturn]] void raise() const { throw DbError(std::string("database: ") + sqlite3_errmsg(db_)); }

    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

namespace {

sqlite3* open_handle(const std::filesystem::path& file, int flags) {
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &handle, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite can leave a handle even when opening fails, so its message is copied before the
        // handle is closed.
        std::string why = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        sqlite3_close(handle);
        throw DbError("cannot open the database " + file.string() + ": " + why);
    }
    // The operator's command line and the running server share the file; wait for each other.
    sqlite3_busy_timeout(handle, 10'000);
    return handle;
}

}  // namespace

std::unique_ptr<SqliteDb> SqliteDb::open_read_only(const std::filesystem::path& file) {
    return std::unique_ptr<SqliteDb>(new SqliteDb(open_handle(file, SQLITE_OPEN_READONLY)));
}

std::unique_ptr<SqliteDb> SqliteDb::open(const std::filesystem::path& file) {
    std::unique_ptr<SqliteDb> db(new SqliteDb(open_handle(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)));
    db->exec("PRAGMA journal_mode=WAL");
    // An answered request is on disk: a stored event is never lost to a crash.
    db->exec("PRAGMA synchronous=FULL");
    // This setting belongs to the connection, not the file, so each writable open sets it.
    db->exec("PRAGMA foreign_keys=ON");
    return db;
}

SqliteDb::SqliteDb(sqlite3* db) : db_(db) {}

SqliteDb::~SqliteDb() {
    // Members are destroyed only after this body, and sqlite3_close refuses while statements are
    // not finalized.
    cache_.clear();
    sqlite3_close(db_);
}

void SqliteDb::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string why = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw DbError("database: " + why);
    }
}

Cursor& SqliteDb::cursor(std::string_view sql) {
    if (Statement* cached = cache_.find(sql)) return *cached;
    sqlite3_stmt* stmt = nullptr;
    // The length is passed, so the text needs no ending zero. Only its first statement is
    // compiled.
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK)
        throw DbError(std::string("database: ") + sqlite3_errmsg(db_));
    return cache_.add(sql, std::make_unique<Statement>(db_, stmt));
}

int SqliteDb::changes() const { return sqlite3_changes(db_); }

}  // namespace velto::teamserver
