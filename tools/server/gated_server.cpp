/*
 * Holds each new connection at a gate, where one watcher thread polls them all, until a request
 * has arrived far enough to be worth a pool thread. The accepting thread counts the connection
 * against its address and puts it in the inbox; the watcher moves it to its own list, reads
 * without blocking and dispatches it. A request thread then serves one request and either closes
 * the connection or sends it back through the inbox. A connection has no lock of its own: it is
 * handed from one thread to the next, and whoever hands it on must not touch it again.
 */
#include "tools/server/gated_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velto::teamserver {
namespace {

using Clock = std::chrono::steady_clock;

// A header longer than this is handed on as it is; the request thread reads the rest under the
// same deadline, and the HTTP layer refuses what it cannot take.
constexpr std::size_t kHeaderMax = 64u << 10;
// A body up to this size also arrives at the gate; a larger one is read by the request thread.
constexpr std::size_t kGateBodyMax = 64u << 10;
// Longest sleep of one watcher round when no deadline is nearer; a write to the wake descriptor
// cuts it short.
constexpr auto kGateTick = std::chrono::milliseconds(1000);

// Owns the socket and the TLS object. The destructor closes whatever release_locked() has not
// already closed and cleared.
struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string address;
    int port = 0;
    // Bytes received and not yet read by a request, from `offset` on.
    std::string pending;
    std::size_t offset = 0;
    // Requests served so far, compared with the limit of requests per connection.
    std::size_t served = 0;
    Clock::time_point deadline;
    // Kept alive after an answer, waiting for the first byte of the next request.
    bool idle = false;
    // TLS must send something before it can read on, so the watcher polls for writing instead of
    // reading.
    bool want_write = false;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (ssl) {
            // OpenSSL treats a shutdown during an unfinished handshake as an error, so the closing
            // notice is sent only after it.
            if (SSL_is_init_finished(ssl)) SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }

    std::size_t unread() const { return pending.size() - offset; }

    // Where the header ends and how much body is still to come at the gate, once the header is whole.
    std::size_t header_end = 0;
    // Stays 0 when the declared body is too large for the gate, so such a request leaves as soon
    // as its header is whole.
    std::size_t body_wanted = 0;

    // Looks for the end of the header; true once it is known.
    bool find_header() {
        // Zero means "not found yet"; a found end is at least 2. It is counted from `offset`, not
        // from the start of `pending`.
        if (header_end) return true;
        const std::string_view rest(pending.data() + offset, unread());
        std::size_t end = rest.find("\r\n\r\n");
        // The end includes the blank line: in "GET / HTTP/1.1\r\n\r\n" the match is at 14 and the
        // end is 18.
        if (end != std::string_view::npos) end += 4;
        else if ((end = rest.find("\n\n")) != std::string_view::npos) end += 2;
        else return false;
        header_end = end;
        body_wanted = small_body_length(rest.substr(0, end));
        return true;
    }

    // Whether the request may go to a thread: its header is whole, and a small body has arrived.
    bool ready() { return find_header() && unread() >= header_end + body_wanted; }

    // Forgets only the sizes of the old request. The pending bytes stay, as they may already hold
    // the start of the next one.
    void next_request() {
        header_end = 0;
        body_wanted = 0;
    }

    // Body length the gate should wait for: "Content-Length: 120" gives 120, while 70000 is over
    // kGateBodyMax and gives 0, as does a missing or non-numeric value. The first matching line
    // decides.
    static std::size_t small_body_length(std::string_view header) {
        // The leading newline ties the match to the start of a line, so "X-Content-Length:" does
        // not match. The name is in lower case because the header's bytes are lowered before
        // comparing.
        static constexpr std::string_view kName = "\ncontent-length:";
        for (std::size_t at = 0; at + kName.size() <= header.size(); ++at) {
            bool same = true;
            for (std::size_t i = 0; i < kName.size() && same; ++i)
                same = std::tolower(static_cast<unsigned char>(header[at + i])) == kName[i];
            if (!same) continue;
            std::size_t i = at + kName.size();
            while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
            std::size_t length = 0, digits = 0;
            // Twelve digits are at most 999999999999, which a 64-bit size holds without overflow;
            // further digits are left unread.
            while (i < header.size() && header[i] >= '0' && header[i] <= '9' && digits < 12) {
                length = length * 10 + static_cast<std::size_t>(header[i++] - '0');
                ++digits;
            }
            return digits > 0 && length <= kGateBodyMax ? length : 0;
        }
        return 0;
    }
};

