#pragma once
// One PostgreSQL connection (libpq). Not thread-safe (see db.h).
#include <memory>
#include <string>

#include "tools/server/db.h"

struct pg_conn;

namespace velto::teamserver {

class PgDb final : public Db {
public:
    // Connects with a libpq connection string ("postgresql://…"); the error never repeats it, since
    // it may hold a password.
    static std::unique_ptr<PgDb> connect(const std::string& url);
    ~PgDb() override;

    Dialect dialect() const override { return Dialect::Postgres; }
    void exec(const char* sql) override;
    int changes() const override { return changes_; }

    // After a failure: whether the connection still works; `reconnect` opens it anew.
    bool broken() const;
    void reconnect();

    // "?" and "?N" parameters as PostgreSQL's "$N"; the number of parameters in `count`.
    static std::string dollar_parameters(std::string_view sql, int& count);

protected:
    Cursor& cursor(std::string_view sql) override;

private:
    class Statement;
    explicit PgDb(pg_conn* conn);
    pg_conn* conn_;
    int changes_ = 0;
    int next_name_ = 0;
    StatementCache<Statement> cache_;
};

}  // namespace velto::teamserver
