#pragma once
// The server's one database: a SQLite file in WAL mode inside the data folder, synced to disk before
// any change is acknowledged. Thread-safe: one connection behind a mutex.
//
// Every `transact` call is one all-or-nothing step. Steps that arrive together share one commit (and
// so one disk sync): each runs inside a savepoint of a shared transaction, the last step of a group
// commits it, and every step returns only once its group is on disk.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "common/result.h"
#include "tools/server/sqlite_db.h"

namespace velto::teamserver {

class Store {
public:
    // Creates the data folder (owner only) and the database when missing; brings the schema up to date.
    static Result<std::unique_ptr<Store>> open(const std::filesystem::path& data_dir);

    // Runs `fn(Db&)` as one step and returns its value once the step is on disk. A failure inside (a
    // thrown error) undoes the step and comes back as an error text. `fn` must return a value;
    // refusals are part of that value.
    template <class Fn>
    auto transact(Fn&& fn) -> Result<std::invoke_result_t<Fn&, Db&>> {
        std::optional<std::invoke_result_t<Fn&, Db&>> value;
        std::string error;
        std::unique_lock lock = enter();
        std::shared_ptr<Batch> batch;
        try {
            batch = begin_step();
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        try {
            value.emplace(fn(*db_));
        } catch (const std::exception& e) {
            error = e.what();
        }
        end_step(batch, value.has_value());
        const Status stored = finish(lock, batch);
        if (!value) return fail(error);
        if (!stored) return Error{stored.error()};
        return std::move(*value);
    }

    // Runs `fn(Db&)` for reading only; it does not wait for a disk sync.
    template <class Fn>
    auto read(Fn&& fn) -> Result<std::invoke_result_t<Fn&, Db&>> {
        std::lock_guard lock(mu_);
        try {
            return fn(*db_);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }

private:
    struct Batch {
        std::size_t steps = 0;
        std::chrono::steady_clock::time_point opened;
        bool done = false;
        std::string error;
    };

    explicit Store(std::unique_ptr<Db> db) : db_(std::move(db)) {}
    std::unique_lock<std::mutex> enter();
    std::shared_ptr<Batch> begin_step();
    void end_step(const std::shared_ptr<Batch>& batch, bool keep) noexcept;
    Status finish(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Batch>& batch);
    void commit_open() noexcept;
    void rollback() noexcept;

    std::mutex mu_;
    std::condition_variable committed_;
    // Steps waiting for the mutex: while there are any, the group stays open for them.
    std::atomic<int> entering_{0};
    std::shared_ptr<Batch> open_;
    std::unique_ptr<Db> db_;
};

}  // namespace velto::teamserver
