#pragma once
// A plain TCP listener on a chosen address that keeps every byte each connection sends it, then
// answers: a refusal to a proxy's CONNECT, a redirect when told to give one, a short streamed chat
// reply to a request that accepts an event stream, an empty JSON object to anything else, and
// nothing to what is not HTTP (a TLS hello). It stands in
// for a team server, an AI gateway, a proxy or another machine when a test must know what reached
// which address. Its own thread serves; the rest may be called from any thread.
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace velto::test {

class RecordingListener {
public:
    // Listens on `ip` (IPv4 or IPv6, without brackets) and `port` (0: a free one).
    static Result<std::unique_ptr<RecordingListener>> open(const std::string& ip, int port);
    ~RecordingListener();

    int port() const { return port_; }
    const std::string& ip() const { return ip_; }

    // What each connection sent, in the order they came.
    std::vector<std::string> received() const;
    std::size_t connections() const;
    // True when any connection's bytes hold `text`.
    bool saw(const std::string& text) const;
    void forget();
    // From now on every request but a CONNECT is sent on to `location` with a 307 ("": no more).
    void redirect_to(const std::string& location);

private:
    RecordingListener() = default;
    void serve();
    void take(UniqueFd connection);

    std::string ip_;
    int port_ = 0;
    UniqueFd socket_;
    UniqueFd stop_read_;
    UniqueFd stop_write_;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<std::string> received_;
    std::string location_;
};

}  // namespace velto::test
