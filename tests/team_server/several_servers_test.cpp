// Several velto-server processes on one PostgreSQL database, as behind a load balancer: whichever
// process answers, a task is handed out once, sessions, link codes, sign-in counts, leases and the
// update feed are the same. Real server programs, a real database.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/json.h"
#include "team_server/desk/machines.h"
#include "team_server/store/store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/team_server/server_fixture.h"
#include "tests/team_server/server_process.h"
#include "tests/team_server/test_database.h"

using namespace velto;
using namespace velto::teamserver;
using namespace velto::teamserver::test;

namespace {

class SeveralServers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(db.url().empty());
        // Each machine's operator makes its data folder first, naming the shared database.
        for (const std::string& data : {a_dir(), b_dir()}) {
            const auto init = server_command({"init"}, data, db.url());
            ASSERT_EQ(init.status, 0) << init.err;
        }
        const auto made = server_command({"token", "add", "--label", "team"}, a_dir(), db.url());
        ASSERT_EQ(made.status, 0) << made.err;
        token = made.out.substr(0, made.out.find('\n'));
        ASSERT_EQ(
            server_command({"token", "link", "1", "team@example.com", "--brand", "Acme"}, a_dir(), db.url()).status, 0);
    }

    // Each process has a data folder of its own, as on a machine of its own; the releases are shared.
    std::string a_dir() const { return (dir.path() / "a").string(); }
    std::string b_dir() const { return (dir.path() / "b").string(); }
    std::string releases() const { return (dir.path() / "releases").string(); }

    std::unique_ptr<ServerProcess> start(const std::string& data, std::vector<std::string> extra = {}) {
        extra.insert(extra.end(), {"--releases", releases(), "--threads", "8"});
        return std::make_unique<ServerProcess>(data, db.url(), extra);
    }

    Json plan(const ServerProcess& server, const std::string& machine, Json outcome = nullptr) {
        auto cli = server.client();
        auto res = cli->Post("/plan", {{"Authorization", "Bearer " + token}},
                             dump_compact(ServerTest::plan_body(machine, std::move(outcome))), "application/json");
        if (!res || res->status != 200) {
            ADD_FAILURE() << "plan request failed: " << (res ? res->body : httplib::to_string(res.error()));
            return nullptr;
        }
        return parse_json(res->body).value_or(nullptr);
    }

    std::unique_ptr<Store> open_store() {
        auto store = Store::open(StoreLocation{a_dir(), db.url(), 2});
        EXPECT_TRUE(store) << (store ? "" : store.error());
        return store ? std::move(*store) : nullptr;
    }

    TestDatabase db;
    velto::test::TempDir dir;
    std::string token;
};

}  // namespace

