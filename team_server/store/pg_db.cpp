/*
 * Implements the Db interface on libpq. A statement's text is rewritten to numbered parameters,
 * prepared once per session and cached; a Query then binds values as text and steps over a result
 * already fetched whole. Statements given to run_later or exec_later wait in later_ and travel in
 * one pipeline ahead of the next statement executed, so their failures surface there. The cache
 * and the queue belong to one session, and reconnect empties both before the connection is used
 * again.
 */
#include "team_server/store/pg_db.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace velto::teamserver {
namespace {

std::string trimmed_message(const char* text) {
    std::string out = text ? text : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    // libpq's texts may span lines; the server's failures are one line.
    for (char& c : out)
        if (c == '\n') c = ' ';
    return out;
}

// Throws for a result that is not a success; conflicts between steps are told apart.
void check_result(PGresult* res, pg_conn* conn) {
    // Success leaves the result with the caller; failure frees it before throwing. A null result
    // counts as a failure, because PQresultStatus reports it as a fatal error, and the message
    // then comes from the connection.
    const auto status = PQresultStatus(res);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    std::string why = trimmed_message(res ? PQresultErrorMessage(res) : PQerrorMessage(conn));
    if (why.empty()) why = trimmed_message(PQerrorMessage(conn));
    // These are the SQLSTATE codes for a serialization failure and a deadlock. They are compared
    // before PQclear, since state points into the result.
    const bool conflict = state && (std::strcmp(state, "40001") == 0 || std::strcmp(state, "40P01") == 0);
    PQclear(res);
    if (conflict) throw DbConflict("database: " + why);
    throw DbError("database: " + why);
}

}  // namespace

class PgDb::Statement final : public Cursor {
public:
    Statement(PgDb& db, std::string name, int params)
        : db_(db), name_(std::move(name)), values_(params), nulls_(params, false) {}
    ~Statement() override { PQclear(result_); }

    // A one-byte NUL grows to three bytes, so the search resumes 3 further on: a value of 3 bytes
    // with one NUL inside is sent as 5.
    void bind_text(int index, std::string_view text) override {
        std::string& slot = place(index);
        slot.assign(text);
        // PostgreSQL's text cannot hold a NUL character; it is kept visible as U+FFFD.
        for (std::size_t at = slot.find('\0'); at != std::string::npos; at = slot.find('\0', at + 3))
            slot.replace(at, 1, "\xEF\xBF\xBD");
    }
    void bind_integer(int index, std::int64_t number) override { place(index) = std::to_string(number); }
    void bind_null(int index) override {
        place(index);
        nulls_.at(static_cast<std::size_t>(index - 1)) = true;
    }

    // The first call executes and stands on row 0; later calls only move through the fetched rows.
    // Two rows give true, true, false, and no rows give false at once. After reset the next call
    // executes again.
    bool next() override {
        if (!result_) {
            execute();
            row_ = 0;
        } else {
            ++row_;
        }
        return row_ < PQntuples(result_);
    }

    std::int64_t integer(int column) const override {
        const char* v = PQgetvalue(result_, row_, column);
        return v ? std::strtoll(v, nullptr, 10) : 0;
    }
    std::string text(int column) const override {
        return std::string(PQgetvalue(result_, row_, column),
                           static_cast<std::size_t>(PQgetlength(result_, row_, column)));
    }
    bool is_null(int column) const override { return PQgetisnull(result_, row_, column) != 0; }

    // Copies the name and values, because the Query resets this statement when it goes out of
    // scope, which can be long before the copy is sent. The count behind changes() is not touched.
    void run_later() override { db_.later_.push_back(Later{name_, true, values_, nulls_}); }

    void reset() noexcept override {
        PQclear(result_);
        result_ = nullptr;
        for (auto& v : values_) v.clear();
        nulls_.assign(values_.size(), false);
    }

private:
    // Clears the null mark, so that a value bound after bind_null counts; bind_null therefore sets
    // its mark after calling this.
    std::string& place(int index) {
        if (index < 1 || static_cast<std::size_t>(index) > values_.size())
            throw DbError("database: parameter " + std::to_string(index) + " is out of range");
        nulls_[static_cast<std::size_t>(index - 1)] = false;
        return values_[static_cast<std::size_t>(index - 1)];
    }

