/*
 * Runs an HTTP server on a loopback port inside the test process, records what clients send and
 * answers with scripted replies. A listener thread accepts connections, and each request goes
 * through one function that stores it, looks up a handler by method and path, and then sends,
 * delays, truncates or drops the reply. Test threads and request handlers meet in one
 * mutex-guarded state block, whose condition variable wakes both tests waiting for a request and
 * replies waiting out a delay. Stopping must first release the delayed replies, then end the
 * accept loop and join the listener.
 */
#include "tests/fakes/test_server/test_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace velto::test {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Gives the port in host byte order, or -1 for a family without ports, such as a Unix socket.
int port_of(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    return -1;
}

// httplib hands handlers no socket, so the connection of a request is found by its two ports
// among this process's open descriptors and shut down under httplib's feet.
void shut_connection(int local_port, int remote_port) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        // Skips the standard streams, and also "." and "..", which atoi turns into 0.
        if (fd <= 2) continue;
        sockaddr_storage local{}, remote{};
        socklen_t local_len = sizeof local, remote_len = sizeof remote;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
        // Fails for a listening socket, which has no peer, so the server's own listener is passed
        // over.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0) continue;
        // A client in this same process holds the two ports the other way round, so only the
        // server's end matches. It is shut down, not closed, because httplib still owns the
        // descriptor.
        if (port_of(local) == local_port && port_of(remote) == remote_port) shutdown(fd, SHUT_RDWR);
    }
    closedir(dir);
}

// Headers httplib adds to a request on its own; the client never sent them.
bool is_added_by_server(const std::string& lower_name) {
    return lower_name == "remote_addr" || lower_name == "remote_port" || lower_name == "local_addr" ||
           lower_name == "local_port";
}

}  // namespace

Reply json_reply(const Json& value, int status) {
    Reply reply;
    reply.status = status;
    reply.body = value.dump();
    return reply;
}

// The name must be given in lower case, as the keys are stored; a missing header and an empty one
// both give "".
std::string RecordedRequest::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

// A body that is not valid JSON gives a discarded value instead of throwing.
Json RecordedRequest::json() const { return Json::parse(body, nullptr, false); }

// `mu` guards every other data member; `changed` is notified for a new request and for stopping.
struct TestServer::Shared {
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::vector<RecordedRequest> requests;

    void serve(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest recorded;
        recorded.method = req.method;
        recorded.target = req.target;
        for (const auto& [name, value] : req.headers) {
            std::string key = lower(name);
            if (is_added_by_server(key)) continue;
            auto [it, fresh] = recorded.headers.emplace(key, value);
            // A repeated header is joined into one value: "a" then "b" is kept as "a, b".
            if (!fresh) it->second += ", " + value;
        }
        recorded.body = req.body;

        // The handler is copied under the lock but called outside it, so it may itself call
        // route() or requests() without deadlock.
        Handler handler;
        {
            std::lock_guard lock(mu);
            requests.push_back(recorded);
            auto it = routes.find({req.method, req.path});
            if (it != routes.end()) handler = it->second;
        }
        changed.notify_all();

        Reply reply = handler ? handler(recorded) : json_reply(Json{{"error", "no route"}}, 404);
        if (reply.delay.count() > 0) {
            std::unique_lock lock(mu);
            // Only stopping ends the delay early; a notification for another request leaves the
            // predicate false and the wait goes on.
            changed.wait_for(lock, reply.delay, [&] { return stopping; });
        }
        if (reply.fault == Reply::Fault::Drop) {
            shut_connection(req.local_port, req.remote_port);
            return;
        }

        res.status = reply.status;
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        if (reply.fault == Reply::Fault::CutBody) {
            // Shared ownership keeps the body alive for the provider, which httplib calls after
            // this function has returned. A 10-byte body is announced as 10 bytes, but only 5 are
            // written.
            auto body = std::make_shared<std::string>(std::move(reply.body));
            res.set_content_provider(body->size(), reply.content_type,
                                     [body](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0) sink.write(body->data(), body->size() / 2);
                                         return false;  // closes the connection short of the promised length
                                     });
            return;
        }
        if (reply.content_type.empty()) {
            res.body = std::move(reply.body);
        } else {
            res.set_content(reply.body, reply.content_type);
        }
    }
};

TestServer::TestServer() : shared_(std::make_shared<Shared>()), server_(std::make_unique<httplib::Server>()) {
    std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test program
    // One request per connection: stopping never waits for an idle keep-alive connection.
    server_->set_keep_alive_max_count(1);
    // The handlers capture the shared state, not `this`, so it lives as long as any of them.
    auto shared = shared_;
    auto serve = [shared](const httplib::Request& req, httplib::Response& res) { shared->serve(req, res); };
    server_->Get(".*", serve);
    server_->Post(".*", serve);
    server_->Put(".*", serve);
    server_->Delete(".*", serve);
    server_->Patch(".*", serve);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server: no free port on 127.0.0.1");
    listener_ = std::thread([this] {
        server_->listen_after_bind();
        // Lets stop() give up waiting for a loop that ended before it was seen running.
        listen_ended_ = true;
    });
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
    {
        // Set under the lock so that a reply about to wait cannot miss it. A later call finds the
        // thread already joined and returns below.
        std::lock_guard lock(shared_->mu);
        shared_->stopping = true;
    }
    shared_->changed.notify_all();
    if (!listener_.joinable()) return;
    // httplib ignores a stop that comes before its accept loop has started.
    while (!server_->is_running() && !listen_ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->stop();
    listener_.join();
}

std::string TestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TestServer::route(const std::string& method, const std::string& path, Reply reply) {
    route(method, path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void TestServer::route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(shared_->mu);
    // Registering the same method and path again replaces the earlier handler.
    shared_->routes[{method, path}] = std::move(handler);
}

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(shared_->mu);
    return shared_->requests;
}

std::size_t TestServer::request_count() const {
    std::lock_guard lock(shared_->mu);
    return shared_->requests.size();
}

// `n` counts from 1 over all requests since the server started, so an earlier arrival returns at
// once; 0 is not a valid value. A timeout gives nothing.
std::optional<RecordedRequest> TestServer::wait_for_request(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mu);
    if (!shared_->changed.wait_for(lock, timeout, [&] { return shared_->requests.size() >= n; })) return std::nullopt;
    return shared_->requests.at(n - 1);
}

}  // namespace velto::test