// Waiting and WaitingToWrite mean the connection is still open but has nothing more to give now.
// Closed covers an orderly end as well as an error, and bytes read before it remain in `pending`.
enum class Filled { Waiting, WaitingToWrite, Closed, Full };

// Reads what has arrived, without waiting, into the connection's pending bytes.
Filled fill(Connection& c) {
    char buf[16 * 1024];
    // Checked before each read, so one client can hold at most this budget plus one buffer in
    // memory. Reading on until the socket would block matters for TLS, whose already decrypted
    // bytes poll() cannot see.
    while (c.unread() < kHeaderMax + kGateBodyMax) {
        if (c.ssl) {
            // SSL_get_error also looks at this thread's error queue; an entry left by another
            // connection would make a plain "try again" look like a failure.
            ERR_clear_error();
            const int n = SSL_read(c.ssl, buf, sizeof buf);
            if (n > 0) {
                c.pending.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            const int e = SSL_get_error(c.ssl, n);
            if (e == SSL_ERROR_WANT_READ) return Filled::Waiting;
            if (e == SSL_ERROR_WANT_WRITE) return Filled::WaitingToWrite;
            return Filled::Closed;
        }
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            c.pending.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Filled::Waiting;
        return Filled::Closed;
    }
    return Filled::Full;
}

// The numeric address and port of an IPv4 or IPv6 socket address; false for any other family.
bool address_of(const sockaddr_storage& addr, std::string& address, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
    } else {
        return false;
    }
    address = text;
    return true;
}

// Whole milliseconds left, held between 0 and `cap`: with a cap of 1000, a time 2500 ms away gives
// 1000 and a past one gives 0. It must not go negative, since poll() takes that as "wait forever".
int millis_until(Clock::time_point when, std::chrono::milliseconds cap) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now());
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), cap).count());
}

// Waits until the socket is ready for `events`, at most until `deadline` and `cap`.
bool wait_ready(int fd, short events, Clock::time_point deadline, std::chrono::milliseconds cap) {
    for (;;) {
        const int ms = millis_until(deadline, cap);
        // Less than a millisecond left is rounded down to 0; the socket then still gets one poll
        // that does not wait.
        if (ms <= 0 && Clock::now() >= deadline) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, ms);
        if (n > 0) return true;
        if (n == 0) return false;
        // After a signal the wait is worked out again from the fixed deadline, while `cap` starts
        // afresh.
        if (errno != EINTR) return false;
    }
}

// The request's view of a connection: first the bytes the gate already read, then the socket,
// every read bounded by the current deadline.
class GateStream final : public httplib::Stream {
public:
    GateStream(Connection& c, std::chrono::milliseconds read_cap, std::chrono::milliseconds write_cap)
        : c_(c), read_cap_(read_cap), write_cap_(write_cap), deadline_(c.deadline) {}

    // Lets serve() change from the header's deadline to the body's while the request is being
    // read.
    void set_deadline(Clock::time_point when) { deadline_ = when; }

    bool is_readable() const override {
        // Bytes in `pending` or inside the TLS object are invisible to poll(), so both are asked
        // before waiting on the socket.
        return c_.unread() > 0 || (c_.ssl && SSL_pending(c_.ssl) > 0) ||
               wait_ready(c_.fd, POLLIN, deadline_, read_cap_);
    }
    bool is_writable() const override {
        return wait_ready(c_.fd, POLLOUT, Clock::now() + write_cap_, write_cap_);
    }

    ssize_t read(char* ptr, size_t size) override {
        // The gate's bytes came first and must be handed out first. This may return fewer than
        // `size` bytes rather than wait for more.
        if (c_.unread() > 0) {
            const std::size_t n = std::min(size, c_.unread());
            std::memcpy(ptr, c_.pending.data() + c_.offset, n);
            c_.offset += n;
            // Once everything is read the buffer starts again at 0, so that offset does not keep
            // growing over a long-lived connection.
            if (c_.offset == c_.pending.size()) {
                c_.pending.clear();
                c_.offset = 0;
            }
            return static_cast<ssize_t>(n);
        }
        for (;;) {
            short wait_for = POLLIN;
            if (c_.ssl) {
                ERR_clear_error();
                // SSL_read takes an int, so the size is cut to 1 GiB before the cast.
                const int n = SSL_read(c_.ssl, ptr, static_cast<int>(std::min<size_t>(size, 1u << 30)));
                if (n > 0) return n;
                const int e = SSL_get_error(c_.ssl, n);
                // The peer's orderly TLS close is reported as end of stream, the same 0 that recv
                // gives on a plain socket.
                if (e == SSL_ERROR_ZERO_RETURN) return 0;
                // A TLS read may first have to send protocol data, so the wait is for the
                // direction OpenSSL asks for.
                if (e == SSL_ERROR_WANT_WRITE) wait_for = POLLOUT;
                else if (e != SSL_ERROR_WANT_READ) return -1;
            } else {
                const ssize_t n = ::recv(c_.fd, ptr, size, 0);
                if (n >= 0) return n;
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            }
            // Each wait ends at the nearer of the two limits: with the deadline 30 s away and a
            // read cap of 5 s, a silent peer fails after 5 s.
            if (!wait_ready(c_.fd, wait_for, deadline_, read_cap_)) return -1;
        }
    }

