#pragma once
// The store in a SQLite file in WAL mode, synced to disk before any change is acknowledged.
// Thread-safe: one connection behind a mutex.
//
// Steps that arrive together share one commit (and so one disk sync): each runs inside a savepoint
// of a shared transaction, the last step of a group commits it, and every step returns only once its
// group is on disk.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "tools/server/sqlite_db.h"
#include "tools/server/store.h"

namespace velto::teamserver {

class SqliteStore final : public Store {
public:
    static Result<std::unique_ptr<Store>> open(const std::filesystem::path& file);
    Dialect dialect() const override { return Dialect::Sqlite; }

protected:
    Status step(bool write, const std::function<void(Db&)>& body) override;

private:
    struct Batch {
        std::size_t steps = 0;
        std::chrono::steady_clock::time_point opened;
        bool done = false;
        std::string error;
    };

    explicit SqliteStore(std::unique_ptr<SqliteDb> db) : db_(std::move(db)) {}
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
    std::unique_ptr<SqliteDb> db_;
};

}  // namespace velto::teamserver
