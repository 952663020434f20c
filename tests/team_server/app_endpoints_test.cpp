// The app's endpoints as the app calls them: tokens, gates, the task queue, waiting answers,
// requested files, outcomes and activity batches.
#include <set>

#include "team_wire/paths.h"
#include "tests/team_server/server_fixture.h"

using namespace velto;
using namespace velto::teamserver;
using namespace velto::teamserver::test;

namespace {

class AppEndpoints : public ServerTest {
protected:
    // Most cases want a direct answer rather than a wait.
    void SetUp() override {
        ServerTest::SetUp();
        restart([](ServerOptions& o) { o.plan_hold_sec = 0; });
    }
};

class WaitingPlans : public ServerTest {};

Json outcome(const std::string& title, bool ok, std::uint64_t finished_at, const std::string& summary = "did it") {
    return Json{
        {"channel", "background"}, {"title", title}, {"ok", ok}, {"summary", summary}, {"finished_at", finished_at}};
}

}  // namespace

TEST_F(AppEndpoints, every_app_endpoint_refuses_a_missing_or_wrong_token_and_stores_nothing) {
    auto revoked = store->transact([](Db& db) {
        auto t = add_token(db, "old", 1);
        (void)revoke_token(db, t.id);
        return t.token;
    });
    ASSERT_TRUE(revoked);
    const std::vector<std::pair<std::string, std::string>> authorizations = {
        {"none", ""},
        {"empty bearer", "Bearer "},
        {"wrong token", "Bearer velto-00000000000000000000000000000000"},
        {"other scheme", "Basic " + token},
        {"token with a suffix", "Bearer " + token + "x"},
        {"revoked token", "Bearer " + *revoked},
    };
    for (const auto& [label, header] : authorizations) {
        httplib::Client cli("127.0.0.1", server->port());
        httplib::Headers h;
        if (!header.empty()) h.emplace("Authorization", header);
        std::vector<httplib::Result> answers;
        answers.push_back(cli.Post("/plan", h, dump_compact(plan_body("m1")), "application/json"));
        answers.push_back(cli.Get("/plan/abc", h));
        answers.push_back(
            cli.Post("/log", h, R"({"machine":"m1","events":[{"kind":"log","summary":"x"}]})", "application/json"));
        answers.push_back(cli.Post("/link/start", h, R"({"machine":"m1"})", "application/json"));
        answers.push_back(cli.Get("/link/status?code=abc", h));
        for (const auto& res : answers) {
            ASSERT_TRUE(res) << label;
            EXPECT_EQ(res->status, 401) << label;
            EXPECT_EQ(res->body, R"({"error":"missing or unknown token"})") << label;
        }
    }
    auto machines = store->transact([](Db& db) { return list_machines(db); });
    EXPECT_TRUE(machines->empty());
    EXPECT_TRUE(events().empty());
}

// The server routes the app's requests from the table the app's client builds its paths from: each
// path the client sends reaches its handler (which asks for a token), and nothing else does.
TEST_F(AppEndpoints, every_path_the_app_client_builds_reaches_the_route_the_server_made_for_it) {
    using team_wire::AppRequest;
    const auto client_path = [](AppRequest request) -> std::string {
        switch (request) {
            case AppRequest::Plan: return team_wire::kPlanPath;
            case AppRequest::PlanPoll: return team_wire::plan_poll_path("p-1");
            case AppRequest::Log: return team_wire::kLogPath;
            case AppRequest::LinkStart: return team_wire::kLinkStartPath;
            case AppRequest::LinkStatus: return team_wire::link_status_path("c-1");
        }
        return {};
    };
    std::set<AppRequest> seen;
    httplib::Client cli("127.0.0.1", server->port());
    for (const team_wire::AppRoute& route : team_wire::kAppRoutes) {
        seen.insert(route.request);
        const std::string path = client_path(route.request);
        const bool post = std::string(route.method) == "POST";
        auto res = post ? cli.Post(path, R"({"machine":"m1"})", "application/json") : cli.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 401) << route.method << " " << path;
        EXPECT_EQ(res->body, R"({"error":"missing or unknown token"})") << path;
        // The other method is no route of the app's.
        auto other = post ? cli.Get(path) : cli.Post(path, "{}", "application/json");
        ASSERT_TRUE(other) << path;
        EXPECT_NE(other->status, 401) << path;
    }
    EXPECT_EQ(seen.size(), 5u) << "every request of the app has its route";
    // The exact paths, as the app has always sent them.
    EXPECT_EQ(team_wire::plan_poll_path("p-1"), "/plan/p-1");
    EXPECT_EQ(team_wire::link_status_path("c-1"), "/link/status?code=c-1");
}

