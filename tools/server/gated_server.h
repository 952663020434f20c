#pragma once
// The HTTP server with a gate in front of its request threads: slow or idle clients cannot hold them.
//
// Accepted connections wait at the gate, one thread watching them all, until a whole request header
// has arrived (TLS connections complete their handshake there too); only then does a request thread
// take the connection, and after the answer a kept-alive connection goes back to the gate. Deadlines:
// the header must arrive within `header_read` (from the connection, or from the first byte of a
// later request), the body within `body_read` after the header, and an idle kept-alive connection is
// closed after `idle`. Each client address may hold at most `per_address` open connections; more are
// answered 503 and closed.
//
// Thread-safe: the routes are set up before `listen_after_bind`; `stop` ends listening, the gate
// and the request threads (each running request is finished first).
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace velto::teamserver {

struct GateLimits {
    std::chrono::milliseconds header_read{10'000};
    std::chrono::milliseconds body_read{60'000};
    std::chrono::milliseconds idle{5'000};
    std::size_t per_address = 256;
    std::size_t threads = 16;
    std::size_t requests_per_connection = 100;
};

class GatedServer final : public httplib::Server {
public:
    // `tls_context` (owned; null for plain HTTP) serves TLS.
    GatedServer(GateLimits limits, SSL_CTX* tls_context);
    ~GatedServer() override;

    // Loads a certificate chain and its private key for TLS; null with `error` set when they don't load.
    static SSL_CTX* tls_context(const std::string& cert_file, const std::string& key_file, std::string& error);

    // Ends listening, closes the connections at the gate and waits for the requests in progress.
    void stop_all();

    // Connections refused for their address so far (for the operators' log).
    std::size_t refused() const;

private:
    bool process_and_close_socket(socket_t sock) override;

    struct Gate;
    std::unique_ptr<Gate> gate_;
};

}  // namespace velto::teamserver
