#pragma once
// The HTTP face of the team server: the app's endpoints, the link and account pages, the update
// feed and the operators' page. Thread-safe: requests run on a pool of threads over one Store;
// `stop` may be called from any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"

namespace velto::teamserver {

struct ServerOptions {
    std::filesystem::path data_dir;
    // Empty: the SQLite file in the data folder; else a PostgreSQL database ("postgresql://…") that
    // other server processes may share.
    std::string database;
    std::string host = "127.0.0.1";
    // 0 picks a free port.
    int port = 0;
    // The address browsers reach this server at, for the link page; empty: http(s)://host:port.
    // Set it when a reverse proxy stands in front; it is never taken from a request's headers.
    std::string public_url;
    // Both given: the server speaks TLS.
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
    // Empty: the folder "releases" in the data folder.
    std::filesystem::path releases_dir;
    std::uint64_t link_ttl_sec = 600;
    // How long a machine with nothing to do is kept waiting for a task (0: answer "idle" at once).
    std::uint64_t plan_hold_sec = 540;
    // The longest a poll of that wait is held open for an app that asks for it: the moment a task,
    // a pause or a gate change comes for the machine it is answered (0: every poll answered at
    // once). Under the 60 s common proxies wait for an answer; each held poll keeps a connection.
    std::uint64_t plan_wait_sec = 50;
    std::uint64_t session_sec = 12 * 3600;
    // How long a handed-out task stays with its machine without a report of its run; then it goes back
    // to the queue. Longer than the longest run (30 minutes for a chat-window run).
    std::uint64_t lease_sec = 3600;
    // Failed admin sign-ins allowed per client address within the window.
    std::uint64_t sign_in_tries = 10;
    std::uint64_t sign_in_window_sec = 900;
    // Slow and idle clients: a request's header must arrive within `header_read`, its body within
    // `body_read` after that; an idle kept-alive connection is closed after `idle`; one address holds at
    // most `connections_per_address` connections.
    std::chrono::milliseconds header_read{10'000};
    std::chrono::milliseconds body_read{60'000};
    std::chrono::milliseconds idle{5'000};
    std::size_t connections_per_address = 256;
    std::size_t threads = 16;
    // Connections to a PostgreSQL database; requests beyond that many wait for one. 0: as many as
    // this machine has cores (a database on a machine of another size wants its own number).
    std::size_t database_connections = 0;
    bool log_requests = true;
    // Whole seconds since the Unix epoch; empty: the system clock.
    std::function<std::uint64_t()> clock;
};

// Request body limits.
inline constexpr std::size_t kPlanBodyMax = 4u << 20;
inline constexpr std::size_t kLogBodyMax = 16u << 20;
inline constexpr std::size_t kSmallBodyMax = 64u << 10;

class Store;

// The PostgreSQL connections a server with these options keeps.
std::size_t database_connections(const ServerOptions& options);

class TeamServer {
public:
    // Sets up the routes over an open store of the data folder; nothing listens yet.
    static Result<std::unique_ptr<TeamServer>> create(ServerOptions options, std::unique_ptr<Store> store);
    // The same over the store the options name, opened here.
    static Result<std::unique_ptr<TeamServer>> create(ServerOptions options);
    ~TeamServer();
    TeamServer(const TeamServer&) = delete;
    TeamServer& operator=(const TeamServer&) = delete;

    // Binds the listening socket; the port actually bound.
    Result<int> bind();
    // Serves until `stop`; blocks the calling thread.
    void serve();
    void stop();

    int port() const;
    const std::string& public_url() const;
    // What the store has cost so far in round trips to its database server.
    std::uint64_t database_round_trips() const;
    // Polls held open now (for the operators' log and the benchmarks).
    std::size_t held() const;

private:
    struct Impl;
    explicit TeamServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velto::teamserver