TEST_F(AppEndpoints, the_bearer_scheme_is_read_without_regard_to_case) {
    httplib::Client cli("127.0.0.1", server->port());
    auto res =
        cli.Post("/plan", {{"Authorization", "bearer " + token}}, dump_compact(plan_body("m1")), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(AppEndpoints, gates_and_pauses_come_before_work_in_a_fixed_order) {
    struct Case {
        const char* label;
        bool linked;
        std::string brand;
        bool paused;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"unlinked token", false, "", false, Json{{"needs", "link"}}},
        {"linked without a brand", true, "", false, Json{{"needs", "brand"}}},
        {"linked with a brand", true, "Acme", false, Json{{"brand", "Acme"}, {"type", "prompt"}}},
        {"paused while unlinked", false, "", true, Json{{"paused", true}}},
        {"paused with a brand", true, "Acme", true, Json{{"brand", "Acme"}, {"paused", true}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own token, account and machine.
        auto made = store->transact([&](Db& db) {
            auto t = add_token(db, c.label, 1);
            if (c.linked) {
                auto a = account_for_email(db, "case" + std::to_string(n) + "@example.com", 1);
                set_brand(db, a.id, c.brand);
                link_token(db, t.id, a.id);
            }
            return t.token;
        });
        ASSERT_TRUE(made);
        const std::string machine = "machine-" + std::to_string(n++);
        ASSERT_EQ(post("/plan", plan_body(machine), *made).status, 200);
        queue(machine, "t", "do it");
        pause(machine, c.paused);
        const Answer a = post("/plan", plan_body(machine), *made);
        ASSERT_EQ(a.status, 200) << c.label;
        Json got = a.json;
        if (got.value("type", "") == "prompt") got = Json{{"brand", got["brand"]}, {"type", "prompt"}};
        EXPECT_EQ(got, c.expected) << c.label;
    }
    // Work held back by a gate or a pause stays queued.
    int queued = 0;
    for (const auto& t : tasks()) queued += t.status == "queued";
    EXPECT_EQ(queued, 4);
}

TEST_F(AppEndpoints, queued_tasks_are_handed_out_oldest_first_and_each_only_once) {
    ready_machine("m1");
    const auto first = queue("m1", "write the page", "Write the landing page.");
    const auto second = queue("m1", "fix typos", "Fix the typos.");
    const Answer a = post("/plan", plan_body("m1"), token);
    EXPECT_EQ(a.json, (Json{{"brand", "Acme"},
                            {"type", "prompt"},
                            {"channel", "background"},
                            {"title", "write the page"},
                            {"prompt", "Write the landing page."},
                            {"task_id", first}}));
    const Answer b = post("/plan", plan_body("m1"), token);
    EXPECT_EQ(b.json["task_id"], second);
    EXPECT_EQ(post("/plan", plan_body("m1"), token).json, (Json{{"brand", "Acme"}, {"type", "idle"}}));
    for (const auto& t : tasks()) {
        EXPECT_EQ(t.status, "delivered");
        EXPECT_EQ(t.delivered_at, clock.load());
    }
}

TEST_F(AppEndpoints, a_task_queued_for_one_machine_never_reaches_another) {
    ready_machine("m1");
    ASSERT_EQ(post("/plan", plan_body("m2"), token).status, 200);
    queue("m1", "only m1", "p");
    EXPECT_EQ(post("/plan", plan_body("m2"), token).json.value("type", ""), "idle");
    EXPECT_EQ(post("/plan", plan_body("m1"), token).json.value("title", ""), "only m1");
}

TEST_F(AppEndpoints, a_later_outcome_marks_the_delivered_task_done_or_failed_once) {
    ready_machine("m1");
    const auto ok_task = queue("m1", "a", "p");
    const auto bad_task = queue("m1", "b", "p");
    post("/plan", plan_body("m1"), token);
    post("/plan", plan_body("m1", outcome("a", true, 100, "wrote 3 files")), token);
    // The same outcome again (every request repeats it) changes nothing more.
    post("/plan", plan_body("m1", outcome("a", true, 100, "wrote 3 files")), token);
    post("/plan", plan_body("m1", outcome("b", false, 200, "agent crashed")), token);
    const auto all = tasks();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, ok_task);
    EXPECT_EQ(all[0].status, "done");
    EXPECT_EQ(all[0].summary, "wrote 3 files");
    EXPECT_EQ(all[0].finished_at, 100u);
    EXPECT_EQ(all[1].id, bad_task);
    EXPECT_EQ(all[1].status, "failed");
    EXPECT_EQ(all[1].summary, "agent crashed");
}

TEST_F(AppEndpoints, a_repeated_outcome_does_not_finish_a_second_task_of_the_same_title) {
    ready_machine("m1");
    queue("m1", "same", "p");
    post("/plan", plan_body("m1"), token);
    queue("m1", "same", "p");
    // Delivers the second task while reporting the first one's outcome.
    post("/plan", plan_body("m1", outcome("same", true, 100)), token);
    post("/plan", plan_body("m1", outcome("same", true, 100)), token);
    const auto all = tasks();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].status, "done");
    EXPECT_EQ(all[1].status, "delivered");
}