TEST_F(SeveralServers, two_processes_under_concurrent_requests_hand_out_every_task_exactly_once) {
    auto a = start(a_dir(), {"--hold", "0"});
    auto b = start(b_dir(), {"--hold", "0"});
    ASSERT_TRUE(a->port() && b->port());
    constexpr int kMachines = 20;
    constexpr int kTasksEach = 10;
    for (int m = 0; m < kMachines; ++m) ASSERT_EQ(plan(*a, "m" + std::to_string(m)).value("type", ""), "idle");
    auto store = open_store();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->transact([&](Db& db) {
        for (const auto& machine : list_machines(db))
            for (int i = 0; i < kTasksEach; ++i)
                if (!add_task(db, machine.id, NewTask{"background", "t", "p", {}}, 1)) throw DbError("not queued");
        return true;
    }));

    std::mutex mu;
    std::map<std::int64_t, int> handed;
    std::atomic<int> total{0};
    std::atomic<int> turn{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::vector<std::thread> threads;
    for (int t = 0; t < 24; ++t) {
        threads.emplace_back([&, t] {
            // Neighbouring threads ask for the same machine at the same time, one through each process.
            const ServerProcess& server = t % 2 ? *a : *b;
            while (total < kMachines * kTasksEach && std::chrono::steady_clock::now() < deadline) {
                const int m = (turn++ / 2) % kMachines;
                const Json answer = plan(server, "m" + std::to_string(m));
                if (answer.value("type", "") != "prompt") continue;
                std::lock_guard lock(mu);
                ++handed[answer["task_id"].get<std::int64_t>()];
                ++total;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(handed.size(), static_cast<std::size_t>(kMachines * kTasksEach)) << "tasks were lost";
    for (const auto& [id, times] : handed) EXPECT_EQ(times, 1) << "task " << id << " was handed out twice";
}

TEST_F(SeveralServers, sessions_link_codes_sign_in_counts_and_the_feed_are_the_same_on_every_process) {
    std::filesystem::create_directories(releases());
    velto::test::write_text(std::filesystem::path(releases()) / "latest.json", R"({"version":"1.4.6"})");
    auto a = start(a_dir());
    auto b = start(b_dir());
    ASSERT_TRUE(a->port() && b->port());
    const httplib::Headers auth = {{"Authorization", "Bearer " + token}};

    // A link started through one process is confirmed in the browser through the other.
    auto started = a->client()->Post("/link/start", auth, R"({"machine":"m1"})", "application/json");
    ASSERT_TRUE(started && started->status == 200);
    const Json link = parse_json(started->body).value_or(nullptr);
    const std::string url = link.value("url", "");
    const std::string browser_code = url.substr(url.find("/link?c=") + 8);
    auto confirmed =
        b->client()->Post("/link/confirm", httplib::Params{{"c", browser_code}, {"email", "x@example.com"}});
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->status, 303);
    auto status = a->client()->Get(("/link/status?code=" + link.value("code", "")).c_str(), auth);
    ASSERT_TRUE(status);
    EXPECT_EQ(parse_json(status->body).value_or(nullptr).value("linked", false), true) << status->body;

    // An admin session opened on one process is valid on the other, until a new admin token ends it.
    const auto admin = server_command({"admin-token"}, a_dir(), db.url());
    ASSERT_EQ(admin.status, 0);
    const std::string admin_token = admin.out.substr(0, admin.out.find('\n'));
    auto login = a->client()->Post("/admin/login", httplib::Params{{"token", admin_token}});
    ASSERT_TRUE(login && login->status == 303);
    const std::string cookie =
        login->get_header_value("Set-Cookie").substr(0, login->get_header_value("Set-Cookie").find(';'));
    auto page = b->client()->Get("/admin", {{"Cookie", cookie}});
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("Machines"), std::string::npos);
    ASSERT_EQ(server_command({"admin-token"}, b_dir(), db.url()).status, 0);
    for (const ServerProcess* s : {a.get(), b.get()}) {
        auto after = s->client()->Get("/admin", {{"Cookie", cookie}});
        ASSERT_TRUE(after);
        EXPECT_EQ(after->body.find("Machines"), std::string::npos) << "the old session still opens the page";
    }

    // Wrong admin tokens are counted together, whichever process they reach.
    for (int i = 0; i < 10; ++i) {
        auto wrong = (i % 2 ? a : b)->client()->Post("/admin/login", httplib::Params{{"token", "velto-admin-wrong"}});
        ASSERT_TRUE(wrong);
        EXPECT_EQ(wrong->status, 401);
    }
    auto held = a->client()->Post("/admin/login", httplib::Params{{"token", "velto-admin-wrong"}});
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, 429);

    // The shared releases folder gives both the same feed.
    for (const ServerProcess* s : {a.get(), b.get()}) {
        auto feed = s->client()->Get("/latest.json");
        ASSERT_TRUE(feed);
        EXPECT_EQ(feed->status, 200);
        EXPECT_EQ(feed->body, R"({"version":"1.4.6"})");
    }
}

TEST_F(SeveralServers, a_task_whose_lease_runs_out_on_one_process_comes_back_through_the_other_and_finishes_once) {
    auto a = start(a_dir(), {"--hold", "0", "--lease", "1"});
    auto b = start(b_dir(), {"--hold", "0", "--lease", "1"});
    ASSERT_TRUE(a->port() && b->port());
    ASSERT_EQ(plan(*a, "m1").value("type", ""), "idle");
    auto store = open_store();
    ASSERT_TRUE(store);
    auto id = store->transact([](Db& db) {
        const auto machine = resolve_machine(db, "m1");
        return add_task(db, machine->id, NewTask{"background", "page", "Write it.", {}}, 1);
    });
    ASSERT_TRUE(id && *id);
    const Json first = plan(*a, "m1");
    ASSERT_EQ(first.value("type", ""), "prompt");
    EXPECT_EQ(first["task_id"], **id);

    // The answer went nowhere (the app was stopped): after the lease, the other process hands it out again.
    ASSERT_TRUE(velto::test::wait_until(
        [&] {
            const Json again = plan(*b, "m1");
            return again.value("type", "") == "prompt" && again["task_id"] == **id;
        },
        std::chrono::seconds(20)))
        << "the task did not come back after its lease";

    // The run's outcome reaches the first process; the task is finished for good.
    const Json outcome = {
        {"channel", "background"}, {"title", "page"}, {"ok", true}, {"summary", "done"}, {"finished_at", 5}};
    EXPECT_EQ(plan(*a, "m1", outcome).value("type", ""), "idle");
    EXPECT_EQ(plan(*b, "m1", outcome).value("type", ""), "idle");
    auto tasks = store->read([](Db& db) { return list_tasks(db, std::nullopt, true); });
    ASSERT_TRUE(tasks);
    ASSERT_EQ(tasks->size(), 1u);
    EXPECT_EQ((*tasks)[0].status, "done");
    EXPECT_EQ((*tasks)[0].handed_out, 2);
}

// A machine held open by one process hears of a task queued through the other process's command
// line (a NOTIFY with the task's commit); and after its listening connection was cut and came back,
// every held poll looks again, so news sent while nobody listened is not lost.
TEST_F(SeveralServers, a_held_poll_wakes_for_a_task_queued_elsewhere_and_looks_again_after_the_listener_reconnects) {
    using namespace std::chrono_literals;
    auto b = start(b_dir());
    ASSERT_TRUE(b->port());
    auto held_poll = [&](const std::string& plan_id) {
        return std::async(std::launch::async, [&, plan_id] {
            auto cli = b->client(30s);
            auto res = cli->Get(("/plan/" + plan_id + "?wait=20").c_str(), {{"Authorization", "Bearer " + token}});
            return res ? parse_json(res->body).value_or(nullptr) : Json(nullptr);
        });
    };
    const Json first = plan(*b, "m1");
    ASSERT_TRUE(first.contains("plan_id")) << first.dump();
    EXPECT_EQ(first["wait"], 50);
    auto answer = held_poll(first["plan_id"]);
    // Held: no answer yet.
    ASSERT_NE(answer.wait_for(300ms), std::future_status::ready);
    const auto queued = std::chrono::steady_clock::now();
    ASSERT_EQ(server_command({"task", "add", "m1", "--prompt", "p", "--title", "one"}, a_dir(), db.url()).status, 0);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get().value("title", ""), "one");
    EXPECT_LT(std::chrono::steady_clock::now() - queued, 3s);

    // A task queued with no word to anyone, then the listening connections cut.
    const Json second = plan(*b, "m1");
    answer = held_poll(second["plan_id"]);
    ASSERT_NE(answer.wait_for(300ms), std::future_status::ready);
    auto store = open_store();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->transact([](Db& db) {
        db.query(
              "INSERT INTO tasks(machine_id, channel, title, prompt, status, created_at) "
              "SELECT id, 'background', 'two', 'p', 'queued', 1 FROM machines WHERE name = 'm1'")
            .run();
        return true;
    }));
    ASSERT_NE(answer.wait_for(300ms), std::future_status::ready) << "nobody said a word";
    ASSERT_TRUE(store->transact([](Db& db) {
        db.query(
              "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
              "WHERE query LIKE 'LISTEN velto_tokens%' AND pid <> pg_backend_pid()")
            .run();
        return true;
    }));
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "the held poll did not look again";
    EXPECT_EQ(answer.get().value("title", ""), "two");
}
