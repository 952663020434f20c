// The real server program against clients that misbehave: slow or silent connections, too many
// connections from one address, guessed admin tokens, and a leaked admin token being replaced.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/team_server/server_process.h"

using namespace velto;
using namespace velto::teamserver::test;

namespace {

// A plain TCP connection to the server from a chosen loopback address.
class RawConnection {
public:
    RawConnection(int port, const char* from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        // Connects only if the bind succeeded. A failure is kept for connected() rather than
        // thrown, so callers have to ask.
        connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    }
    // Destroying the object is how a test hangs up; the per-address test relies on it to give
    // connections back.
    ~RawConnection() { ::close(fd_); }
    // A copy would close the same descriptor twice.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        // MSG_NOSIGNAL turns a write to a connection the server has closed into an error instead
        // of a SIGPIPE that would end the test program. A partial write counts as failure too.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Whatever arrives until the server closes the connection or the time runs out; `closed` tells which.
    std::string read_all(std::chrono::milliseconds limit, bool& closed) {
        std::string got;
        closed = false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // Waiting in slices of 50 ms lets the loop look at the deadline again, so a silent
            // server delays the return by little more than one slice.
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero is an orderly close and a negative value an error such as a reset; both count
            // as closed.
            if (n <= 0) {
                closed = true;
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    // The status line of a whole request's answer.
    std::string ask(const std::string& request) {
        if (!send(request)) return {};
        bool closed = false;
        // Reading ends only when the server closes, so the request should ask for "Connection:
        // close"; otherwise this waits the full ten seconds.
        const std::string answer = read_all(std::chrono::seconds(10), closed);
        return answer.substr(0, answer.find("\r\n"));
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// The data folder of these tests holds no release, so a 404 is the normal answer and shows that
// the request was served.
constexpr const char* kSmallGet = "GET /latest.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

class Hardening : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(server_command({"init"}, data()).status, 0); }
    std::string data() const { return (dir.path() / "data").string(); }
    velto::test::TempDir dir;
};

}  // namespace

TEST_F(Hardening, slow_and_silent_clients_neither_hold_the_request_threads_nor_stay_connected) {
    // Two request threads face 27 misbehaving connections, so tying even two of them to threads
    // would block everyone else.
    ServerProcess server(data(), "", {"--threads", "2", "--header-timeout", "2", "--body-timeout", "2"});
    ASSERT_TRUE(server.port());
    // Twenty clients send one header line now and then; five send nothing; two trickle a large body.
    std::vector<std::unique_ptr<RawConnection>> slow, silent, trickling;
    for (int i = 0; i < 20; ++i) {
        slow.push_back(std::make_unique<RawConnection>(server.port()));
        ASSERT_TRUE(slow.back()->connected());
        // Without the blank line that ends the headers, the request is never complete.
        ASSERT_TRUE(slow.back()->send("GET /latest.json HTTP/1.1\r\n"));
    }
    for (int i = 0; i < 5; ++i) silent.push_back(std::make_unique<RawConnection>(server.port()));
    for (int i = 0; i < 2; ++i) {
        trickling.push_back(std::make_unique<RawConnection>(server.port()));
        ASSERT_TRUE(
            trickling.back()->send("POST /log HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer x\r\n"
                                   "Content-Type: application/json\r\nContent-Length: 200000\r\n\r\n{"));
    }
    std::atomic<bool> done{false};
    // Something arrives every 300 ms, well inside the two-second limits, so a timeout that began
    // afresh with each byte would never fire. Failed sends are ignored, because the server closes
    // these connections while the thread still runs.
    std::thread dripping([&] {
        while (!done) {
            for (auto& c : slow) c->send("X-Slow: 1\r\n");
            for (auto& c : trickling) c->send(" ");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });

    // Normal requests are answered meanwhile, though only two request threads exist.
    for (int i = 0; i < 10; ++i) {
        auto res = server.client(std::chrono::seconds(5))->Get("/latest.json");
        ASSERT_TRUE(res) << "a normal request waited behind slow clients: " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 404);
    }

    // Every slow, silent and trickling connection is closed by the server at its deadline.
    for (auto* group : {&slow, &silent, &trickling}) {
        for (auto& c : *group) {
            bool closed = false;
            // The connections are read one after another, but their deadlines run side by side, so
            // most waits here are short.
            c->read_all(std::chrono::seconds(15), closed);
            EXPECT_TRUE(closed) << "a misbehaving client kept its connection";
        }
    }
    // Dripping stops only after the closes were seen; a pause in it could otherwise be what made
    // the server give up.
    done = true;
    dripping.join();
}

TEST_F(Hardening, one_address_holds_at_most_its_share_of_connections) {
    // The header timeout of 30 seconds keeps the three silent connections from being dropped for
    // their silence while the test counts on them.
    ServerProcess server(data(), "", {"--per-address", "3", "--header-timeout", "30"});
    ASSERT_TRUE(server.port());
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawConnection>(server.port()));
        ASSERT_TRUE(held.back()->connected());
    }
    // The fourth from the same address is turned away at once; another address is served.
    RawConnection fourth(server.port());
    bool closed = false;
    // Nothing is sent first: the refusal has to come without a request.
    const std::string refused = fourth.read_all(std::chrono::seconds(10), closed);
    EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(refused.find("too many connections from this address"), std::string::npos);
    RawConnection other(server.port(), "127.0.0.2");
    ASSERT_TRUE(other.connected());
    EXPECT_EQ(other.ask(kSmallGet), "HTTP/1.1 404 Not Found");

