#pragma once
// A scriptable HTTP server for tests, on 127.0.0.1 at a free port, from construction to
// destruction. Routes (method + path, the query left out) answer with a scripted Reply or one
// made by a handler; every request is recorded in arrival order. Unrouted requests get 404.
// Thread-safe: routes may be changed and requests read while the server runs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"

namespace httplib {
class Server;
}

namespace velto::test {

struct Reply {
    // What goes wrong instead of a whole answer.
    enum class Fault {
        None,
        Drop,     // the connection is closed without a byte of answer
        CutBody,  // the headers promise the whole body; half of it is sent, then the connection closes
    };

    int status = 200;
    std::string body;
    // Empty: no Content-Type header at all.
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Waited before answering (cut short when the server stops).
    std::chrono::milliseconds delay{0};
    Fault fault = Fault::None;
};

// A JSON answer with the given status.
Reply json_reply(const Json& value, int status = 200);

struct RecordedRequest {
    std::string method;
    // The path with its query, as sent.
    std::string target;
    // Header names in lower case, as the client sent them.
    std::map<std::string, std::string> headers;
    std::string body;

    bool has_header(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
    std::string header(const std::string& lower_name) const;
    // The body parsed as JSON; a discarded value when it does not parse.
    Json json() const;
};

class TestServer {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    TestServer();
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // "http://127.0.0.1:<port>", no trailing slash.
    std::string base_url() const;

    // A later route for the same method and path replaces the earlier one.
    void route(const std::string& method, const std::string& path, Reply reply);
    void route(const std::string& method, const std::string& path, Handler handler);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // The n-th request (counted from 1) once it has arrived; nothing at the deadline.
    std::optional<RecordedRequest> wait_for_request(std::size_t n,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Stops listening and ends every delayed answer; the destructor calls it.
    void stop();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<httplib::Server> server_;
    std::thread listener_;
    std::atomic<bool> listen_ended_{false};
    int port_ = 0;
};

}  // namespace velto::test