    ssize_t write(const char* ptr, size_t size) override {
        // Set anew for every call, apart from the request's read deadline, so a slow upload does
        // not use up the time for the answer.
        const auto deadline = Clock::now() + write_cap_;
        for (;;) {
            short wait_for = POLLOUT;
            if (c_.ssl) {
                ERR_clear_error();
                const int n = SSL_write(c_.ssl, ptr, static_cast<int>(std::min<size_t>(size, 1u << 30)));
                // May be less than `size`; the caller sends the rest. Until something is sent, the
                // loop repeats the call with the same arguments, as OpenSSL requires for a retry.
                if (n > 0) return n;
                const int e = SSL_get_error(c_.ssl, n);
                if (e == SSL_ERROR_WANT_READ) wait_for = POLLIN;
                else if (e != SSL_ERROR_WANT_WRITE) return -1;
            } else {
                const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
                if (n >= 0) return n;
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            }
            if (!wait_ready(c_.fd, wait_for, deadline, write_cap_)) return -1;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.address;
        port = c_.port;
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        // Cleared first, so a failed lookup leaves an empty address and port 0.
        ip.clear();
        port = 0;
        if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) (void)address_of(addr, ip, port);
    }

    socket_t socket() const override { return c_.fd; }

private:
    Connection& c_;
    std::chrono::milliseconds read_cap_;
    std::chrono::milliseconds write_cap_;
    Clock::time_point deadline_;
};

// Runs the library's per-connection work on the accepting thread: it only hands the socket to the gate.
class InlineQueue final : public httplib::TaskQueue {
public:
    // Runs the work before returning, so admit() is called on the accepting thread and must not
    // block there.
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

// Fails when the peer has already gone; admit() then drops the connection before counting it.
bool peer_of(int fd, std::string& address, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
    return address_of(addr, address, port);
}

}  // namespace

// `mu` guards the inbox, the counts per address and the refused count. The Gate owns the wake
// descriptor and the TLS context; a null context means plain HTTP.
struct GatedServer::Gate {
    Gate(GatedServer& server, GateLimits limits, SSL_CTX* tls)
        : server(server), limits(limits), tls(tls), wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          workers(std::max<std::size_t>(limits.threads, 1)) {
        // Started in the body, when all members are built, because watch() uses them at once.
        watcher = std::thread([this] { watch(); });
    }

    ~Gate() {
        // Both kinds of thread may still use the wake descriptor, so they are ended before it is
        // closed.
        shut();
        if (wake_fd >= 0) ::close(wake_fd);
        if (tls) SSL_CTX_free(tls);
    }

    // The order matters: `stopping` makes to_gate() refuse, the wake interrupts the poll, and
    // joining the watcher ends its dispatches before the pool is shut down. It must not be called
    // from the watcher or a request thread, since it waits for both.
    void shut() {
        std::call_once(shut_once, [this] {
            stopping = true;
            wake();
            if (watcher.joinable()) watcher.join();
            // Requests already taken are answered (each bounded by its deadlines).
            workers.shutdown();
            std::lock_guard lock(mu);
            inbox.clear();
        });
    }

