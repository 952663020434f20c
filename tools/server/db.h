#pragma once
// One connection to the server's database, SQLite or PostgreSQL, behind one face: cached prepared
// statements, values bound as parameters only (no SQL is ever built from outside text). SQL texts
// are the program's own literals, written with "?" or "?N" parameters; each connection adapts them
// to its database. Failures throw DbError; the Store turns them into error values at its boundary.
// Not thread-safe: the Store hands a connection to one caller at a time.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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
    // A cached statement for this SQL text; the text is one of the program's own literals.
    Query query(const char* sql) { return Query(cursor(sql)); }
    // Rows changed by the last statement that ran to its end.
    virtual int changes() const = 0;

protected:
    virtual Cursor& cursor(const char* sql) = 0;
};

}  // namespace velto::teamserver
