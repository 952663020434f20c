#include "tools/server/store.h"

#include <sys/stat.h>

#include "common/files.h"

namespace velto::teamserver {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE settings(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL);
CREATE TABLE accounts(
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  brand TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL);
CREATE TABLE tokens(
  id INTEGER PRIMARY KEY,
  hash TEXT NOT NULL UNIQUE,
  label TEXT NOT NULL,
  account_id INTEGER REFERENCES accounts(id),
  created_at INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE machines(
  id INTEGER PRIMARY KEY,
  token_id INTEGER NOT NULL REFERENCES tokens(id),
  name TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  version TEXT NOT NULL DEFAULT '',
  mode TEXT NOT NULL DEFAULT '',
  paused INTEGER NOT NULL DEFAULT 0,
  situation TEXT NOT NULL DEFAULT '{}',
  files TEXT NOT NULL DEFAULT '{}',
  outcome TEXT NOT NULL DEFAULT 'null',
  UNIQUE(token_id, name));
CREATE TABLE tasks(
  id INTEGER PRIMARY KEY,
  machine_id INTEGER NOT NULL REFERENCES machines(id),
  channel TEXT NOT NULL,
  title TEXT NOT NULL,
  prompt TEXT NOT NULL,
  need_files TEXT NOT NULL DEFAULT '[]',
  files_asked INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  delivered_at INTEGER,
  finished_at INTEGER,
  summary TEXT NOT NULL DEFAULT '');
CREATE INDEX tasks_by_machine ON tasks(machine_id, status, id);
CREATE TABLE events(
  id INTEGER PRIMARY KEY,
  machine_id INTEGER NOT NULL REFERENCES machines(id),
  at INTEGER NOT NULL,
  kind TEXT NOT NULL,
  summary TEXT NOT NULL,
  payload TEXT NOT NULL,
  content TEXT NOT NULL);
CREATE INDEX events_by_machine ON events(machine_id, id);
CREATE TABLE links(
  id INTEGER PRIMARY KEY,
  poll_hash TEXT NOT NULL UNIQUE,
  browser_hash TEXT NOT NULL UNIQUE,
  token_id INTEGER NOT NULL REFERENCES tokens(id),
  machine TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  confirmed_at INTEGER,
  account_id INTEGER REFERENCES accounts(id));
CREATE TABLE plans(
  id TEXT PRIMARY KEY,
  machine_id INTEGER NOT NULL REFERENCES machines(id),
  created_at INTEGER NOT NULL,
  hold_until INTEGER NOT NULL);
CREATE INDEX plans_by_machine ON plans(machine_id);
CREATE TABLE sessions(
  hash TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  account_id INTEGER REFERENCES accounts(id),
  csrf TEXT NOT NULL,
  expires_at INTEGER NOT NULL);
PRAGMA user_version = 1;
)sql";

}  // namespace

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& data_dir) {
    if (auto made = make_dirs(data_dir); !made)
        return fail("cannot create the data folder " + data_dir.string() + ": " + made.error());
    // Activity, prompts and secret hashes live here: only the owner may look in.
    ::chmod(data_dir.c_str(), 0700);
    try {
        auto db = Db::open(data_dir / "velto-server.db");
        auto schema_version = [&db] {
            auto q = db->query("PRAGMA user_version");
            return q.next() ? q.integer(0) : 0;
        };
        if (schema_version() == 0) {
            db->exec("BEGIN IMMEDIATE");
            // Another process may have created it between the check and the lock.
            if (schema_version() == 0) db->exec(kSchema);
            db->exec("COMMIT");
        }
        ::chmod((data_dir / "velto-server.db").c_str(), 0600);
        return std::unique_ptr<Store>(new Store(std::move(db)));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

namespace {
// A group commits by this many steps or this age at the latest, so a steady stream of requests
// never keeps the first of them waiting.
constexpr std::size_t kMaxBatchSteps = 64;
constexpr auto kMaxBatchAge = std::chrono::milliseconds(20);
}  // namespace

std::unique_lock<std::mutex> Store::enter() {
    ++entering_;
    std::unique_lock lock(mu_);
    --entering_;
    return lock;
}

std::shared_ptr<Store::Batch> Store::begin_step() {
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

void Store::end_step(const std::shared_ptr<Batch>& batch, bool keep) noexcept {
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

Status Store::finish(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Batch>& batch) {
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

void Store::commit_open() noexcept {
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

void Store::rollback() noexcept {
    try {
        db_->exec("ROLLBACK");
    } catch (...) {
        // Nothing was begun, or SQLite already rolled back on its own.
    }
}

}  // namespace velto::teamserver
