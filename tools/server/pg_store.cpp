#include "tools/server/pg_store.h"

#include "tools/server/migrations.h"

namespace velto::teamserver {
namespace {

constexpr int kTries = 5;
// Any fixed number: the lock every process takes while it brings the schema up to date.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7340117)";

void rollback(PgDb& db) noexcept {
    try {
        db.exec("ROLLBACK");
    } catch (...) {
        // The connection is gone; the pool opens it anew.
    }
}

}  // namespace

Result<std::unique_ptr<Store>> PgStore::open(const std::string& url, std::size_t connections) {
    try {
        std::vector<std::unique_ptr<PgDb>> pool;
        pool.push_back(PgDb::connect(url));
        PgDb& first = *pool.front();
        first.exec("BEGIN");
        try {
            first.exec(kMigrationLock);
            apply_migrations(first);
            first.exec("COMMIT");
        } catch (...) {
            rollback(first);
            throw;
        }
        while (pool.size() < std::max<std::size_t>(connections, 1)) pool.push_back(PgDb::connect(url));
        return std::unique_ptr<Store>(new PgStore(url, std::move(pool)));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

PgStore::PgStore(std::string url, std::vector<std::unique_ptr<PgDb>> pool)
    : url_(std::move(url)), idle_(std::move(pool)) {}

std::unique_ptr<PgDb> PgStore::take() {
    std::unique_lock lock(mu_);
    returned_.wait(lock, [&] { return !idle_.empty(); });
    auto db = std::move(idle_.back());
    idle_.pop_back();
    return db;
}

void PgStore::give_back(std::unique_ptr<PgDb> db) {
    {
        std::lock_guard lock(mu_);
        idle_.push_back(std::move(db));
    }
    returned_.notify_one();
}

Status PgStore::step(bool write, const std::function<void(Db&)>& body) {
    auto db = take();
    Status result = fail("database: the step was not run");
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        try {
            // A connection the database dropped (a restart, a network cut) is opened anew.
            if (db->broken()) db->reconnect();
            db->exec(write ? "BEGIN" : "BEGIN READ ONLY");
            try {
                body(*db);
                db->exec("COMMIT");
            } catch (...) {
                rollback(*db);
                throw;
            }
            result = ok_status();
            break;
        } catch (const DbConflict& e) {
            result = fail(e.what());
            if (attempt == kTries) break;
        } catch (const std::exception& e) {
            result = fail(e.what());
            break;
        }
    }
    give_back(std::move(db));
    return result;
}

}  // namespace velto::teamserver
