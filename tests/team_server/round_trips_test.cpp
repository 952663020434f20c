// On PostgreSQL every request of the app costs a few round trips to the database, however much it
// carries: the token is known in memory, statements go out together, and each step is one transaction.
#include "tests/team_server/server_fixture.h"
#include "tests/team_server/test_database.h"

#include <map>

using namespace velto;
using namespace velto::teamserver;
using namespace velto::teamserver::test;

namespace {

class RoundTrips : public ServerTest {
protected:
    RoundTrips() {
        holder = std::make_unique<TestDatabase>();
        database = holder->url();
    }

    void SetUp() override {
        ASSERT_FALSE(database.empty());
        ServerTest::SetUp();
        // One connection, so every statement is prepared on it once in the first round.
        restart([](ServerOptions& o) {
            o.plan_hold_sec = 30;
            o.database_connections = 1;
        });
        ready_machine("m1");
    }

    void TearDown() override {
        ServerTest::TearDown();
        store.reset();
    }

    template <class Fn>
    std::uint64_t trips(Fn&& fn) {
        const std::uint64_t before = server->database_round_trips();
        fn();
        return server->database_round_trips() - before;
    }

    std::unique_ptr<TestDatabase> holder;
};

}  // namespace

TEST_F(RoundTrips, every_request_of_the_app_takes_at_most_four_round_trips) {
    for (const char* title : {"one", "two", "three"}) queue("m1", title, "Do it.");
    Json outcome = nullptr;
    std::map<std::string, std::uint64_t> measured;
    // The first rounds prepare every statement on the connection; the last one is measured.
    for (int round = 0; round < 3; ++round) {
        Answer handed;
        measured["plan handing out a task, with the last outcome"] =
            trips([&] { handed = post("/plan", plan_body("m1", outcome), token); });
        ASSERT_EQ(handed.json.value("type", ""), "prompt") << handed.text;
        const auto task_id = handed.json["task_id"];
        Json events = Json::array();
        for (int i = 0; i < 20; ++i) events.push_back(Json{{"kind", "log"}, {"summary", "line"}});
        events.push_back(
            Json{{"kind", "work-done"}, {"summary", "done"}, {"payload", handed.json["title"]}, {"task_id", task_id}});
        measured["log batch of 21 events with a run's report"] = trips([&] {
            EXPECT_EQ(post("/log", Json{{"machine", "m1"}, {"events", events}}, token).status, 200);
        });
        outcome = Json{{"channel", "background"}, {"title", handed.json["title"]}, {"ok", true},
                       {"summary", "done"},       {"finished_at", kStart},         {"task_id", task_id}};
    }
    for (int round = 0; round < 2; ++round) {
        Answer waiting;
        measured["plan with nothing to do (a wait begins)"] =
            trips([&] { waiting = post("/plan", plan_body("m1", outcome), token); });
        ASSERT_TRUE(waiting.json.contains("plan_id")) << waiting.text;
        Answer polled;
        measured["poll of the wait"] =
            trips([&] { polled = get("/plan/" + waiting.json["plan_id"].get<std::string>(), token); });
        EXPECT_EQ(polled.json.value("status", ""), "pending") << polled.text;
    }
    for (const auto& [request, count] : measured) EXPECT_LE(count, 4u) << request;
    for (const auto& t : tasks()) EXPECT_EQ(t.status, "done") << t.title;
}