    // The eventfd keeps a counter, so a wake sent before the watcher polls is not lost, and
    // several wakes merge into one.
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
    }

    // On the accepting thread: count the address, then wait at the gate.
    void admit(int fd) {
        auto c = std::make_shared<Connection>();
        // Owned from here on, so every early return below closes the socket.
        c->fd = fd;
        if (!peer_of(fd, c->address, c->port) || stopping) return;
        // Non-blocking is essential: fill() reads until the socket would block, on the one thread
        // that watches all connections.
        const int flags = ::fcntl(fd, F_GETFL, 0);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        {
            std::lock_guard lock(mu);
            std::size_t& open = per_address[c->address];
            // With a limit of 2, the third connection from an address is refused and the count
            // stays at 2.
            if (open >= limits.per_address) {
                // The lookup above creates an entry; with a limit of 0 it would stay in the map
                // unused.
                if (open == 0) per_address.erase(c->address);
                ++refused_count;
                // Before a handshake a TLS client could not read a plain answer, so it is just
                // closed.
                if (!tls) {
                    static constexpr char kBusy[] =
                        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: application/json\r\n"
                        "Content-Length: 52\r\n\r\n{\"error\":\"too many connections from this address\"}\n";
                    // Must not wait: this is the accepting thread, and it holds `mu`.
                    [[maybe_unused]] const auto n = ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                return;  // closed with the connection
            }
            // From here on the connection is counted, so each way out must go through release() to
            // give its place back.
            ++open;
        }
        if (tls) {
            c->ssl = SSL_new(tls);
            if (!c->ssl || SSL_set_fd(c->ssl, fd) != 1) return release(c);
            // The handshake then happens inside the SSL_read calls of fill(), so it counts against
            // the header deadline set below.
            SSL_set_accept_state(c->ssl);
        }
        c->deadline = Clock::now() + limits.header_read;
        to_gate(std::move(c));
    }

    void to_gate(std::shared_ptr<Connection> c) {
        {
            std::lock_guard lock(mu);
            // Checked under the lock that shut() takes to clear the inbox, so nothing can be added
            // after that clearing. The lock is already held, hence release_locked().
            if (stopping) {
                release_locked(c);
                return;
            }
            inbox.push_back(std::move(c));
        }
        wake();
    }

    void release(const std::shared_ptr<Connection>& c) {
        std::lock_guard lock(mu);
        release_locked(c);
    }

    // Call with `mu` held, and once per counted connection, or the address's count would drop
    // twice. Entries at 0 are erased, so the map does not grow with every address ever seen.
    void release_locked(const std::shared_ptr<Connection>& c) {
        auto it = per_address.find(c->address);
        if (it != per_address.end() && --it->second == 0) per_address.erase(it);
        // Closed now, whoever else still holds the pointer.
        if (c->ssl) {
            SSL_free(c->ssl);
            c->ssl = nullptr;
        }
        if (c->fd >= 0) {
            ::shutdown(c->fd, SHUT_RDWR);
            ::close(c->fd);
            // Marks the connection as closed: serve() returns at once on it, and the destructor
            // will not close a descriptor number that may since belong to another connection.
            c->fd = -1;
        }
    }

    void dispatch(std::shared_ptr<Connection> c) {
        workers.enqueue([this, c] { serve(c); });
    }

    // On a request thread: one request, then back to the gate or closed.
    void serve(const std::shared_ptr<Connection>& c) {
        if (c->fd < 0) return;
        // Joins the server's seconds and microseconds into milliseconds: 5 s and 300000 µs give
        // 5300 ms.
        GateStream stream(*c, std::chrono::seconds(server.read_timeout_sec_) +
                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::microseconds(server.read_timeout_usec_)),
                          std::chrono::seconds(server.write_timeout_sec_) +
                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::microseconds(server.write_timeout_usec_)));
        // Known before the request is processed, so the answer can tell the client that the
        // connection closes. With a limit of 100, it is true when 99 have been served.
        const bool last = stopping || c->served + 1 >= limits.requests_per_connection;
        bool closed = false;
        bool parsed = false;
        const bool answered = server.process_request(stream, last, closed, [&](httplib::Request&) {
            // The library calls this after reading the header and before the body, so the body
            // gets its own deadline. If it never runs, `parsed` stays false and the connection is
            // closed.
            parsed = true;
            stream.set_deadline(Clock::now() + limits.body_read);
        });
        ++c->served;
        // After a request that could not be read, what follows on the connection cannot be trusted.
        if (!answered || !parsed || closed || last || stopping) return release(c);
        c->next_request();
        // Leftover bytes belong to a next request the client sent early; that one is already under
        // way and gets the header deadline, not the idle one.
        c->idle = c->unread() == 0;
        c->deadline = Clock::now() + (c->idle ? limits.idle : limits.header_read);
        // A request that is already complete goes to the back of the pool's queue, so one busy
        // client does not keep this thread from the others.
        if (!c->idle && c->ready()) return dispatch(c);
        to_gate(c);
    }

    void watch() {
        // Used by this thread alone, so it needs no lock; other threads reach it only through the
        // inbox.
        std::vector<std::shared_ptr<Connection>> waiting;
        std::vector<pollfd> polled;
        while (!stopping) {
            {
                std::lock_guard lock(mu);
                for (auto& c : inbox) waiting.push_back(std::move(c));
                inbox.clear();
            }
            auto next = Clock::now() + kGateTick;
            // The wake descriptor takes slot 0, so connection i is at polled[i + 1]; `waiting`
            // must keep its order until the events are handled.
            polled.assign(1, pollfd{wake_fd, POLLIN, 0});
            for (const auto& c : waiting) {
                polled.push_back(pollfd{c->fd, static_cast<short>(c->want_write ? POLLOUT : POLLIN), 0});
                next = std::min(next, c->deadline);
            }
            const int n = ::poll(polled.data(), polled.size(), millis_until(next, kGateTick));
            if (n < 0 && errno != EINTR) break;
            if (polled[0].revents) {
                // Reading sets the counter back to 0; otherwise each later poll would return at
                // once.
                std::uint64_t count = 0;
                [[maybe_unused]] const auto r = ::read(wake_fd, &count, sizeof count);
            }
            const auto now = Clock::now();
            std::vector<std::shared_ptr<Connection>> still;
            still.reserve(waiting.size());
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                auto& c = waiting[i];
                if (n > 0 && polled[i + 1].revents) {
                    const Filled f = fill(*c);
                    // The first byte ends the idle time, and the header deadline runs from now.
                    if (c->idle && c->unread() > 0) {
                        c->idle = false;
                        c->deadline = now + limits.header_read;
                    }
                    // Noted before ready(), which may find the header's end and set it.
                    const bool had_header = c->header_end != 0;
                    // Tested before Closed, so a client that sends a whole request and then ends
                    // its sending side is still served. Oversized input goes on as well, for the
                    // request thread to read the rest.
                    if (c->ready() || f == Filled::Full || (!c->header_end && c->unread() >= kHeaderMax)) {
                        dispatch(std::move(c));
                        continue;
                    }
                    // The body's own deadline starts with the header's end.
                    if (!had_header && c->header_end) c->deadline = now + limits.body_read;
                    if (f == Filled::Closed) {
                        release(c);
                        continue;
                    }
                    c->want_write = f == Filled::WaitingToWrite;
                }
                // Applies with or without new bytes, so sending one byte at a time does not buy
                // more time.
                if (now >= c->deadline) {
                    release(c);
                    continue;
                }
                still.push_back(std::move(c));
            }
            waiting.swap(still);
        }
        // On the way out, what still waits is closed and its places are given back.
        for (auto& c : waiting) release(c);
    }

    GatedServer& server;
    GateLimits limits;
    SSL_CTX* tls;
    int wake_fd;
    // Atomic because the accepting, watcher and request threads read it without the lock.
    std::atomic<bool> stopping{false};
    std::mutex mu;
    std::vector<std::shared_ptr<Connection>> inbox;
    // Open connections by address, whether waiting at the gate or being served.
    std::map<std::string, std::size_t> per_address;
    std::size_t refused_count = 0;
    httplib::ThreadPool workers;
    std::thread watcher;
    std::once_flag shut_once;
};

