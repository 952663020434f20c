#pragma once
// The HTTP face of the team server: the app's endpoints, the link and account pages, the update
// feed and the operators' page. Thread-safe: requests run on a pool of threads over one Store;
// `stop` may be called from any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"

namespace velto::teamserver {

struct ServerOptions {
    std::filesystem::path data_dir;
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
    std::uint64_t session_sec = 12 * 3600;
    std::size_t threads = 16;
    bool log_requests = true;
    // Whole seconds since the Unix epoch; empty: the system clock.
    std::function<std::uint64_t()> clock;
};

// Request body limits.
inline constexpr std::size_t kPlanBodyMax = 4u << 20;
inline constexpr std::size_t kLogBodyMax = 16u << 20;
inline constexpr std::size_t kSmallBodyMax = 64u << 10;

class TeamServer {
public:
    // Opens the store and sets up the routes; nothing listens yet.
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

private:
    struct Impl;
    explicit TeamServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velto::teamserver
