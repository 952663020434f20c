#pragma once
// One PostgreSQL connection (libpq). Not thread-safe (see db.h).
//
// Statements run later (Query::run_later, exec_later) wait in a queue and go out in one pipeline
// with the next statement whose rows are read, or with the commit: one round trip for all of them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "team_server/store/db.h"

struct pg_conn;
struct pg_result;

namespace velto::teamserver {

class PgDb final : public Db {
public:
    // Round trips to the database server, counted over the connections that share the counter.
    using RoundTrips = std::atomic<std::uint64_t>;
    // Connects with a libpq connection string ("postgresql://…"); the error never repeats it, since
    // it may hold a password. Each round trip it makes counts in `trips`, if given.
    static std::unique_ptr<PgDb> connect(const std::string& url, std::shared_ptr<RoundTrips> trips = nullptr);
    ~PgDb() override;

    Dialect dialect() const override { return Dialect::Postgres; }
    void exec(const char* sql) override;
    void exec_later(const char* sql) override;
    // Forgets the statements still waiting to go out (the step is being undone).
    void drop_later() { later_.clear(); }
    int changes() const override { return changes_; }

    // For a connection that LISTENs: waits up to `timeout_ms`, or until `wake_fd` is readable, for a
    // notification; those that came are added to `seen` when given.
    enum class Notice { Came, None, Broken };
    struct Notification {
        std::string channel;
        std::string payload;
    };
    Notice wait_for_notice(int wake_fd, int timeout_ms, std::vector<Notification>* seen = nullptr);

    // After a failure: whether the connection still works; `reconnect` opens it anew.
    bool broken() const;
    void reconnect();

    // "?" and "?N" parameters as PostgreSQL's "$N"; the number of parameters in `count`.
    static std::string dollar_parameters(std::string_view sql, int& count);

protected:
    Cursor& cursor(std::string_view sql) override;

private:
    class Statement;
    // A statement waiting to go out: a prepared one by name with its values, or plain SQL.
    struct Later {
        std::string name_or_sql;
        bool prepared = false;
        std::vector<std::string> values;
        std::vector<bool> nulls;
    };
    PgDb(pg_conn* conn, std::shared_ptr<RoundTrips> trips);
    void count_trip() {
        if (trips_) ++*trips_;
    }
    // Sends the waiting statements and then `last` (a prepared statement with its values, or plain
    // SQL) in one pipeline; the result of `last`, or an error thrown for the first that failed.
    pg_result* send_with_later(const Later& last);
    pg_conn* conn_;
    std::shared_ptr<RoundTrips> trips_;
    std::vector<Later> later_;
    int changes_ = 0;
    int next_name_ = 0;
    StatementCache<Statement> cache_;
};

}  // namespace velto::teamserver
