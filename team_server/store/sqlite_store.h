#pragma once
// The store in a SQLite file in WAL mode. Thread-safe: one connection for changes behind a mutex,
// and a few read-only connections for look-ups, which never wait for changes.
//
// Steps that arrive together share one commit: each runs inside a savepoint of a shared
// transaction, and the last step of a group commits it. The commit is made durable by one sync of
// the write-ahead log outside the mutex, so the next group works while the disk syncs; every step
// returns only once a sync that covers its commit has returned.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "team_server/store/sqlite_db.h"
#include "team_server/store/store.h"

namespace velto::teamserver {

class SqliteStore final : public Store {
public:
    static Result<std::unique_ptr<Store>> open(const std::filesystem::path& file);
    ~SqliteStore() override;
    Dialect dialect() const override { return Dialect::Sqlite; }
    // Watches the file's change counter on a connection of its own, a cheap look several times a
    // second; when another connection (of any process) committed, reads the new rows of "changes".
    void watch_changes(ChangeHandler changed, std::function<void()> missed) override;

protected:
    Status step(bool write, const std::function<void(Db&)>& body) override;

private:
    struct Batch {
        std::size_t steps = 0;
        std::chrono::steady_clock::time_point opened;
        bool done = false;
        std::string error;
        // The commit's place in the order of commits, once committed.
        std::uint64_t commit = 0;
    };

    SqliteStore(std::filesystem::path file, std::unique_ptr<SqliteDb> db);
    Status read_step(const std::function<void(Db&)>& body);
    std::unique_lock<std::mutex> enter();
    std::shared_ptr<Batch> begin_step();
    void end_step(const std::shared_ptr<Batch>& batch, bool keep) noexcept;
    Status finish(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Batch>& batch);
    void commit_open() noexcept;
    void rollback() noexcept;
    // Returns once the commit numbered `commit` is on disk: syncs the log itself unless another
    // step's sync is under way.
    Status wait_durable(std::uint64_t commit);
    Status sync_log();

    std::filesystem::path file_;
    std::mutex mu_;
    std::condition_variable committed_;
    // Steps waiting for the mutex: while there are any, the group stays open for them.
    std::atomic<int> entering_{0};
    std::shared_ptr<Batch> open_;
    std::unique_ptr<SqliteDb> db_;
    std::atomic<std::uint64_t> commits_{0};
    // A sync of the log is under way (steps then leave their group open for the syncing step).
    std::atomic<bool> log_syncing_{false};

    std::mutex sync_mu_;
    std::condition_variable synced_;
    std::uint64_t synced_through_ = 0;
    bool syncing_ = false;
    UniqueFd log_fd_;

    void watch(ChangeHandler changed, std::int64_t seen);

    std::mutex watch_mu_;
    std::condition_variable watch_stop_;
    bool watch_stopping_ = false;
    std::thread watcher_;

    std::mutex readers_mu_;
    std::condition_variable reader_free_;
    std::vector<std::unique_ptr<SqliteDb>> readers_;
};

}  // namespace velto::teamserver
