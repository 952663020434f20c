#pragma once
// The team server's HTTP server, with a gate in front of its request threads: slow or idle clients
// cannot hold them.
//
// Accepted connections wait at the gate, one thread watching them all (epoll), until a whole request
// header has arrived (TLS connections complete their handshake there too); only then does a request thread
// take the connection, and after the answer a kept-alive connection goes back to the gate. Deadlines:
// the header must arrive within `header_read` (from the connection, or from the first byte of a
// later request), the body within `body_read` after the header, and an idle kept-alive connection is
// closed after `idle`. Each client address may hold at most `per_address` open connections; more are
// answered 503 and closed. A handler may hold its request (Response::hold): it then waits at the
// gate too, taking no request thread, until a wake names its key or its wait ends.
//
// Thread-safe: the routes and hooks are set up before `serve`; `stop` ends listening, the gate and
// the request threads (each running request is finished first).
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "team_server/http/http_message.h"

namespace velto::teamserver {

struct GateLimits {
    std::chrono::milliseconds header_read{10'000};
    std::chrono::milliseconds body_read{60'000};
    std::chrono::milliseconds idle{5'000};
    std::size_t per_address = 256;
    std::size_t threads = 16;
    std::size_t requests_per_connection = 100;
    // Longest wait for one read or one write of a request thread.
    std::chrono::milliseconds read_wait{10'000};
    std::chrono::milliseconds write_wait{30'000};
};

class GatedServer {
public:
    // Answers a request; reads its body, when it wants it, through the reader.
    using Handler = std::function<void(const Request&, Response&, const BodyReader&)>;

    // `tls_context` (owned; null for plain HTTP) serves TLS.
    GatedServer(GateLimits limits, SSL_CTX* tls_context);
    ~GatedServer();
    GatedServer(const GatedServer&) = delete;
    GatedServer& operator=(const GatedServer&) = delete;

    // Loads a certificate chain and its private key for TLS; null with `error` set when they don't load.
    static SSL_CTX* tls_context(const std::string& cert_file, const std::string& key_file, std::string& error);

    // A route: the method and the path, matched whole, as text or (with a group in it) as a regular
    // expression whose groups land in the request's `matches`.
    void route(const std::string& method, const std::string& pattern, Handler handler);
    // Fills in an answer of 400 or more that has no body yet.
    void set_error_handler(std::function<void(const Request&, Response&)> handler);
    // Answers for a handler that threw.
    void set_exception_handler(std::function<void(const Request&, Response&, std::exception_ptr)> handler);
    // Sees every answered request.
    void set_logger(std::function<void(const Request&, const Response&)> logger);

    // Listens on the address (0: a free port); the port bound, or nothing.
    std::optional<int> bind(const std::string& host, int port);
    // Accepts connections until `stop`; blocks the calling thread, then closes the connections at
    // the gate and waits for the requests in progress.
    void serve();
    // Ends `serve`, also when it has not begun yet.
    void stop();

    // Connections refused for their address so far (for the operators' log).
    std::size_t refused() const;

    // Held requests (see Hold): a mark to take before the check that may hold a request; a wake
    // of one key (a machine) or of all; how many wait now.
    std::uint64_t wake_mark() const;
    void wake(std::int64_t key);
    void wake_all();
    std::size_t held() const;

private:
    struct Gate;
    std::unique_ptr<Gate> gate_;
};

}  // namespace velto::teamserver
