// Polls held open until the server has something to say: answered the moment a task, a pause or a
// revocation comes (queued through another connection to the database, as the operators' command
// line does), "pending" when the wait runs out, never answered for a client that left or a wait a
// newer request replaced; and the board that keeps a wake from being lost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "team_server/http/wake_board.h"
#include "tests/support/wait.h"
#include "tests/team_server/server_fixture.h"

using namespace velto;
using namespace velto::teamserver;
using namespace velto::teamserver::test;
using namespace std::chrono_literals;
using velto::test::wait_until;

namespace {

// Follows a poll through its life: POST /plan gives an idle machine a plan id, and GET
// /plan/<id>?wait=N stays open until something changes or the time runs out. Most tests start the
// poll on a second thread, wait until the server counts it as held and only then change the
// database. That order matters, since a change made earlier would be answered without any wake.
// The last test works on the WakeBoard alone: take a mark, park with it, then wake or unpark.
class HeldPolls : public ServerTest {
protected:
    // The plan id of a new request of a machine with nothing to do.
    std::string wait_for_work(const std::string& machine, bool takes_work = true) {
        Json body = plan_body(machine);
        body["takes_work"] = takes_work;
        const Answer a = post("/plan", body, token);
        EXPECT_TRUE(a.json.contains("plan_id")) << a.text;
        return a.json.value("plan_id", "");
    }
    std::future<Answer> held_poll(const std::string& plan_id, int wait = 20) {
        // launch::async forces a real thread; a deferred call would send nothing until get(). The
        // id and the wait are captured by value because they must outlive this function. The
        // returned future blocks in its destructor, so a test that fails early still waits for its
        // poll to end.
        return std::async(std::launch::async, [this, plan_id, wait] {
            return get("/plan/" + plan_id + "?wait=" + std::to_string(wait), token);
        });
    }
    bool held(std::size_t n) {
        // Retried, because the request reaches the server some time after its thread starts.
        return wait_until([&] { return server->held() == n; });
    }
};

}  // namespace

TEST_F(HeldPolls, the_idle_answer_offers_the_wait_and_a_server_set_to_none_offers_none) {
    ready_machine("m1");
    EXPECT_EQ(post("/plan", plan_body("m1"), token).json["wait"], 50);
    restart([](ServerOptions& o) { o.plan_wait_sec = 0; });
    const Answer a = post("/plan", plan_body("m1"), token);
    EXPECT_FALSE(a.json.contains("wait")) << a.text;
    // A poll that asks to wait anyway is answered at once.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/plan/" + a.json["plan_id"].get<std::string>() + "?wait=20", token).json,
              (Json{{"status", "pending"}}));
    // Five seconds is far below the 20 asked for, so the poll cannot have been held to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST_F(HeldPolls, a_held_poll_is_answered_the_moment_a_task_is_queued) {
    ready_machine("m1");
    auto answer = held_poll(wait_for_work("m1"));
    ASSERT_TRUE(held(1)) << "the poll was not held";
    // Taken before the task is queued, so the two-second bound below covers the whole way from the
    // change to the answer.
    const auto queued = std::chrono::steady_clock::now();
    queue("m1", "late", "Do the late thing.");
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    const Answer a = answer.get();
    EXPECT_LT(std::chrono::steady_clock::now() - queued, 2s);
    EXPECT_EQ(a.json.value("type", ""), "prompt") << a.text;
    EXPECT_EQ(a.json.value("title", ""), "late");
    EXPECT_EQ(server->held(), 0u);
}

TEST_F(HeldPolls, a_held_poll_with_nothing_to_say_answers_pending_when_its_wait_runs_out) {
    // The server's one second wins over the 20 the client asks for.
    restart([](ServerOptions& o) { o.plan_wait_sec = 1; });
    ready_machine("m1");
    const std::string id = wait_for_work("m1");
    const auto began = std::chrono::steady_clock::now();
    const Answer a = get("/plan/" + id + "?wait=20", token);
    EXPECT_EQ(a.json, (Json{{"status", "pending"}}));
    // 900 ms rather than a full second leaves room for rounding in the timers.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 900ms) << "the wait is the server's, at most";
}

// Whatever ends the wait of a held poll, as a table: each arranged through the database.
TEST_F(HeldPolls, a_pause_or_a_revoked_token_wakes_a_held_poll_at_once) {
    // The revocation has to stay last: the cases share one token, and no later round could make a
    // request with it.
    struct Case {
        const char* name;
        std::function<void()> change;
        int status;
        Json answer;
    } cases[] = {
        {"a pause", [this] { pause("m1", true); }, 200, Json{{"brand", "Acme"}, {"paused", true}}},
        {"a revoked token",
         [this] {
             ASSERT_TRUE(store->transact([&](Db& db) { return static_cast<bool>(revoke_token(db, token_id)); }));
         },
         404, Json{{"error", "unknown plan id"}}},
    };
    for (const auto& c : cases) {
        ready_machine("m1");
        // Undoes the pause of the round before; a paused machine would get no plan id to poll.
        pause("m1", false);
        auto answer = held_poll(wait_for_work("m1"));
        ASSERT_TRUE(held(1)) << c.name;
        c.change();
        ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << c.name;
        const Answer a = answer.get();
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.json, c.answer) << c.name;
    }
}

