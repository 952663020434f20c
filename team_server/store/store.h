#pragma once
// The server's records, kept in one of two databases behind one face: a SQLite file inside the
// data folder (the default, nothing to install) or a PostgreSQL database that several server
// processes share. Thread-safe: any thread may run steps at any time.
//
// Every `transact` call is one all-or-nothing step, acknowledged once it is on disk. Opening a store
// brings its schema up to date (see migrations.h).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "common/result.h"
#include "team_server/store/db.h"

namespace velto::teamserver {

struct StoreLocation {
    std::filesystem::path data_dir;
    // Empty: the SQLite file in the data folder; else a PostgreSQL connection string
    // ("postgresql://…" or "postgres://…").
    std::string database;
    // Connections a PostgreSQL store keeps open: steps beyond that many at once wait for one.
    std::size_t connections = 4;
};

// The settings file of a data folder, which may name the database.
inline constexpr const char* kSettingsFile = "settings.json";

// The database a data folder's settings name, or an empty text for its own SQLite file.
Result<std::string> database_of(const std::filesystem::path& data_dir);
// Records the database in the data folder's settings (readable by the owner only: it may hold a password).
Status set_database_of(const std::filesystem::path& data_dir, const std::string& database);
// Whether the text names a PostgreSQL database.
bool is_postgres_url(const std::string& text);

class Store {
public:
    // Creates the data folder (owner only) when missing, opens the database and brings its schema up
    // to date.
    static Result<std::unique_ptr<Store>> open(const StoreLocation& where);
    // The store the data folder's settings name (its own SQLite file unless they name another).
    static Result<std::unique_ptr<Store>> open(const std::filesystem::path& data_dir);
    virtual ~Store() = default;

    // Runs `fn(Db&)` as one step and returns its value once the step is on disk. A failure inside (a
    // thrown error) undoes the step and comes back as an error text. `fn` must return a value;
    // refusals are part of that value. `fn` may run again when the step collided with another
    // process's (PostgreSQL), so what it keeps outside the database comes from its last run.
    template <class Fn>
    auto transact(Fn&& fn) -> Result<std::invoke_result_t<Fn&, Db&>> {
        return run_step(true, fn);
    }

    // Runs `fn(Db&)` for reading only.
    template <class Fn>
    auto read(Fn&& fn) -> Result<std::invoke_result_t<Fn&, Db&>> {
        return run_step(false, fn);
    }

    virtual Dialect dialect() const = 0;
    // Round trips to a database server so far; none for a store in a file.
    virtual std::uint64_t round_trips() const { return 0; }

    // Calls `changed(machine_id)` for each machine noted changed (note_machine_changed, changes.h) by
    // any process, soon after its step commits, and `missed()` when some may have gone unseen (the
    // watch was down and is back). Both run on a thread of the store's own, until the store closes.
    // Called at most once, by the serving process.
    using ChangeHandler = std::function<void(std::int64_t)>;
    virtual void watch_changes(ChangeHandler changed, std::function<void()> missed) = 0;

    // The id of the live token with this text, if any. Looked up on a connection of its own where the
    // database has one, or (PostgreSQL) kept in memory until a token is revoked.
    virtual Result<std::optional<std::int64_t>> find_token_id(const std::string& token);

protected:
    // Runs `body` as one step: all of it or nothing; an error thrown inside comes back as its text.
    virtual Status step(bool write, const std::function<void(Db&)>& body) = 0;

private:
    template <class Fn>
    auto run_step(bool write, Fn& fn) -> Result<std::invoke_result_t<Fn&, Db&>> {
        std::optional<std::invoke_result_t<Fn&, Db&>> value;
        const Status done = step(write, [&](Db& db) { value.emplace(fn(db)); });
        if (!done) return Error{done.error()};
        return std::move(*value);
    }
};

}  // namespace velto::teamserver
