/*
 * Accepts TCP connections on one background thread and records their bytes before answering.
 * open() binds the socket and starts the thread, serve() waits for connections, and take() handles
 * them one at a time, so a slow client holds up the next. The recorded bytes and the redirect
 * target are shared with the test's threads and guarded by mu_. A pipe wakes the thread when the
 * listener is destroyed.
 */
#include "tests/team_client/recording_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/files.h"

namespace velto::test {
namespace {

using Clock = std::chrono::steady_clock;

// How long a connection may stay silent before what it sent counts as all it sends.
constexpr auto kQuiet = std::chrono::milliseconds(300);
// Limits a client that keeps sending small pieces and so never falls silent for kQuiet.
constexpr auto kLongest = std::chrono::seconds(5);

// Has no Content-Length: closing the connection marks the end of the stream.
constexpr char kChatReply[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"hello\"},\"finish_reason\":\"stop\"}]}\n\n"
    "data: [DONE]\n\n";
constexpr char kJsonReply[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
constexpr char kConnectRefused[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// True once `bytes` hold a whole HTTP request: its head and as much body as it announced.
bool whole_request(const std::string& bytes) {
    const auto head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::string head = bytes.substr(0, head_end);
    // Header names may come in any case, so the search runs on a lower-case copy.
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto length = head.find("\r\ncontent-length:");
    if (length == std::string::npos) return true;
    // 17 is the length of "\r\ncontent-length:", and strtoull skips the space after it. With the
    // head ending at 60 and a length of 10, the request is whole at 60 + 4 + 10 = 74 bytes.
    const std::size_t body = std::strtoull(head.c_str() + length + 17, nullptr, 10);
    return bytes.size() >= head_end + 4 + body;
}

}  // namespace

Result<std::unique_ptr<RecordingListener>> RecordingListener::open(const std::string& ip, int port) {
    // The constructor is private, which std::make_unique could not reach.
    std::unique_ptr<RecordingListener> l(new RecordingListener);
    l->ip_ = ip;
    sockaddr_storage address{};
    socklen_t size = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        size = sizeof *v4;
    } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        size = sizeof *v6;
    } else {
        return fail("not an IP address: " + ip);
    }
    l->socket_ = UniqueFd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!l->socket_.valid()) return fail(os_error_text(errno));
    const int yes = 1;
    ::setsockopt(l->socket_.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Keeps an IPv6 listener off IPv4 traffic, so an IPv4 one can use the same port.
    if (address.ss_family == AF_INET6) ::setsockopt(l->socket_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (::bind(l->socket_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(l->socket_.get(), 16) != 0)
        return fail("cannot listen on " + ip + ": " + os_error_text(errno));
    // With port 0 the kernel picks the port at bind, so the real number has to be read back.
    if (::getsockname(l->socket_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return fail(os_error_text(errno));
    l->port_ = ntohs(address.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    l->stop_read_ = UniqueFd(pipe_fds[0]);
    l->stop_write_ = UniqueFd(pipe_fds[1]);
    // Started last, when every field the thread reads is set. The raw pointer stays valid when the
    // unique_ptr is moved, and the destructor joins the thread before the object goes.
    l->thread_ = std::thread([raw = l.get()] { raw->serve(); });
    return l;
}

RecordingListener::~RecordingListener() {
    // The byte must be written before the join, as serve() polls without a time limit. Both checks
    // matter when open() failed early and there is no pipe or thread yet.
    if (stop_write_.valid()) (void)stop_write_.write_all("x");
    if (thread_.joinable()) thread_.join();
}

void RecordingListener::serve() {
    for (;;) {
        pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the listening socket, so a stop wins over a connection that is waiting.
        if (fds[1].revents != 0) return;
        UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.valid()) take(std::move(connection));
    }
}

void RecordingListener::take(UniqueFd connection) {
    std::size_t index = 0;
    {
        // The entry is made before anything is read, so a connection that sends nothing still
        // counts.
        std::lock_guard lock(mu_);
        index = received_.size();
        received_.emplace_back();
    }
    std::string bytes;
    const auto deadline = Clock::now() + kLongest;
    while (!whole_request(bytes) && Clock::now() < deadline) {
        pollfd p{connection.get(), POLLIN, 0};
        // Zero means silence for kQuiet and a negative value an error; both end the reading.
        const int ready = ::poll(&p, 1, static_cast<int>(kQuiet.count()));
        if (ready <= 0) break;
        char buf[4096];
        const ssize_t n = ::read(connection.get(), buf, sizeof buf);
        if (n <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        // Stored after every read, so a test can see partial input while the connection is open.
        std::lock_guard lock(mu_);
        received_[index] = bytes;
    }
    if (!whole_request(bytes)) return;  // not HTTP in clear: nothing to answer
    std::string location;
    {
        // Copied so that the lock is not held while the reply is written.
        std::lock_guard lock(mu_);
        location = location_;
    }
    // CONNECT is tested first, so a proxy request is refused even when a redirect is set.
    std::string reply = bytes.starts_with("CONNECT ") ? kConnectRefused
                        : !location.empty()           ? "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location +
                                                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                        : bytes.find("\r\nAccept: text/event-stream") != std::string::npos ? kChatReply
                                                                                           : kJsonReply;
    (void)connection.write_all(reply);
}

std::vector<std::string> RecordingListener::received() const {
    std::lock_guard lock(mu_);
    return received_;
}

std::size_t RecordingListener::connections() const {
    std::lock_guard lock(mu_);
    return received_.size();
}

bool RecordingListener::saw(const std::string& text) const {
    std::lock_guard lock(mu_);
    // Searches each connection separately; text split over two connections does not match.
    return std::any_of(received_.begin(), received_.end(),
                       [&](const std::string& bytes) { return bytes.find(text) != std::string::npos; });
}

void RecordingListener::redirect_to(const std::string& location) {
    std::lock_guard lock(mu_);
    location_ = location;
}

void RecordingListener::forget() {
    std::lock_guard lock(mu_);
    // connections() starts from zero again, while a redirect that was set stays in force.
    received_.clear();
}

}  // namespace velto::test