    void execute() {
        PGresult* res = nullptr;
        if (db_.later_.empty()) {
            std::vector<const char*> pointers(values_.size());
            for (std::size_t i = 0; i < values_.size(); ++i) pointers[i] = nulls_[i] ? nullptr : values_[i].c_str();
            db_.count_trip();
            res = PQexecPrepared(db_.conn_, name_.c_str(), static_cast<int>(pointers.size()), pointers.data(), nullptr,
                                 nullptr, 0);
            check_result(res, db_.conn_);
        } else {
            res = db_.send_with_later(Later{name_, true, values_, nulls_});
        }
        result_ = res;
        const char* tuples = PQcmdTuples(res);
        db_.changes_ = tuples && *tuples ? std::atoi(tuples) : 0;
    }

    PgDb& db_;
    std::string name_;
    std::vector<std::string> values_;
    std::vector<bool> nulls_;
    PGresult* result_ = nullptr;
    int row_ = 0;
};

std::unique_ptr<PgDb> PgDb::connect(const std::string& url, std::shared_ptr<RoundTrips> trips) {
    pg_conn* conn = PQconnectdb(url.c_str());
    if (!conn) throw DbError("cannot reach the PostgreSQL database: out of memory");
    if (PQstatus(conn) != CONNECTION_OK) {
        const std::string why = trimmed_message(PQerrorMessage(conn));
        PQfinish(conn);
        throw DbError("cannot reach the PostgreSQL database: " + why);
    }
    std::unique_ptr<PgDb> db(new PgDb(conn, std::move(trips)));
    db->exec("SET client_encoding = 'UTF8'; SET client_min_messages = warning");
    return db;
}

PgDb::PgDb(pg_conn* conn, std::shared_ptr<RoundTrips> trips) : conn_(conn), trips_(std::move(trips)) {}

PgDb::~PgDb() {
    cache_.clear();
    PQfinish(conn_);
}

void PgDb::exec(const char* sql) {
    PGresult* res = nullptr;
    if (later_.empty()) {
        count_trip();
        res = PQexec(conn_, sql);
        check_result(res, conn_);
    } else {
        res = send_with_later(Later{sql, false, {}, {}});
    }
    const char* tuples = PQcmdTuples(res);
    changes_ = tuples && *tuples ? std::atoi(tuples) : 0;
    PQclear(res);
}

void PgDb::exec_later(const char* sql) { later_.push_back(Later{sql, false, {}, {}}); }

PGresult* PgDb::send_with_later(const Later& last) {
    // The queue is emptied before sending, so a failure does not leave the same statements waiting
    // for the next call.
    std::vector<Later> batch = std::move(later_);
    later_.clear();
    batch.push_back(last);
    const auto gone = [&](const char* what) {
        throw DbError(std::string("database: ") + what + ": " + trimmed_message(PQerrorMessage(conn_)));
    };
    if (PQenterPipelineMode(conn_) != 1) gone("cannot send statements together");
    count_trip();
    for (const Later& l : batch) {
        int sent = 0;
        if (l.prepared) {
            std::vector<const char*> pointers(l.values.size());
            for (std::size_t i = 0; i < l.values.size(); ++i) pointers[i] = l.nulls[i] ? nullptr : l.values[i].c_str();
            sent = PQsendQueryPrepared(conn_, l.name_or_sql.c_str(), static_cast<int>(pointers.size()), pointers.data(),
                                       nullptr, nullptr, 0);
        } else {
            // Pipeline mode does not allow PQexec or PQsendQuery. This call takes a single command
            // per text, so a text with several commands must not be queued, nor executed while
            // others are queued.
            sent = PQsendQueryParams(conn_, l.name_or_sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
        }
        if (sent != 1) {
            (void)PQexitPipelineMode(conn_);
            gone("cannot send a statement");
        }
    }
    if (PQpipelineSync(conn_) != 1) gone("cannot send statements together");
    // Every statement's results, then the pipeline's end; the first failure is kept to be thrown.
    PGresult* kept = nullptr;
    PGresult* failure = nullptr;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        for (PGresult* res; (res = PQgetResult(conn_)) != nullptr;) {
            const auto status = PQresultStatus(res);
            const bool fine = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
            // After an error the server skips the rest of the batch and answers with
            // PGRES_PIPELINE_ABORTED, which says nothing of the cause, so the first real error is
            // the one kept. Of the successes only the last statement's result is kept, since that
            // is the one the caller asked for.
            if (!fine && status != PGRES_PIPELINE_ABORTED && !failure) {
                failure = res;
            } else if (fine && i + 1 == batch.size() && !kept) {
                kept = res;
            } else {
                PQclear(res);
            }
        }
        if (PQstatus(conn_) != CONNECTION_OK) break;
    }
    // Reads up to the sync result, because libpq refuses to leave pipeline mode while results are
    // still waiting.
    for (PGresult* res; (res = PQgetResult(conn_)) != nullptr;) {
        const bool end = PQresultStatus(res) == PGRES_PIPELINE_SYNC;
        PQclear(res);
        if (end) break;
    }
    (void)PQexitPipelineMode(conn_);
    if (failure) {
        PQclear(kept);
        check_result(failure, conn_);  // throws
    }
    if (!kept) gone("the statements got no answer");
    return kept;
}

