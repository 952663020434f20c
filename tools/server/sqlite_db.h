#pragma once
// A thin layer over one SQLite connection: cached prepared statements, values bound as parameters
// only (no SQL is ever built from outside text). Failures throw DbError; the Store turns them into
// error values at its boundary. Not thread-safe: the Store hands the connection to one caller at a time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace velto::teamserver {

struct DbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One use of a cached statement; reset and cleared of its bindings when it goes out of scope.
class Query {
public:
    Query(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Query(Query&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    ~Query();

    // Parameters are numbered from 1, as in SQL's "?" order.
    Query& bind(int index, std::string_view text);
    Query& bind(int index, std::int64_t number);
    Query& bind(int index, std::optional<std::int64_t> number);
    Query& bind_null(int index);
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
    bool next();
    // Steps to the end, for statements that return no rows.
    void run();

    std::int64_t integer(int column) const;
    std::string text(int column) const;
    bool is_null(int column) const;

private:
    [[noreturn]] void raise() const;

    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

class Db {
public:
    // Opens (creating when missing) the database file in WAL mode with full syncs.
    static std::unique_ptr<Db> open(const std::filesystem::path& file);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Runs SQL text that takes no parameters (schema, pragmas, transaction control).
    void exec(const char* sql);
    // A cached statement for this SQL text; the text is one of the program's own literals.
    Query query(const char* sql);

    std::int64_t last_insert_id() const;
    int changes() const;

private:
    explicit Db(sqlite3* db) : db_(db) {}
    sqlite3* db_;
    std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

}  // namespace velto::teamserver