TEST_F(HeldPolls, a_held_poll_left_behind_by_a_newer_request_takes_nothing) {
    ready_machine("m1");
    auto stale = held_poll(wait_for_work("m1"));
    ASSERT_TRUE(held(1));
    // A newer request of the same machine replaces the plan id of the held poll.
    const std::string fresh = wait_for_work("m1");
    queue("m1", "t", "p");
    ASSERT_EQ(stale.wait_for(5s), std::future_status::ready) << "the change did not wake it";
    EXPECT_EQ(stale.get().status, 404);
    // The stale poll was woken by this very task, but must leave it queued for the fresh id.
    EXPECT_EQ(tasks().at(0).status, "queued");
    EXPECT_EQ(get("/plan/" + fresh + "?wait=20", token).json.value("type", ""), "prompt");
}

TEST_F(HeldPolls, a_client_that_hangs_up_is_let_go_and_takes_nothing) {
    ready_machine("m1");
    const std::string id = wait_for_work("m1");
    // A bare socket, so that the test can hang up in the middle of a request.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request =
        "GET /plan/" + id + "?wait=20 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    // Hanging up before the request is held would not exercise the release of a held poll.
    ASSERT_TRUE(held(1));
    ::close(fd);
    ASSERT_TRUE(held(0)) << "the gate kept a request nobody waits for";
    queue("m1", "t", "p");
    EXPECT_EQ(tasks().at(0).status, "queued");
    // The plan id outlives the lost connection, so an app that reconnects still gets the task.
    EXPECT_EQ(get("/plan/" + id + "?wait=20", token).json.value("type", ""), "prompt");
}

TEST_F(HeldPolls, an_app_that_takes_no_work_sees_its_gates_but_is_handed_no_task) {
    // Gated: the gate, at once.
    Json body = plan_body("m1");
    body["takes_work"] = false;
    // An app that takes no work is still told that it must link first.
    EXPECT_EQ(post("/plan", body, token).json, (Json{{"needs", "link"}}));
    ready_machine("m1");
    queue("m1", "t", "p");
    restart([](ServerOptions& o) { o.plan_wait_sec = 1; });
    const std::string id = wait_for_work("m1", false);
    // The task is already queued, so "pending" here shows that it was withheld, not that there was
    // none.
    EXPECT_EQ(get("/plan/" + id + "?wait=20", token).json, (Json{{"status", "pending"}}));
    EXPECT_EQ(tasks().at(0).status, "queued");
    EXPECT_EQ(post("/plan", plan_body("m1"), token).json.value("type", ""), "prompt") << "once it takes work";
    body["takes_work"] = "no";
    EXPECT_EQ(post("/plan", body, token).status, 400);
}

// The board's promise: a wake between a waiter's mark and its parking is not lost.
TEST(WakeBoardTest, a_wake_after_the_mark_keeps_the_waiter_from_parking_and_each_wake_is_taken_once) {
    WakeBoard board;
    // The mark is taken before the wake, as by a waiter that has looked for work but not parked
    // yet.
    const auto before = board.mark();
    EXPECT_TRUE(board.wake(7).empty()) << "nobody parked yet";
    int parked_calls = 0;
    // The refusal tells the waiter to look again instead of sleeping through the change.
    EXPECT_FALSE(board.park(7, before, 1, [&] { ++parked_calls; })) << "woken since its mark";
    EXPECT_TRUE(board.park(8, before, 2, [&] { ++parked_calls; })) << "another key's wake is not its own";
    const auto after = board.mark();
    EXPECT_TRUE(board.park(7, after, 3, [&] { ++parked_calls; }));
    // One call for key 8 and one for the second try of key 7; the refused park did not run its
    // callback.
    EXPECT_EQ(parked_calls, 2);
    EXPECT_EQ(board.parked(), 2u);
    // The wake returns the ids of the waiters it removed, here the 3 given to park.
    EXPECT_EQ(board.wake(7), (std::vector<std::uint64_t>{3}));
    EXPECT_TRUE(board.wake(7).empty()) << "taken once";
    board.unpark(8, 2);
    EXPECT_EQ(board.parked(), 0u);
    const auto mark = board.mark();
    EXPECT_TRUE(board.park(9, mark, 4, nullptr));
    EXPECT_EQ(board.wake_all(), (std::vector<std::uint64_t>{4}));
    // Key 10 was never woken by name, but its mark is older than the wake of all, so it may not
    // park.
    EXPECT_FALSE(board.park(10, mark, 5, nullptr)) << "a wake of all counts for every key";
}
