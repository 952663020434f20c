#include "tools/server/sqlite_store.h"

#include <sys/stat.h>

#include "tools/server/migrations.h"

namespace velto::teamserver {
namespace {
// A group commits by this many steps or this age at the latest, so a steady stream of requests
// never keeps the first of them waiting.
constexpr std::size_t kMaxBatchSteps = 64;
constexpr auto kMaxBatchAge = std::chrono::milliseconds(20);
}  // namespace

Result<std::unique_ptr<Store>> SqliteStore::open(const std::filesystem::path& file) {
    try {
        auto db = SqliteDb::open(file);
        // The write lock keeps another process from migrating at the same time.
        db->exec("BEGIN IMMEDIATE");
        try {
            apply_migrations(*db);
            db->exec("COMMIT");
        } catch (...) {
            db->exec("ROLLBACK");
            throw;
        }
        ::chmod(file.c_str(), 0600);
        return std::unique_ptr<Store>(new SqliteStore(std::move(db)));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Status SqliteStore::step(bool write, const std::function<void(Db&)>& body) {
    if (!write) {
        std::lock_guard lock(mu_);
        try {
            body(*db_);
            return ok_status();
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }
    std::string error;
    bool kept = false;
    std::unique_lock lock = enter();
    std::shared_ptr<Batch> batch;
    try {
        batch = begin_step();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    try {
        body(*db_);
        kept = true;
    } catch (const std::exception& e) {
        error = e.what();
    }
    end_step(batch, kept);
    const Status stored = finish(lock, batch);
    if (!kept) return fail(error);
    return stored;
}

std::unique_lock<std::mutex> SqliteStore::enter() {
    ++entering_;
    std::unique_lock lock(mu_);
    --entering_;
    return lock;
}

std::shared_ptr<SqliteStore::Batch> SqliteStore::begin_step() {
    if (!open_) {
        db_->exec("BEGIN IMMEDIATE");
        open_ = std::make_shared<Batch>();
        open_->opened = std::chrono::steady_clock::now();
    }
    try {
        db_->exec("SAVEPOINT step");
    } catch (...) {
        // Whoever is already in the group still needs its commit.
        if (open_->steps == 0) {
            rollback();
            open_.reset();
        } else {
            commit_open();
        }
        throw;
    }
    ++open_->steps;
    return open_;
}

void SqliteStore::end_step(const std::shared_ptr<Batch>& batch, bool keep) noexcept {
    try {
        if (!keep) db_->exec("ROLLBACK TO step");
        db_->exec("RELEASE step");
    } catch (const std::exception& e) {
        // The shared transaction can no longer be trusted: the whole group is undone and told so.
        rollback();
        batch->error = e.what();
        batch->done = true;
        if (open_ == batch) open_.reset();
        committed_.notify_all();
    }
}

Status SqliteStore::finish(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Batch>& batch) {
    if (!batch->done) {
        const bool others_coming = entering_ > 0;
        const bool full = batch->steps >= kMaxBatchSteps ||
                          std::chrono::steady_clock::now() - batch->opened >= kMaxBatchAge;
        if (!others_coming || full) commit_open();
        else committed_.wait(lock, [&] { return batch->done; });
    }
    if (!batch->error.empty()) return fail(batch->error);
    return ok_status();
}

void SqliteStore::commit_open() noexcept {
    std::shared_ptr<Batch> batch = std::move(open_);
    open_.reset();
    if (!batch) return;
    try {
        db_->exec("COMMIT");
    } catch (const std::exception& e) {
        rollback();
        batch->error = e.what();
    }
    batch->done = true;
    committed_.notify_all();
}

void SqliteStore::rollback() noexcept {
    try {
        db_->exec("ROLLBACK");
    } catch (...) {
        // Nothing was begun, or SQLite already rolled back on its own.
    }
}

}  // namespace velto::teamserver
