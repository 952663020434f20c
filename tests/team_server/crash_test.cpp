// The real server program killed (SIGKILL) in the middle of a load: everything it acknowledged, every
// event it answered 200 for and every task it handed out, is there when the data folder opens again.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "team_server/accounts/accounts.h"
#include "team_server/desk/machines.h"
#include "team_server/store/store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/team_server/server_process.h"

using namespace velto;
using namespace velto::teamserver;
using namespace velto::teamserver::test;

namespace {

// Fills a store, loads a real server process from several client threads, kills it in mid-load and
// compares its database with what the clients saw. Each client posts events to /log and asks /plan
// for work, noting in shared sets what came back with status 200. Once the server is dead and the
// clients are joined, the test reopens the data folder itself and looks up each noted item. The
// comparison runs one way: the store may hold more than was noted, since the kill can fall between
// storing something and answering for it.
constexpr int kMachines = 4;
constexpr int kClients = 8;
// Four machines with 400 tasks each make 1600, well above the 100 hand-outs the load waits for, so
// the queues do not run dry first.
constexpr int kTasksPerMachine = 400;

Json plan_body(const std::string& machine) {
    return Json{{"machine", machine},
                {"version", "1.4.5"},
                {"mode", "background"},
                {"state", {{"pending_prompt", nullptr}, {"last_outcome", nullptr}}}};
}

}  // namespace

TEST(Crash, a_server_killed_under_load_keeps_every_event_and_hand_out_it_acknowledged) {
    velto::test::TempDir dir;
    const std::string data = (dir.path() / "data").string();
    ASSERT_EQ(server_command({"init"}, data).status, 0);
    std::string token;
    {
        // The handle lives only in this block, so it is gone before the server process opens the
        // same folder; the token is copied out because the clients need it later.
        auto store = Store::open(data);
        ASSERT_TRUE(store) << store.error();
        auto made = (*store)->transact([&](Db& db) {
            const auto t = add_token(db, "crash", 1);
            auto account = account_for_email(db, "ops@example.com", 1);
            set_brand(db, account.id, "Acme");
            // The link comes before any request because /plan answers an unlinked token with a
            // need to link instead of a task.
            link_token(db, t.id, account.id);
            for (int m = 0; m < kMachines; ++m) {
                const auto id = touch_machine(db, t.id, "m" + std::to_string(m), 1);
                for (int k = 0; k < kTasksPerMachine; ++k)
                    (void)add_task(db, id, NewTask{"background", "t" + std::to_string(k), "Do it.", {}}, 1);
            }
            return t.token;
        });
        ASSERT_TRUE(made) << made.error();
        token = *made;
    }

    ServerProcess server(data, "", {"--hold", "0", "--threads", "4"});
    ASSERT_TRUE(server.port());
    std::mutex mu;
    std::set<std::string> acked_events;
    std::set<std::int64_t> handed_out;
    // Atomic because the clients read it without the mutex, which guards the two sets.
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            // With eight clients and four machines, clients 0 and 4 both ask as m0, 1 and 5 as m1,
            // so two threads compete for each machine's tasks.
            const std::string machine = "m" + std::to_string(c % kMachines);
            const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
            for (int n = 0; !stop; ++n) {
                auto cli = server.client(std::chrono::seconds(5));
                Json events = Json::array();
                std::vector<std::string> summaries;
                for (int i = 0; i < 5; ++i) {
                    // Client, round and position make each summary unique, as in "c3-12-4", so the
                    // text alone identifies one event after the restart.
                    summaries.push_back("c" + std::to_string(c) + "-" + std::to_string(n) + "-" + std::to_string(i));
                    events.push_back(Json{{"kind", "log"}, {"summary", summaries.back()}});
                }
                auto logged = cli->Post("/log", auth, dump_compact(Json{{"machine", machine}, {"events", events}}),
                                        "application/json");
                // A request cut off by the kill yields an empty result. Its events may or may not
                // be stored, so they are not noted.
                if (logged && logged->status == 200) {
                    std::lock_guard lock(mu);
                    acked_events.insert(summaries.begin(), summaries.end());
                }
                auto planned = cli->Post("/plan", auth, dump_compact(plan_body(machine)), "application/json");
                if (planned && planned->status == 200) {
                    const auto answer = parse_json(planned->body);
                    // Only an answer of type "prompt" is read for a task_id.
                    if (answer && answer->value("type", "") == "prompt") {
                        std::lock_guard lock(mu);
                        handed_out.insert((*answer)["task_id"].get<std::int64_t>());
                    }
                }
            }
        });
    }
    // Killed once the load is well under way, in the middle of requests.
    EXPECT_TRUE(velto::test::wait_until(
        [&] {
            std::lock_guard lock(mu);
            // 1000 events are 200 acknowledged posts of five.
            return acked_events.size() >= 1000 && handed_out.size() >= 100;
        },
        std::chrono::seconds(60)));
    // The kill comes before the stop flag: raised first, it would let the clients finish their
    // rounds and leave no request to interrupt.
    server.kill_now();
    stop = true;
    for (auto& t : clients) t.join();

    auto store = Store::open(data);
    ASSERT_TRUE(store) << store.error();
    auto stored = (*store)->read([](Db& db) {
        std::set<std::string> summaries;
        for (const auto& e : list_events(db, std::nullopt, "", 10'000'000)) summaries.insert(e.summary);
        std::set<std::int64_t> delivered;
        for (const auto& t : list_tasks(db, std::nullopt, true, 10'000'000))
            if (t.handed_out > 0 && t.status == "delivered") delivered.insert(t.id);
        return std::pair{summaries, delivered};
    });
    ASSERT_TRUE(stored) << stored.error();
    std::size_t missing_events = 0, missing_hand_outs = 0;
    for (const auto& s : acked_events) missing_events += stored->first.count(s) ? 0 : 1;
    for (auto id : handed_out) missing_hand_outs += stored->second.count(id) ? 0 : 1;
    EXPECT_EQ(missing_events, 0u) << "of " << acked_events.size() << " acknowledged events";
    EXPECT_EQ(missing_hand_outs, 0u) << "of " << handed_out.size() << " tasks handed out";
}
