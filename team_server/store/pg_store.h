#pragma once
// The store in a PostgreSQL database that any number of server processes share. Thread-safe: a
// pool of connections, one per step in flight (more steps wait for one). Each step is one
// transaction (read committed); a step that collided with another (deadlock, serialization failure)
// is undone and run again.
//
// Tokens found live are kept in memory, so most requests need no look-up of their own; revoking a
// token (in any process) tells every process to forget them all. While that message cannot reach
// this process (its listening connection is down), nothing is kept.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "team_server/store/pg_db.h"
#include "team_server/store/store.h"

namespace velto::teamserver {

class PgStore final : public Store {
public:
    static Result<std::unique_ptr<Store>> open(const std::string& url, std::size_t connections);
    ~PgStore() override;
    Dialect dialect() const override { return Dialect::Postgres; }
    Result<std::optional<std::int64_t>> find_token_id(const std::string& token) override;
    std::uint64_t round_trips() const override { return trips_->load(); }
    void watch_changes(ChangeHandler changed, std::function<void()> missed) override;

protected:
    Status step(bool write, const std::function<void(Db&)>& body) override;

private:
    PgStore(std::string url, std::vector<std::unique_ptr<PgDb>> pool, std::shared_ptr<PgDb::RoundTrips> trips);
    std::unique_ptr<PgDb> take();
    void give_back(std::unique_ptr<PgDb> db);
    // Waits for "a token was revoked" on a connection of its own, and forgets the kept tokens on it;
    // and for news of machines, for the change handler.
    void listen();
    void tell_changes(const std::vector<PgDb::Notification>& notices);
    void forget_tokens(bool keep_more);

    std::string url_;
    // Counted over the pool's connections and the listener's.
    std::shared_ptr<PgDb::RoundTrips> trips_;
    std::mutex mu_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<PgDb>> idle_;

    std::mutex tokens_mu_;
    // Token hash → id; kept only while `listening_`.
    std::map<std::string, std::int64_t> tokens_;
    std::uint64_t tokens_generation_ = 0;
    bool listening_ = false;
    std::atomic<bool> stopping_{false};
    // Set once before serving; read by the listener.
    std::mutex changes_mu_;
    ChangeHandler changed_;
    std::function<void()> missed_;
    UniqueFd stop_fd_;
    std::thread listener_;
};

}  // namespace velto::teamserver
