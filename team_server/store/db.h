#pragma once
// One connection to the server's database, SQLite or PostgreSQL, behind one face: prepared
// statements cached by their SQL text, values bound as parameters only (no SQL is ever built from
// outside text). SQL texts are the program's own, written with "?" or "?N" parameters; each
// connection adapts them to its database. Failures throw DbError; the Store turns them into error values at its
// boundary. Not thread-safe: the Store hands a connection to one caller at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velto::teamserver {

struct DbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Two steps got in each other's way (a deadlock, a serialization failure); the step may be run again.
struct DbConflict : DbError {
    using DbError::DbError;
};

enum class Dialect { Sqlite, Postgres };

// One prepared statement of a connection, used by one Query at a time.
class Cursor {
public:
    virtual ~Cursor() = default;
    virtual void bind_text(int index, std::string_view text) = 0;
    virtual void bind_integer(int index, std::int64_t number) = 0;
    virtual void bind_null(int index) = 0;
    // Runs the statement on the first call; then true while a row is ready.
    virtual bool next() = 0;
    virtual std::int64_t integer(int column) const = 0;
    virtual std::string text(int column) const = 0;
    virtual bool is_null(int column) const = 0;
    // Ready for the next use: bindings cleared, rows dropped.
    virtual void reset() noexcept = 0;
    // Runs a statement whose rows nobody reads; see Query::run_later.
    virtual void run_later() {
        while (next()) {
        }
    }
};

// One use of a cached statement; reset when it goes out of scope.
class Query {
public:
    explicit Query(Cursor& cursor) : cursor_(&cursor) {}
    Query(Query&& other) noexcept : cursor_(other.cursor_) { other.cursor_ = nullptr; }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    ~Query() {
        if (cursor_) cursor_->reset();
    }

    // Parameters are numbered from 1, as in SQL's "?" order.
    Query& bind(int index, std::string_view text) {
        cursor_->bind_text(index, text);
        return *this;
    }
    Query& bind(int index, std::int64_t number) {
        cursor_->bind_integer(index, number);
        return *this;
    }
    Query& bind(int index, std::optional<std::int64_t> number) {
        return number ? bind(index, *number) : bind_null(index);
    }
    Query& bind_null(int index) {
        cursor_->bind_null(index);
        return *this;
    }
    Query& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Query& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Query& bind(int index, int number) { return bind(index, static_cast<std::int64_t>(number)); }
    Query& bind(int index, bool flag) { return bind(index, static_cast<std::int64_t>(flag)); }
    Query& bind(int index, std::uint64_t number) { return bind(index, static_cast<std::int64_t>(number)); }

    template <class... Values>
    Query& with(const Values&... values) {
        int index = 0;
        (bind(++index, values), ...);
        return *this;
    }

    // Steps once: true when a row is ready, false when the statement is done.
    bool next() { return cursor_->next(); }
    // Runs to the end, for statements that return no rows.
    void run() {
        while (next()) {
        }
    }
    // Like `run`, for a statement whose effect nothing in this step reads back: PostgreSQL sends it
    // together with the next statement whose rows are read, or with the commit, in one round trip.
    // Its failure comes up there and fails the step all the same.
    void run_later() { cursor_->run_later(); }
    // Runs a statement that returns one integer (an id from RETURNING, a count).
    std::int64_t single_integer() {
        if (!next()) throw DbError("database: a statement returned no row");
        return integer(0);
    }

    std::int64_t integer(int column) const { return cursor_->integer(column); }
    std::string text(int column) const { return cursor_->text(column); }
    bool is_null(int column) const { return cursor_->is_null(column); }

private:
    Cursor* cursor_;
};

class Db {
public:
    virtual ~Db() = default;
    virtual Dialect dialect() const = 0;
    // Runs SQL text that takes no parameters (schema, transaction control).
    virtual void exec(const char* sql) = 0;
    // Like `exec`, sent (on PostgreSQL) with the next statement that goes to the database.
    virtual void exec_later(const char* sql) { exec(sql); }
    // The statement prepared for this SQL text, prepared on its first use.
    Query query(std::string_view sql) { return Query(cursor(sql)); }
    // Rows changed by the last statement that ran to its end.
    virtual int changes() const = 0;

protected:
    virtual Cursor& cursor(std::string_view sql) = 0;
};

// Prepared statements of one connection, keyed by their whole SQL text: two texts never share a
// statement, however they were built.
template <class Statement>
class StatementCache {
public:
    Statement* find(std::string_view sql) const {
        auto it = map_.find(sql);
        return it == map_.end() ? nullptr : it->second.get();
    }
    Statement& add(std::string_view sql, std::unique_ptr<Statement> statement) {
        return *map_.insert_or_assign(std::string(sql), std::move(statement)).first->second;
    }
    void clear() { map_.clear(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, std::unique_ptr<Statement>, Hash, std::equal_to<>> map_;
};

}  // namespace velto::teamserver
