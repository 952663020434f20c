#pragma once
// The store in a PostgreSQL database that any number of server processes share. Thread-safe: a
// pool of connections, one per step in flight. Each step is one transaction (read committed); a
// step that collided with another (deadlock, serialization failure) is undone and run again.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/server/pg_db.h"
#include "tools/server/store.h"

namespace velto::teamserver {

class PgStore final : public Store {
public:
    static Result<std::unique_ptr<Store>> open(const std::string& url, std::size_t connections);
    Dialect dialect() const override { return Dialect::Postgres; }

protected:
    Status step(bool write, const std::function<void(Db&)>& body) override;

private:
    PgStore(std::string url, std::vector<std::unique_ptr<PgDb>> pool);
    std::unique_ptr<PgDb> take();
    void give_back(std::unique_ptr<PgDb> db);

    std::string url_;
    std::mutex mu_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<PgDb>> idle_;
};

}  // namespace velto::teamserver