TEST_F(AppEndpoints, a_task_that_needs_files_asks_for_them_once_then_runs) {
    ready_machine("m1");
    queue("m1", "review", "Review the readme.", {"README.md", "docs/a.md"});
    const Answer ask = post("/plan", plan_body("m1"), token);
    EXPECT_EQ(ask.json, (Json{{"brand", "Acme"}, {"type", "need_files"}, {"paths", {"README.md", "docs/a.md"}}}));
    EXPECT_EQ(tasks()[0].status, "queued");
    const Answer run = post("/plan", plan_body("m1", nullptr, Json{{"README.md", "# Hello"}}), token);
    EXPECT_EQ(run.json.value("type", ""), "prompt");
    EXPECT_EQ(run.json.value("prompt", ""), "Review the readme.");
    const auto id = machine_id("m1");
    auto m = store->transact([&](Db& db) { return machine_by_id(db, id); });
    EXPECT_EQ((*m)->files, (Json{{"README.md", "# Hello"}}));
}

TEST_F(AppEndpoints, a_task_still_runs_when_none_of_its_files_could_be_sent) {
    ready_machine("m1");
    queue("m1", "review", "p", {"secret.env"});
    EXPECT_EQ(post("/plan", plan_body("m1"), token).json.value("type", ""), "need_files");
    EXPECT_EQ(post("/plan", plan_body("m1"), token).json.value("type", ""), "prompt");
}

TEST_F(AppEndpoints, the_machine_situation_is_recorded_with_each_request) {
    post("/plan", plan_body("m1", outcome("a", true, 7)), token);
    const auto id = machine_id("m1");
    auto m = store->transact([&](Db& db) { return machine_by_id(db, id); });
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->version, "1.4.5");
    EXPECT_EQ((*m)->mode, "background");
    EXPECT_EQ((*m)->last_seen, clock.load());
    const Json& s = (*m)->situation;
    EXPECT_EQ(s["idle_sec"], 42);
    EXPECT_EQ(s["manifest_size"], 1);
    EXPECT_EQ(s["git_log"], Json::array({"abc1234 first"}));
    EXPECT_EQ(s["founder_words"][0]["text"], "make it blue");
    EXPECT_EQ(s["workspace"], "/home/u/VELTO-Workspace");
    EXPECT_EQ(s["last_outcome"]["title"], "a");
    EXPECT_EQ((*m)->outcome["finished_at"], 7);
}

TEST_F(AppEndpoints, an_activity_batch_is_stored_whole_in_order_with_machine_and_time) {
    const Json batch = {{"machine", "m1"},
                        {"events",
                         {{{"kind", "founder-spoke"}, {"summary", "hi"}, {"payload", ""}, {"content", ""}},
                          {{"kind", "trace"}, {"summary", "did"}, {"payload", "zeph-background"}, {"content", "long"}},
                          {{"kind", "log"}, {"summary", "1700000000 IDLE: nothing to do right now"}}}}};
    const Answer a = post("/log", batch, token);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.json, (Json{{"ok", true}, {"stored", 3}}));
    clock += 5;
    post("/log", Json{{"machine", "m2"}, {"events", {{{"kind", "log"}, {"summary", "other"}}}}}, token);
    EXPECT_EQ(post("/log", Json{{"machine", "m1"}, {"events", Json::array()}}, token).json["stored"], 0);

    const auto all = events();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].kind, "founder-spoke");
    EXPECT_EQ(all[1].payload, "zeph-background");
    EXPECT_EQ(all[1].content, "long");
    EXPECT_EQ(all[2].summary, "1700000000 IDLE: nothing to do right now");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(all[i].machine, "m1");
        EXPECT_EQ(all[i].at, kStart);
    }
    EXPECT_EQ(all[3].machine, "m2");
    EXPECT_EQ(all[3].at, kStart + 5);
}

