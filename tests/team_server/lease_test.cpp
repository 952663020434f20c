// A task handed out is only leased: unless its run is reported (the outcome in a plan request, or
// the run's work-done / work-failed event in a log batch) before the lease ends, it goes back to the
// queue. Never lost, never with two holders at once, never run again once it finished. Both stores.
#include "tests/team_server/server_fixture.h"
#include "tests/team_server/store_kinds.h"

#include "common/clock.h"
#include "platform/process.h"
#include "team_server/cli/time_text.h"

using namespace velto;
using namespace velto::teamserver;
using namespace velto::teamserver::test;

namespace {

constexpr std::uint64_t kLease = 600;

class Leases : public ServerTest, public ::testing::WithParamInterface<StoreKind> {
protected:
    Leases() { database = database_for(GetParam(), pg); }

    void SetUp() override {
        if (GetParam() == StoreKind::Postgres) {
            ASSERT_FALSE(database.empty());
        }
        ServerTest::SetUp();
        restart([](ServerOptions& o) {
            o.plan_hold_sec = 0;
            o.lease_sec = kLease;
        });
        ready_machine("m1");
    }

    void TearDown() override {
        ServerTest::TearDown();
        store.reset();
    }

    Answer plan(Json outcome = nullptr) { return post("/plan", plan_body("m1", std::move(outcome)), token); }

    static Json outcome(const std::string& title, bool ok, std::uint64_t finished_at, const std::string& summary) {
        return Json{{"channel", "background"},
                    {"title", title},
                    {"ok", ok},
                    {"summary", summary},
                    {"finished_at", finished_at}};
    }

    TaskInfo task(std::int64_t id) {
        for (const auto& t : tasks())
            if (t.id == id) return t;
        ADD_FAILURE() << "no task " << id;
        return {};
    }

    std::unique_ptr<TestDatabase> pg;
};

}  // namespace

VELTO_BOTH_STORES(Leases);

TEST_P(Leases, a_task_handed_out_is_leased_and_goes_back_to_the_queue_when_its_lease_runs_out) {
    const auto id = queue("m1", "page", "Write the page.");
    const Answer first = plan();
    ASSERT_EQ(first.json.value("type", ""), "prompt") << first.text;
    EXPECT_EQ(first.json["task_id"], id);
    EXPECT_EQ(task(id).status, "delivered");
    EXPECT_EQ(task(id).lease_until, std::optional<std::uint64_t>(kStart + kLease));

    // While the lease lasts, nobody else gets the task, not even a second request of the same machine.
    clock += kLease - 1;
    EXPECT_EQ(plan().json.value("type", ""), "idle");

    clock += 1;
    const Answer again = plan();
    ASSERT_EQ(again.json.value("type", ""), "prompt") << again.text;
    EXPECT_EQ(again.json["task_id"], id);
    const TaskInfo t = task(id);
    EXPECT_EQ(t.status, "delivered");
    EXPECT_EQ(t.handed_out, 2);
    EXPECT_EQ(t.lease_until, std::optional<std::uint64_t>(kStart + 2 * kLease));
}

TEST_P(Leases, an_outcome_reported_within_the_lease_finishes_the_task_for_good) {
    const auto id = queue("m1", "page", "Write the page.");
    ASSERT_EQ(plan().json.value("type", ""), "prompt");
    clock += 100;
    plan(outcome("page", true, kStart + 90, "wrote it"));
    EXPECT_EQ(task(id).status, "done");
    EXPECT_FALSE(task(id).lease_until);
    clock += 10 * kLease;
    EXPECT_EQ(plan(outcome("page", true, kStart + 90, "wrote it")).json.value("type", ""), "idle");
    EXPECT_EQ(task(id).status, "done");
    EXPECT_EQ(task(id).handed_out, 1);
}

