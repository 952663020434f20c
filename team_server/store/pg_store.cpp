/*
 * Runs each step as one transaction on a connection borrowed from a fixed pool, while a background
 * thread listens on its own connection for announcements. A step goes through take, body, COMMIT
 * and give_back, and a collision rolls it back and runs it again. The listener and the token
 * look-ups share the token map, its generation number and the listening flag under one mutex: an
 * announced revocation empties the map, and a lost listening connection stops it from being
 * filled.
 */
#include "team_server/store/pg_store.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "team_server/accounts/accounts.h"
#include "team_server/accounts/secrets.h"
#include "team_server/store/changes.h"
#include "team_server/store/migrations.h"

namespace velto::teamserver {
namespace {

constexpr int kTries = 5;
// Any fixed number: the lock every process takes while it brings the schema up to date.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7340117)";
// The channel on which a revoked token is announced (see revoke_token).
constexpr const char* kTokensChannel = "velto_tokens";
constexpr int kListenerRetryMs = 1000;

// The queue is emptied first, so nothing left of the undone step goes out with the ROLLBACK. If
// BEGIN was still queued, PostgreSQL only warns about a ROLLBACK outside a transaction.
void rollback(PgDb& db) noexcept {
    try {
        db.drop_later();
        db.exec("ROLLBACK");
    } catch (...) {
        // The connection is gone; the pool opens it anew.
    }
}

}  // namespace

Result<std::unique_ptr<Store>> PgStore::open(const std::string& url, std::size_t connections) {
    try {
        auto trips = std::make_shared<PgDb::RoundTrips>(0);
        std::vector<std::unique_ptr<PgDb>> pool;
        pool.push_back(PgDb::connect(url, trips));
        PgDb& first = *pool.front();
        // The advisory lock belongs to this transaction, so COMMIT or ROLLBACK releases it.
        // Another process starting meanwhile waits for it until the schema is done.
        first.exec("BEGIN");
        try {
            first.exec(kMigrationLock);
            apply_migrations(first);
            first.exec("COMMIT");
        } catch (...) {
            rollback(first);
            throw;
        }
        while (pool.size() < std::max<std::size_t>(connections, 1)) pool.push_back(PgDb::connect(url, trips));
        return std::unique_ptr<Store>(new PgStore(url, std::move(pool), std::move(trips)));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

PgStore::PgStore(std::string url, std::vector<std::unique_ptr<PgDb>> pool, std::shared_ptr<PgDb::RoundTrips> trips)
    : url_(std::move(url)),
      trips_(std::move(trips)),
      idle_(std::move(pool)),
      stop_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    // Without the eventfd there is no listener, so listening_ stays false and tokens are looked up
    // in the database each time.
    if (stop_fd_.valid()) listener_ = std::thread([this] { listen(); });
}

PgStore::~PgStore() {
    // The flag is set before the write, so the woken listener finds it. Nothing here reads the
    // eventfd back, so it also ends a wait that begins later.
    stopping_ = true;
    if (stop_fd_.valid()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(stop_fd_.get(), &one, sizeof one);
    }
    if (listener_.joinable()) listener_.join();
}

void PgStore::forget_tokens(bool keep_more) {
    std::lock_guard lock(tokens_mu_);
    tokens_.clear();
    // Also turns away look-ups still under way, whose answer may be older than the revocation.
    ++tokens_generation_;
    listening_ = keep_more;
}

void PgStore::listen() {
    std::unique_ptr<PgDb> conn;
    while (!stopping_) {
        if (!conn) {
            try {
                conn = PgDb::connect(url_, trips_);
                // LISTEN comes before the clearing: a token revoked in between is announced, and
                // one revoked earlier is cleared.
                conn->exec((std::string("LISTEN ") + kTokensChannel + "; LISTEN " + kChangesChannel).c_str());
                // Tokens revoked while nobody listened are forgotten with the rest, and news that
                // came meanwhile is looked for by every held request.
                forget_tokens(true);
                std::function<void()> missed;
                {
                    std::lock_guard lock(changes_mu_);
                    missed = missed_;
                }
                if (missed) missed();
            } catch (const std::exception&) {
                conn.reset();
                // Wait before trying again, or until the store closes.
                pollfd p{stop_fd_.get(), POLLIN, 0};
                ::poll(&p, 1, kListenerRetryMs);
                continue;
            }
        }
        std::vector<PgDb::Notification> notices;
        switch (conn->wait_for_notice(stop_fd_.get(), 60'000, &notices)) {
            case PgDb::Notice::Came:
                for (const auto& n : notices)
                    if (n.channel == kTokensChannel) {
                        forget_tokens(true);
                        break;
                    }
                tell_changes(notices);
                break;
            case PgDb::Notice::None: break;
            case PgDb::Notice::Broken:
                forget_tokens(false);
                conn.reset();
                break;
        }
    }
}

void PgStore::watch_changes(ChangeHandler changed, std::function<void()> missed) {
    std::lock_guard lock(changes_mu_);
    changed_ = std::move(changed);
    missed_ = std::move(missed);
}

void PgStore::tell_changes(const std::vector<PgDb::Notification>& notices) {
    // A copy is called, so a slow handler does not hold the lock.
    ChangeHandler changed;
    {
        std::lock_guard lock(changes_mu_);
        changed = changed_;
    }
    if (!changed) return;
    for (const auto& n : notices) {
        if (n.channel != kChangesChannel) continue;
        try {
            std::size_t used = 0;
            // "42" uses 2 of 2 characters and is passed on; "42x" uses 2 of 3 and is skipped.
            // Empty, non-numeric or too large payloads throw.
            const std::int64_t id = std::stoll(n.payload, &used);
            if (used == n.payload.size()) changed(id);
        } catch (const std::exception&) {
            // Not one of ours: nothing to wake.
        }
    }
}

Result<std::optional<std::int64_t>> PgStore::find_token_id(const std::string& token) {
    const std::string hash = secret_hash(token);
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(tokens_mu_);
        auto it = tokens_.find(hash);
        if (it != tokens_.end()) return std::optional<std::int64_t>(it->second);
        // If the look-up starts at generation 7 and a revocation makes it 8 before the answer is
        // in, the id is returned but not kept.
        generation = tokens_generation_;
    }
    auto found = read([&](Db& db) { return find_token(db, token); });
    if (found && *found) {
        std::lock_guard lock(tokens_mu_);
        // Kept only if no token was revoked since the look-up began.
        if (listening_ && generation == tokens_generation_) tokens_.emplace(hash, **found);
    }
    return found;
}

// Waits without a time limit. A body that starts another step on this store needs a second
// connection, so with a pool of one it would wait forever.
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

// The body may run up to five times, so it must set its results afresh on each run. Only
// DbConflict leads to another run.
Status PgStore::step(bool write, const std::function<void(Db&)>& body) {
    auto db = take();
    Status result = fail("database: the step was not run");
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        try {
            // A connection the database dropped (a restart, a network cut) is opened anew.
            if (db->broken()) db->reconnect();
            // Goes out with the step's first statement.
            db->exec_later(write ? "BEGIN" : "BEGIN READ ONLY");
            try {
                body(*db);
                // A failing COMMIT is treated like a failing body: rolled back, and run again
                // after a conflict.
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
    // A broken connection goes back too, so the pool keeps its size; the next step to take it
    // reconnects.
    give_back(std::move(db));
    return result;
}

}  // namespace velto::teamserver
