#pragma once
// One SQLite connection in WAL mode with full syncs (the store may lower them and sync itself), or a
// read-only one. Not thread-safe (see db.h).
#include <filesystem>
#include <memory>

#include "team_server/store/db.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velto::teamserver {

class SqliteDb final : public Db {
public:
    // Opens (creating when missing) the database file.
    static std::unique_ptr<SqliteDb> open(const std::filesystem::path& file);
    // Opens the existing database file for reading only.
    static std::unique_ptr<SqliteDb> open_read_only(const std::filesystem::path& file);
    ~SqliteDb() override;

    Dialect dialect() const override { return Dialect::Sqlite; }
    void exec(const char* sql) override;
    int changes() const override;

protected:
    Cursor& cursor(std::string_view sql) override;

private:
    class Statement;
    explicit SqliteDb(sqlite3* db);
    sqlite3* db_;
    StatementCache<Statement> cache_;
};

}  // namespace velto::teamserver
