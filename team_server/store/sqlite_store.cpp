#include "team_server/store/sqlite_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.h"
#include "team_server/store/migrations.h"

namespace velto::teamserver {
namespace {
// A group commits by this many steps or this age at the latest, so a steady stream of requests
// never keeps the first of them waiting.
constexpr std::size_t kMaxBatchSteps = 64;
constexpr auto kMaxBatchAge = std::chrono::milliseconds(20);
// Look-ups that may run beside each other and beside the changes.
constexpr std::size_t kReaders = 2;
// How often the change counter is looked at: news for a held request waits this long at most.
constexpr auto kChangeLook = std::chrono::milliseconds(50);
// Rows of "changes" read at one look; more are read at the next.
constexpr std::int64_t kChangesPerLook = 1000;

Status sync_failure(const std::string& what) { return fail("cannot make the database durable: " + what); }

}  // namespace

Result<std::unique_ptr<Store>> SqliteStore::open(const std::filesystem::path& file) {
    try {
        auto db = SqliteDb::open(file);
        // Commits write the log without waiting for the disk; the store syncs the log itself, outside
        // its lock, before it answers any step of the commit.
        db->exec("PRAGMA synchronous=NORMAL");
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
        std::unique_ptr<SqliteStore> store(new SqliteStore(file, std::move(db)));
        // The schema brought up to date is on disk before anything relies on it.
        if (Status synced = store->sync_log(); !synced) return Error{synced.error()};
        for (std::size_t i = 0; i < kReaders; ++i) store->readers_.push_back(SqliteDb::open_read_only(file));
        return std::unique_ptr<Store>(std::move(store));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

SqliteStore::SqliteStore(std::filesystem::path file, std::unique_ptr<SqliteDb> db)
    : file_(std::move(file)), db_(std::move(db)) {}

SqliteStore::~SqliteStore() {
    {
        std::lock_guard lock(watch_mu_);
        watch_stopping_ = true;
    }
    watch_stop_.notify_all();
    if (watcher_.joinable()) watcher_.join();
}

void SqliteStore::watch_changes(ChangeHandler changed, std::function<void()>) {
    if (watcher_.joinable() || !changed) return;
    // Where the news begins is read here, before serving: a change committed from now on is seen.
    std::int64_t seen = -1;
    try {
        auto db = SqliteDb::open_read_only(file_);
        auto q = db->query("SELECT COALESCE(MAX(id), 0) FROM changes");
        if (q.next()) seen = q.integer(0);
    } catch (const std::exception&) {
        // The watch reads it at its first look instead.
    }
    watcher_ = std::thread([this, changed = std::move(changed), seen] { watch(changed, seen); });
}

void SqliteStore::watch(ChangeHandler changed, std::int64_t seen) {
    std::unique_ptr<SqliteDb> db;
    std::int64_t version = -1;
    for (;;) {
        {
            std::unique_lock lock(watch_mu_);
            if (watch_stop_.wait_for(lock, kChangeLook, [&] { return watch_stopping_; })) return;
        }
        try {
            if (!db) db = SqliteDb::open_read_only(file_);
            // Changes only when another connection committed, this process's own included.
            std::int64_t now_version = 0;
            {
                auto q = db->query("PRAGMA data_version");
                if (q.next()) now_version = q.integer(0);
            }
            if (now_version == version && seen >= 0) continue;
            version = now_version;
            if (seen < 0) {
                auto q = db->query("SELECT COALESCE(MAX(id), 0) FROM changes");
                seen = q.next() ? q.integer(0) : 0;
                continue;
            }
            std::vector<std::int64_t> machines;
            {
                auto q = db->query("SELECT id, machine_id FROM changes WHERE id > ? ORDER BY id LIMIT ?");
                q.with(seen, kChangesPerLook);
                while (q.next()) {
                    seen = q.integer(0);
                    machines.push_back(q.integer(1));
                }
            }
            // More than one look's worth: the next look reads on, whatever the counter says.
            if (machines.size() == static_cast<std::size_t>(kChangesPerLook)) version = -1;
            for (const std::int64_t machine : machines) changed(machine);
        } catch (const std::exception&) {
            // The file could not be read just now; the next look tries again on a fresh connection.
            db.reset();
            version = -1;
        }
    }
}

Status SqliteStore::read_step(const std::function<void(Db&)>& body) {
    std::unique_ptr<SqliteDb> reader;
    {
        std::unique_lock lock(readers_mu_);
        reader_free_.wait(lock, [&] { return !readers_.empty(); });
        reader = std::move(readers_.back());
        readers_.pop_back();
    }
    Status result = ok_status();
    try {
        // One snapshot for the whole look-up.
        reader->exec("BEGIN");
        try {
            body(*reader);
        } catch (...) {
            reader->exec("ROLLBACK");
            throw;
        }
        reader->exec("COMMIT");
    } catch (const std::exception& e) {
        result = fail(e.what());
    }
    {
        std::lock_guard lock(readers_mu_);
        readers_.push_back(std::move(reader));
    }
    reader_free_.notify_one();
    return result;
}

Status SqliteStore::step(bool write, const std::function<void(Db&)>& body) {
    if (!write) return read_step(body);
    std::string error;
    bool kept = false;
    std::shared_ptr<Batch> batch;
    Status stored = ok_status();
    {
        std::unique_lock lock = enter();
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
        stored = finish(lock, batch);
    }
    if (!kept) return fail(error);
    if (!stored) return stored;
    return wait_durable(batch->commit);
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
        // While the log syncs, the group stays open: the step that ends the sync commits it, so a slow
        // disk makes groups larger instead of making more of them.
        const bool others_coming = entering_ > 0 || log_syncing_;
        const bool full =
            batch->steps >= kMaxBatchSteps || std::chrono::steady_clock::now() - batch->opened >= kMaxBatchAge;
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
        batch->commit = ++commits_;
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

Status SqliteStore::wait_durable(std::uint64_t commit) {
    std::unique_lock lock(sync_mu_);
    for (;;) {
        if (synced_through_ >= commit) return ok_status();
        if (syncing_) {
            synced_.wait(lock);
            continue;
        }
        // This step syncs for every commit made so far; steps committing meanwhile wait for it, then
        // for the next sync.
        syncing_ = true;
        const std::uint64_t through = commits_.load();
        lock.unlock();
        log_syncing_ = true;
        const Status synced = sync_log();
        log_syncing_ = false;
        {
            // The group that gathered during the sync is committed now (see finish).
            std::lock_guard commit_lock(mu_);
            if (open_ && open_->steps > 0) commit_open();
        }
        lock.lock();
        syncing_ = false;
        if (synced) synced_through_ = std::max(synced_through_, through);
        synced_.notify_all();
        if (!synced) return synced;
    }
}

Status SqliteStore::sync_log() {
    const std::string log = file_.string() + "-wal";
    if (log_fd_.valid()) {
        // The log is the same file as long as no other process removed it (only the last connection
        // to close does).
        struct stat held {
        }, named{};
        if (::fstat(log_fd_.get(), &held) != 0 || ::stat(log.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev)
            log_fd_.reset();
    }
    if (!log_fd_.valid()) {
        log_fd_ = UniqueFd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
        if (!log_fd_.valid()) {
            // Without a log every commit is already in the database file itself.
            if (errno != ENOENT) return sync_failure(os_error_text(errno));
            const UniqueFd db_fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
            if (!db_fd.valid()) return sync_failure(os_error_text(errno));
            if (::fdatasync(db_fd.get()) != 0) return sync_failure(os_error_text(errno));
            return ok_status();
        }
        // A log made anew needs its name on disk too.
        const UniqueFd dir_fd(::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir_fd.valid()) (void)::fsync(dir_fd.get());
    }
    if (::fdatasync(log_fd_.get()) != 0) return sync_failure(os_error_text(errno));
    return ok_status();
}

}  // namespace velto::teamserver