TEST_P(Leases, a_late_outcome_finishes_a_task_whose_lease_ran_out_so_it_does_not_run_twice) {
    const auto id = queue("m1", "page", "Write the page.");
    ASSERT_EQ(plan().json.value("type", ""), "prompt");
    clock += kLease + 5;
    // The operator's listing gives the task back to the queue first.
    ASSERT_TRUE(store->transact([&](Db& db) { return return_expired_leases(db, std::nullopt, clock.load()); }));
    EXPECT_EQ(task(id).status, "queued");
    // The slow run ends after all: its report finishes the task instead of it being handed out again.
    const Answer late = plan(outcome("page", false, kStart + kLease + 1, "the agent gave up"));
    EXPECT_EQ(late.json.value("type", ""), "idle") << late.text;
    EXPECT_EQ(task(id).status, "failed");
    EXPECT_EQ(task(id).summary, "the agent gave up");
}

TEST_P(Leases, a_run_reported_in_a_log_batch_finishes_its_task_and_its_outcome_then_finishes_no_other) {
    const auto first = queue("m1", "work", "First.");
    ASSERT_EQ(plan().json["task_id"], first);
    // The run's own report arrives in the activity batch, before the app stores its outcome.
    const Json batch = {
        {"machine", "m1"},
        {"events", Json::array({Json{{"kind", "work-done"}, {"summary", "all fine"}, {"payload", "work"}},
                                Json{{"kind", "file"}, {"summary", "a.md"}}})}};
    ASSERT_EQ(post("/log", batch, token).status, 200);
    EXPECT_EQ(task(first).status, "done");
    EXPECT_EQ(task(first).summary, "all fine");

    // A second task of the same title is out when the first run's outcome comes with a request.
    const auto second = queue("m1", "work", "Second.");
    ASSERT_EQ(plan().json["task_id"], second);
    plan(outcome("work", true, kStart + 5, "all fine"));
    EXPECT_EQ(task(second).status, "delivered") << "the first run's outcome finished the second task";

    // The second run's own outcome (its log batch was lost) still finishes it.
    plan(outcome("work", false, kStart + 9, "broke"));
    EXPECT_EQ(task(second).status, "failed");
}

TEST_P(Leases, task_list_on_the_command_line_shows_the_lease) {
    // The command line runs on the real clock.
    clock = now_epoch();
    const auto id = queue("m1", "page", "Write the page.");
    ASSERT_EQ(plan().json["task_id"], id);
    std::vector<std::string> args = {"task", "list", "--data", options.data_dir.string()};
    if (!database.empty()) args.insert(args.end(), {"--database", database});
    auto out = platform::run_capture({.program = VELTO_SERVER_BIN, .args = args});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 0) << out->err;
    EXPECT_NE(out->out.find("delivered (leased until " + utc_time(clock.load() + kLease) + ", 10 min left)"),
              std::string::npos)
        << out->out;
}

TEST_P(Leases, a_report_names_its_task_by_id_so_a_task_of_the_same_title_is_never_finished_in_its_place) {
    // Two tasks without a title are both "work"; the machine holds both at once.
    const auto first = queue("m1", "", "First.");
    const auto second = queue("m1", "", "Second.");
    ASSERT_EQ(plan().json["task_id"], first);
    ASSERT_EQ(plan().json["task_id"], second);

    // The second run's report (its log event, then its outcome) finishes the second task only.
    Json done = outcome("work", true, kStart + 5, "second done");
    done["task_id"] = second;
    ASSERT_EQ(
        post("/log",
             Json{{"machine", "m1"},
                  {"events",
                   {{{"kind", "work-done"}, {"summary", "second done"}, {"payload", "work"}, {"task_id", second}}}}},
             token)
            .status,
        200);
    plan(done);
    EXPECT_EQ(task(second).status, "done");
    EXPECT_EQ(task(second).summary, "second done");
    EXPECT_EQ(task(first).status, "delivered") << "the first task was finished by the second's report";

    // A report without an id (an app before task ids) still finishes the oldest task of its title.
    plan(outcome("work", false, kStart + 9, "first failed"));
    EXPECT_EQ(task(first).status, "failed");
}
