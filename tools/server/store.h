#pragma once
// The server's one database: a SQLite file in WAL mode inside the data folder. Thread-safe: one
// connection behind a mutex, and every `transact` call is one transaction that commits or rolls back
// whole, so an answered request is stored and a refused one leaves nothing behind.
#include <filesystem>
#include <memory>
#include <mutex>
#include <type_traits>

#include "common/result.h"
#include "tools/server/sqlite_db.h"

namespace velto::teamserver {

class Store {
public:
    // Creates the data folder (owner only) and the database when missing; brings the schema up to date.
    static Result<std::unique_ptr<Store>> open(const std::filesystem::path& data_dir);

    // Runs `fn(Db&)` in one write transaction. A failure inside (a thrown error) rolls it back and
    // comes back as an error text. `fn` must return a value; refusals are part of that value.
    template <class Fn>
    auto transact(Fn&& fn) -> Result<std::invoke_result_t<Fn&, Db&>> {
        std::lock_guard lock(mu_);
        try {
            db_->exec("BEGIN IMMEDIATE");
            auto value = fn(*db_);
            db_->exec("COMMIT");
            return value;
        } catch (const std::exception& e) {
            rollback();
            return fail(e.what());
        }
    }

private:
    explicit Store(std::unique_ptr<Db> db) : db_(std::move(db)) {}
    void rollback() noexcept;

    std::mutex mu_;
    std::unique_ptr<Db> db_;
};

}  // namespace velto::teamserver