    // Once the address lets go of its connections, it is served again.
    held.clear();
    EXPECT_TRUE(velto::test::wait_until([&] {
        // The server may notice the closes a little later, hence the retries. Each try closes its
        // own connection when the lambda returns, so tries do not pile up against the limit of
        // three.
        RawConnection again(server.port());
        return again.ask(kSmallGet) == "HTTP/1.1 404 Not Found";
    }));
}

TEST_F(Hardening, admin_sign_in_tries_are_limited_per_address) {
    const auto made = server_command({"admin-token"}, data());
    ASSERT_EQ(made.status, 0);
    // The command prints the token on its first line.
    const std::string admin_token = made.out.substr(0, made.out.find('\n'));
    ServerProcess server(data(), "");
    ASSERT_TRUE(server.port());
    for (int i = 0; i < 10; ++i) {
        auto res =
            server.client()->Post("/admin/login", httplib::Params{{"token", "velto-admin-guess" + std::to_string(i)}});
        ASSERT_TRUE(res);
        // All ten tries must still get 401, which places the limit after the tenth, not before.
        EXPECT_EQ(res->status, 401);
    }
    // After ten wrong tries even the right token waits out the window.
    auto held = server.client()->Post("/admin/login", httplib::Params{{"token", admin_token}});
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, 429);
    EXPECT_NE(held->body.find("Try again in 15 minutes."), std::string::npos) << held->body;
    const int retry_after = std::atoi(held->get_header_value("Retry-After").c_str());
    // Fifteen minutes are 900 seconds. The lower bound allows for almost a minute having passed
    // since the window began.
    EXPECT_GT(retry_after, 840);
    EXPECT_LE(retry_after, 900);
    EXPECT_TRUE(held->get_header_value("Set-Cookie").empty());
}

TEST_F(Hardening, a_new_admin_token_ends_every_admin_session) {
    const auto made = server_command({"admin-token"}, data());
    ASSERT_EQ(made.status, 0);
    ServerProcess server(data(), "");
    ASSERT_TRUE(server.port());
    auto login =
        server.client()->Post("/admin/login", httplib::Params{{"token", made.out.substr(0, made.out.find('\n'))}});
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 303);
    const std::string set = login->get_header_value("Set-Cookie");
    // Cutting at the first semicolon drops the cookie's attributes and leaves the name=value pair
    // a browser would send back.
    const httplib::Headers cookie = {{"Cookie", set.substr(0, set.find(';'))}};
    auto before = server.client()->Get("/admin", cookie);
    ASSERT_TRUE(before);
    EXPECT_NE(before->body.find("Machines"), std::string::npos);

    // This runs as a separate process beside the live server, which must end the session through
    // the shared data folder, without a restart.
    ASSERT_EQ(server_command({"admin-token"}, data()).status, 0);
    auto after = server.client()->Get("/admin", cookie);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body.find("Machines"), std::string::npos) << "the old session still opens the operators' page";
    EXPECT_NE(after->body.find("name=\"token\""), std::string::npos);
}