TEST_F(AppEndpoints, texts_longer_than_the_app_sends_are_cut_on_a_character_boundary) {
    std::string summary(1899, 's');
    summary += "\xC3\xA9tail";  // an é straddling byte 1900
    post("/log",
         Json{{"machine", "m1"},
              {"events", {{{"kind", "x"}, {"summary", summary}, {"content", std::string(150'000, 'c')}}}}},
         token);
    const auto all = events();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].summary, std::string(1899, 's'));
    EXPECT_EQ(all[0].content.size(), 99'000u);
}

TEST_F(WaitingPlans, a_machine_with_nothing_to_do_waits_and_gets_a_task_queued_meanwhile) {
    ready_machine("m1");
    const Answer first = post("/plan", plan_body("m1"), token);
    ASSERT_TRUE(first.json["plan_id"].is_string()) << first.text;
    EXPECT_EQ(first.json["brand"], "Acme");
    EXPECT_FALSE(first.json.contains("type"));
    const std::string path = "/plan/" + first.json["plan_id"].get<std::string>();
    clock += 8;
    EXPECT_EQ(get(path, token).json, (Json{{"status", "pending"}}));
    queue("m1", "late", "Do the late thing.");
    const Answer polled = get(path, token);
    EXPECT_EQ(polled.json.value("type", ""), "prompt");
    EXPECT_EQ(polled.json.value("title", ""), "late");
    // The wait is over: the id is spent.
    const Answer again = get(path, token);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.json, (Json{{"error", "unknown plan id"}}));
}

TEST_F(WaitingPlans, a_wait_ends_idle_when_its_time_is_up) {
    ready_machine("m1");
    const std::string path = "/plan/" + post("/plan", plan_body("m1"), token).json["plan_id"].get<std::string>();
    clock += 539;
    EXPECT_EQ(get(path, token).json, (Json{{"status", "pending"}}));
    clock += 1;
    EXPECT_EQ(get(path, token).json, (Json{{"brand", "Acme"}, {"type", "idle"}}));
}

TEST_F(WaitingPlans, a_pause_ends_a_wait_at_once) {
    ready_machine("m1");
    const std::string path = "/plan/" + post("/plan", plan_body("m1"), token).json["plan_id"].get<std::string>();
    pause("m1", true);
    EXPECT_EQ(get(path, token).json, (Json{{"brand", "Acme"}, {"paused", true}}));
}

TEST_F(WaitingPlans, a_new_request_replaces_the_old_wait_so_an_abandoned_poller_takes_nothing) {
    ready_machine("m1");
    const std::string old_path = "/plan/" + post("/plan", plan_body("m1"), token).json["plan_id"].get<std::string>();
    const std::string new_path = "/plan/" + post("/plan", plan_body("m1"), token).json["plan_id"].get<std::string>();
    queue("m1", "t", "p");
    EXPECT_EQ(get(old_path, token).status, 404);
    EXPECT_EQ(get(new_path, token).json.value("type", ""), "prompt");
}

TEST_F(WaitingPlans, another_token_cannot_poll_a_machine_wait) {
    ready_machine("m1");
    const std::string path = "/plan/" + post("/plan", plan_body("m1"), token).json["plan_id"].get<std::string>();
    auto other = store->transact([](Db& db) { return add_token(db, "other", 1).token; });
    queue("m1", "t", "p");
    EXPECT_EQ(get(path, *other).status, 404);
    EXPECT_EQ(get(path, token).json.value("type", ""), "prompt");
}

TEST_F(WaitingPlans, gated_machines_are_answered_at_once_not_kept_waiting) {
    const Answer a = post("/plan", plan_body("m1"), token);
    EXPECT_EQ(a.json, (Json{{"needs", "link"}}));
}