// Came means at least one notice was read. None covers a timeout, a signal and activity on wake_fd
// alone, which is not read here and is left to the caller. Broken calls for a reconnect.
// seen_notices may be null.
PgDb::Notice PgDb::wait_for_notice(int wake_fd, int timeout_ms, std::vector<Notification>* seen_notices) {
    const int sock = PQsocket(conn_);
    if (sock < 0) return Notice::Broken;
    pollfd fds[2] = {{sock, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) return Notice::Broken;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return Notice::None;
    if (PQconsumeInput(conn_) != 1 || PQstatus(conn_) != CONNECTION_OK) return Notice::Broken;
    Notice seen = Notice::None;
    while (PGnotify* n = PQnotifies(conn_)) {
        seen = Notice::Came;
        if (seen_notices) seen_notices->push_back(Notification{n->relname, n->extra ? n->extra : ""});
        PQfreemem(n);
    }
    return seen;
}

bool PgDb::broken() const { return PQstatus(conn_) != CONNECTION_OK; }

void PgDb::reconnect() {
    // Prepared statements die with the old session.
    cache_.clear();
    // Queued statements may name prepared ones of the old session. The empty queue also makes the
    // exec below use PQexec, which its two commands need.
    later_.clear();
    PQreset(conn_);
    if (PQstatus(conn_) != CONNECTION_OK)
        throw DbError("cannot reach the PostgreSQL database: " + trimmed_message(PQerrorMessage(conn_)));
    exec("SET client_encoding = 'UTF8'; SET client_min_messages = warning");
}

// Bare "?" are numbered by a counter of their own and "?N" keeps its number, so "?3, ?" becomes
// "$3, $1". count is the highest number used, here 3, not how many parameters appear.
std::string PgDb::dollar_parameters(std::string_view sql, int& count) {
    std::string out;
    count = 0;
    int plain = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        // A doubled quote inside a literal flips this twice, so the scan stays inside it and a "?"
        // there is left alone.
        if (c == '\'') quoted = !quoted;
        if (quoted || c != '?') {
            out += c;
            continue;
        }
        int index = 0;
        while (i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') index = index * 10 + (sql[++i] - '0');
        if (index == 0) index = ++plain;
        count = std::max(count, index);
        out += '$' + std::to_string(index);
    }
    return out;
}

Cursor& PgDb::cursor(std::string_view sql) {
    if (Statement* cached = cache_.find(sql)) return *cached;
    int params = 0;
    const std::string text = dollar_parameters(sql, params);
    // Built by appending: GCC 12 warns wrongly about a literal plus a number's text here.
    std::string name = "s";
    name += std::to_string(++next_name_);
    count_trip();
    // Sent at once, ahead of anything waiting in later_, so the text must not rely on a table that
    // a queued statement creates. A failed prepare throws before the cache is reached, and the
    // next use tries again.
    PGresult* res = PQprepare(conn_, name.c_str(), text.c_str(), params, nullptr);
    check_result(res, conn_);
    PQclear(res);
    return cache_.add(sql, std::make_unique<Statement>(*this, std::move(name), params));
}

}  // namespace velto::teamserver