GatedServer::GatedServer(GateLimits limits, SSL_CTX* tls_context) {
    // A client that goes away mid-answer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The Gate takes over the TLS context and frees it in its destructor, so the caller must not.
    gate_ = std::make_unique<Gate>(*this, limits, tls_context);
    new_task_queue = [] { return new InlineQueue; };
}

// Running requests use this server's members, so they are finished before any member is destroyed.
GatedServer::~GatedServer() { stop_all(); }

// Returns a context the caller owns until it is given to a GatedServer, or null with `error` set.
SSL_CTX* GatedServer::tls_context(const std::string& cert_file, const std::string& key_file, std::string& error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        error = "cannot set up TLS";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // Lets SSL_write return after part of the data, as write() may report, and lets a retry pass
    // the same bytes from another address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        // Leaves no entries behind to confuse a later SSL_get_error on this thread.
        ERR_clear_error();
        SSL_CTX_free(ctx);
        error = "cannot load the certificate " + cert_file + " with the key " + key_file;
        return nullptr;
    }
    return ctx;
}

void GatedServer::stop_all() {
    if (!gate_) return;
    // Accepting is stopped first, so that no new sockets come in while the gate shuts. A repeated
    // call is harmless, as shut() does its work once.
    stop();
    gate_->shut();
}

std::size_t GatedServer::refused() const {
    std::lock_guard lock(gate_->mu);
    return gate_->refused_count;
}

bool GatedServer::process_and_close_socket(socket_t sock) {
    // The gate now owns the socket and closes it, also when it refuses; this returns before any
    // request is read.
    gate_->admit(sock);
    return true;
}

}  // namespace velto::teamserver
