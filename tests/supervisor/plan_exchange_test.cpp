/*
 * Calls plan_request against a local server and checks what it sends and how it ends. An exchange
 * posts the situation to "/plan", posts again while the server asks for files, and polls "/plan/"
 * plus the id while the answer is pending. An answer, a failure, the deadline or a CancelToken
 * ends it. The cases stretch or shrink the waits in timing so that only the ending under test can
 * come in time, and use std::async where the call has to be abandoned from outside.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/process.h"
#include "team_client/plan_exchange.h"
#include "tests/fakes/test_server/test_server.h"
#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using namespace velto;
using namespace velto::test;

namespace {

// Settings and timing are plain members handed to each call. The calls run through std::async
// capture them by reference, so a case changes them only before a call or after it has ended.
class PlanExchange : public ::testing::Test {
protected:
    TempHome home;
    TempDir workspace;
    TestServer server;
    Config config;
    Timing timing = fast_timing();
    RecordingApp app;

    void SetUp() override {
        // The slash at the end is deliberate: the request must still arrive at "/plan", not at
        // "//plan".
        config.endpoint_url = server.base_url() + "/";
        config.token = "tok";
        config.machine = "m1";
        config.mode = "background";
        config.workspace = workspace.path().string();
    }
    // Copies the requests with this method in the order the server lists them, so the index tells
    // the first post from the second.
    std::vector<RecordedRequest> requests(const std::string& method) const {
        std::vector<RecordedRequest> out;
        for (auto& r : server.requests())
            if (r.method == method) out.push_back(r);
        return out;
    }
};

}  // namespace

TEST_F(PlanExchange, posts_the_situation_with_its_bounds_and_returns_the_answer) {
    write_text(workspace / "a.txt", "x");
    app.activity().words.note("hello");
    AppState state;
    // A summary of 2000 characters, well over the 800 that are sent.
    state.last_outcome = RunOutcome{"background", "t", true, std::string(2000, 's'), 9};
    server.route("POST", "/plan", json_reply({{"type", "idle"}, {"extra", 1}}));
    auto answer = plan_request(app, config, state, timing);
    ASSERT_TRUE(answer) << answer.error();
    // The answer comes back whole, including a member the app has no use for.
    EXPECT_EQ(*answer, (Json{{"type", "idle"}, {"extra", 1}}));
    auto posts = requests("POST");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].target, "/plan");
    EXPECT_EQ(posts[0].header("authorization"), "Bearer tok");
    const Json body = posts[0].json();
    EXPECT_EQ(body["machine"], "m1");
    EXPECT_EQ(body["version"], "1.4.5");
    EXPECT_EQ(body["mode"], "background");
    const Json& st = body["state"];
    EXPECT_EQ(st["workspace"], config.workspace);
    EXPECT_TRUE(st["idle_sec"].is_number_integer());
    ASSERT_EQ(st["manifest"].size(), 1u);
    EXPECT_EQ(st["manifest"][0]["path"], "a.txt");
    EXPECT_EQ(st["manifest"][0]["size"], 1);
    EXPECT_EQ(st["git_log"], Json::array()) << "not a repository";
    EXPECT_EQ(st["founder_words"].back()["text"], "hello");
    EXPECT_EQ(st["files"], Json::object());
    EXPECT_EQ(st["pending_prompt"], nullptr);
    EXPECT_EQ(st["last_outcome"]["summary"].get<std::string>().size(), 800u);
    EXPECT_GT(st["now"].get<std::uint64_t>(), 0u);
}

TEST_F(PlanExchange, with_no_workspace_no_history_is_read_from_wherever_the_app_stands) {
    // The app's own working folder is a repository with history of its own.
    TempDir cwd;
    for (auto [k, v] : {std::pair{"GIT_AUTHOR_NAME", "T"},
                        {"GIT_AUTHOR_EMAIL", "t@example.test"},
                        {"GIT_COMMITTER_NAME", "T"},
                        {"GIT_COMMITTER_EMAIL", "t@example.test"},
                        {"GIT_CONFIG_GLOBAL", "/dev/null"},
                        {"GIT_CONFIG_NOSYSTEM", "1"}})
        ::setenv(k, v, 1);
    // The commit is empty, so this folder has a history but no files. If git were run here, that
    // history would show up in git_log.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"init", "-q"}, {"commit", "-q", "--allow-empty", "-m", "the app's own history"}}) {
        std::vector<std::string> full = {"-C", cwd.path().string()};
        full.insert(full.end(), args.begin(), args.end());
        auto run = platform::run_capture({.program = "git", .args = full});
        ASSERT_TRUE(run && run->status == 0);
    }
    // The working folder belongs to the whole process. It is put back before the checks and before
    // the temporary folder is removed, so no later test starts in a folder that is gone.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    config.workspace = "";
    // Called directly, without a server, since only the gathered state matters here.
    const Json st = build_state_map(app, config, AppState{}, Json::object(), test::fast_timing());
    std::filesystem::current_path(previous);
    EXPECT_EQ(st["git_log"], Json::array());
    EXPECT_EQ(st["manifest"], Json::array());
}

TEST_F(PlanExchange, a_server_that_always_wants_files_gets_four_posts_and_the_fourth_answer) {
    write_text(workspace / "f1.txt", "one");
    write_text(workspace / "f2.txt", "two");
    int n = 0;
    server.route("POST", "/plan", [&](const RecordedRequest&) {
        ++n;
        // Each post asks for another file, f1.txt and then f2.txt; the third and fourth ask for
        // files that do not exist.
        return json_reply({{"type", "need_files"}, {"paths", {"f" + std::to_string(n) + ".txt"}}, {"n", n}});
    });
    auto answer = plan_request(app, config, AppState{}, timing);
    ASSERT_TRUE(answer) << answer.error();
    // The first post and three rounds of files make four. The fourth answer is returned as it is,
    // although it still asks for files.
    EXPECT_EQ((*answer)["n"], 4);
    auto posts = requests("POST");
    ASSERT_EQ(posts.size(), 4u);
    // Nothing had been asked for yet, so the first post carries an empty object.
    EXPECT_EQ(posts[0].json()["state"]["files"], Json::object());
    EXPECT_EQ(posts[1].json()["state"]["files"], (Json{{"f1.txt", "one"}}));
    EXPECT_EQ(posts[2].json()["state"]["files"], (Json{{"f2.txt", "two"}})) << "earlier files are not repeated";
}

TEST_F(PlanExchange, gathers_only_shippable_files_inside_the_workspace) {
    TempDir outside;
    write_text(outside / "private.txt", "not yours");
    write_text(workspace / "src/a.txt", "alpha");
    write_text(workspace / "b.txt", "beta");
    write_text(workspace / "my-secret.txt", "s");
    write_text(workspace / "big.txt", std::string(200000, 'x'));
    write_text(workspace / "long.txt", std::string(30000, 'y'));
    std::filesystem::create_symlink(outside / "private.txt", workspace / "link.txt");
    // Of the first five, only "/src/a.txt" is returned, without its leading slash. The second
    // leaves the workspace, the third is not a string, the fourth is my-secret.txt and the fifth
    // has 200000 bytes. link.txt and b.txt are sixth and seventh, past the limit.
    const Json paths = {"/src/a.txt", "../etc/passwd", 5, "my-secret.txt", "big.txt", "link.txt", "b.txt"};
    Json got = gather_files(config.workspace, paths);
    EXPECT_EQ(got, (Json{{"src/a.txt", "alpha"}})) << "only the first five requested are looked at";
    // The length of 7 keeps the zero byte inside the string. A system call would stop reading at
    // it and open b.txt, which exists, so such a path has to be refused.
    got = gather_files(config.workspace, Json{"long.txt", std::string("b.txt\0x", 7), "missing.txt"});
    // A file of 30000 bytes is cut to 20000, whereas big.txt above is left out altogether.
    EXPECT_EQ(got["long.txt"].get<std::string>().size(), 20000u);
    EXPECT_FALSE(got.contains("b.txt"));
    EXPECT_EQ(gather_files("", Json{"b.txt"}), Json::object());
}

TEST_F(PlanExchange, a_plan_id_is_polled_until_the_answer_is_no_longer_pending) {
    server.route("POST", "/plan", json_reply({{"plan_id", "p-1"}}));
    int polls = 0;
    server.route("GET", "/plan/p-1", [&](const RecordedRequest&) {
        // Polls one and two are pending even though they already name a type, so the status
        // decides. The third is taken as the answer despite its 404: for a poll the body counts,
        // not the HTTP code.
        return ++polls < 3 ? json_reply({{"status", "pending"}, {"type", "prompt"}})
                           : json_reply({{"status", "ready"}, {"type", "prompt"}, {"prompt", "go"}}, 404);
    });
    auto answer = plan_request(app, config, AppState{}, timing);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["prompt"], "go");
    EXPECT_EQ(requests("GET").size(), 3u);
    EXPECT_EQ(requests("GET")[0].header("authorization"), "Bearer tok");
}

TEST_F(PlanExchange, endings_as_a_table) {
    struct Case {
        const char* name;
        Reply post;
        Reply poll;
        std::string error;  // empty: an answer is expected
        // The number of polls, compared when it is not 0. Pending forever leaves it at 0 because
        // the count depends on the machine's speed; the numeric plan id has its own check for none
        // at the end of the loop.
        std::size_t gets;
        // Only the server holding the question past the deadline is no failure: the loop asks again.
        ErrorKind kind = ErrorKind::Other;
    } cases[] = {
        {"a numeric plan id is returned unchanged", json_reply({{"plan_id", 5}}), {}, "", 0},
        {"pending forever times out", json_reply({{"plan_id", "p"}}), json_reply({{"status", "pending"}}),
         "the plan call timed out waiting for the answer", 0, ErrorKind::NoAnswerYet},
        {"a failing poll ends the exchange", json_reply({{"plan_id", "p"}}), Reply{.status = 502, .body = "<html>"},
         "parse: ", 1},
        {"a failing post is returned as it came",
         Reply{.status = 500, .body = std::string(1000, 'h')},
         {},
         "500 Internal Server Error: " + std::string(200, 'h'),
         0},
    };
    for (auto& c : cases) {
        // A server for each case, so the requests counted below belong to that case alone.
        TestServer s;
        config.endpoint_url = s.base_url();
        // Short enough that the case which stays pending ends soon.
        timing.plan_deadline = std::chrono::milliseconds(300);
        s.route("POST", "/plan", c.post);
        s.route("GET", "/plan/p", c.poll);
        auto answer = plan_request(app, config, AppState{}, timing);
        if (c.error.empty()) {
            ASSERT_TRUE(answer) << c.name;
        } else {
            ASSERT_FALSE(answer) << c.name;
            // Only the beginning is compared, because the parser's own words follow "parse: ".
            EXPECT_TRUE(answer.error().starts_with(c.error)) << c.name << ": " << answer.error();
            EXPECT_EQ(answer.error_kind(), c.kind) << c.name << ": " << answer.error();
        }
        std::size_t gets = 0;
        for (auto& r : s.requests()) gets += r.method == "GET";
        if (c.gets) {
            EXPECT_EQ(gets, c.gets) << c.name;
        }
        if (std::string(c.name) == "a numeric plan id is returned unchanged") {
            EXPECT_EQ(gets, 0u);
        }
    }
}

TEST_F(PlanExchange, an_abandoned_request_asks_nothing_more_even_from_a_poll_in_flight_or_a_pause) {
    using namespace std::chrono_literals;
    // The deadline and the limit on one poll are both far above the ten seconds waited below, so
    // only the cancel can end the call in time.
    timing.plan_deadline = 60s;
    timing.plan_get_limit = 60s;
    server.route("POST", "/plan", json_reply({{"plan_id", "p-1"}}));
    std::atomic<int> polls{0};
    // The server holds the poll far longer than anyone waits here.
    server.route("GET", "/plan/p-1", [&](const RecordedRequest&) {
        ++polls;
        return Reply{.body = R"({"status":"pending"})", .delay = 30s};
    });
    {
        // Declared before run, so it is destroyed after it. The future's destructor waits for the
        // call, which still uses the token.
        CancelToken cancel;
        auto run =
            std::async(std::launch::async, [&] { return plan_request(app, config, AppState{}, timing, &cancel); });
        // The cancel has to come while the server is holding the poll; sent earlier, it could hit
        // the pause before it.
        ASSERT_TRUE(wait_until([&] { return polls == 1; }));
        cancel.cancel();
        ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "the poll in flight went on";
        auto answer = run.get();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "the request was abandoned");
    }
    {
        timing.plan_poll = 60s;  // abandoned in the pause before the first poll
        CancelToken cancel;
        auto run =
            std::async(std::launch::async, [&] { return plan_request(app, config, AppState{}, timing, &cancel); });
        // The count is 2 because the block above has already posted once. With that second post
        // in, the call is at its pause of a minute.
        ASSERT_TRUE(wait_until([&] { return requests("POST").size() == 2; }));
        cancel.cancel();
        ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "the pause went on";
        EXPECT_EQ(run.get().error(), "the request was abandoned");
    }
    // The one poll is from the first block; the second was abandoned before it polled.
    EXPECT_EQ(polls, 1);
}

// A server that holds each poll open: the app sends the wait it was offered, asks again right after
// a held "pending" (without the pause a server that holds nothing gets), and gives the held poll a
// time limit of the wait and a margin.
TEST_F(PlanExchange, a_server_that_offers_a_wait_is_polled_with_it_and_without_a_pause) {
    using namespace std::chrono_literals;
    // The offer of 50 s is cut to the 2 s of plan_wait_most, and each poll is held for 1.2 s.
    // Polls that follow directly arrive about 1.2 s apart; with the pause of 1 s it would be 2.2
    // s. The limit of 1.7 s lies halfway between.
    timing.plan_poll = 1s;
    timing.plan_wait_most = 2s;
    timing.plan_wait_margin = 2s;
    timing.plan_deadline = 60s;
    constexpr auto kHeld = 1200ms;
    server.route("POST", "/plan", json_reply({{"plan_id", "p-1"}, {"wait", 50}}));
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> arrived;
    server.route("GET", "/plan/p-1", [&](const RecordedRequest&) {
        std::lock_guard lock(mu);
        // Noted before the reply is chosen, so the size is this poll's number: 1 and 2 are held, 3
        // gets the answer.
        arrived.push_back(std::chrono::steady_clock::now());
        // Held, then "pending" until the third.
        return arrived.size() < 3 ? Reply{.body = R"({"status":"pending"})", .delay = kHeld}
                                  : json_reply({{"type", "prompt"}, {"prompt", "go"}});
    });
    auto answer = plan_request(app, config, AppState{}, timing);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["prompt"], "go");
    const auto gets = requests("GET");
    ASSERT_EQ(gets.size(), 3u);
    // The offer is cut to the longest wait the app takes.
    for (const auto& g : gets) EXPECT_EQ(g.target, "/plan/p-1?wait=2");
    // A pause after each held answer would put a whole plan_poll more between them.
    for (std::size_t i = 1; i < arrived.size(); ++i)
        EXPECT_LT(arrived[i] - arrived[i - 1], kHeld + timing.plan_poll / 2) << "a pause followed held poll " << i;
    // A call without a PlanAsk says that it takes work.
    EXPECT_EQ(requests("POST")[0].json()["takes_work"], true);
}

// A held poll the server let go at once ("pending" straight away) is not asked again in a tight
// loop: the pause follows it.
TEST_F(PlanExchange, a_held_poll_answered_at_once_is_followed_by_the_pause) {
    using namespace std::chrono_literals;
    // With a pause of 300 ms, polls at 0, 300, 600 and 900 ms fit into the deadline of one second.
    // That makes four, and the limit of five leaves room for one more; without the pause there
    // would be far more.
    timing.plan_poll = 300ms;
    timing.plan_deadline = 1s;
    server.route("POST", "/plan", json_reply({{"plan_id", "p"}, {"wait", 50}}));
    server.route("GET", "/plan/p", json_reply({{"status", "pending"}}));
    auto answer = plan_request(app, config, AppState{}, timing);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error_kind(), ErrorKind::NoAnswerYet) << answer.error();
    EXPECT_LE(requests("GET").size(), 5u) << "polled without a pause";
}

// While the window shows a gate or a pause, an answer that has neither ends the exchange at once,
// even one that asks the app to wait: the window moves on now, not when a task comes.
TEST_F(PlanExchange, a_gate_seen_cleared_ends_the_wait_at_once) {
    using namespace std::chrono_literals;
    timing.plan_deadline = 60s;
    timing.plan_poll = 60s;
    // The answer names neither a gate nor a pause but does ask the app to wait, so what the window
    // shows decides whether the call returns now or polls.
    server.route("POST", "/plan", json_reply({{"plan_id", "p"}, {"wait", 50}, {"brand", "acme"}}));
    server.route("GET", "/plan/p", Reply{.body = R"({"status":"pending"})", .delay = 30s});
    struct Case {
        const char* name;
        PlanAsk ask;
        bool at_once;
    } cases[] = {
        {"a gate or pause shown", PlanAsk{.blocked_shown = true}, true},
        {"nothing shown", PlanAsk{}, false},
    };
    for (const auto& c : cases) {
        CancelToken cancel;
        auto run = std::async(std::launch::async,
                              [&] { return plan_request(app, config, AppState{}, timing, &cancel, c.ask); });
        if (c.at_once) {
            ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << c.name;
            auto answer = run.get();
            ASSERT_TRUE(answer) << c.name << ": " << answer.error();
            // The brand is in the answer to the post and not in the poll's, so this is the first
            // answer handed back without waiting.
            EXPECT_EQ((*answer)["brand"], "acme") << c.name;
        } else {
            // Still busy after 300 ms means that it is waiting for the poll. It then has to be
            // cancelled, or the future would hold the test until the poll ends.
            EXPECT_NE(run.wait_for(300ms), std::future_status::ready) << c.name;
            cancel.cancel();
            ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << c.name << ": the held poll went on";
        }
    }
    // That one poll went out within the 300 ms although plan_poll is a minute: with a wait on
    // offer there is no pause before the first poll either.
    EXPECT_EQ(requests("GET").size(), 1u) << "only the case with nothing shown waits";
}

// Stop (an abandoned request) ends a held poll at once, however long the server would hold it.
TEST_F(PlanExchange, an_abandoned_request_ends_a_held_poll_at_once) {
    using namespace std::chrono_literals;
    timing.plan_deadline = 60s;
    // As long as the wait on offer, so the offer is not cut and the 45 s hold lies within what the
    // app accepts.
    timing.plan_wait_most = 50s;
    server.route("POST", "/plan", json_reply({{"plan_id", "p"}, {"wait", 50}}));
    std::atomic<int> polls{0};
    server.route("GET", "/plan/p", [&](const RecordedRequest&) {
        ++polls;
        return Reply{.body = R"({"status":"pending"})", .delay = 45s};
    });
    CancelToken cancel;
    auto run = std::async(std::launch::async, [&] { return plan_request(app, config, AppState{}, timing, &cancel); });
    ASSERT_TRUE(wait_until([&] { return polls == 1; }));
    // Taken just before the cancel, so only the time to let go is measured: under 2 s, against a
    // poll held for 45 s.
    const auto began = std::chrono::steady_clock::now();
    cancel.cancel();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "the held poll went on";
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_EQ(run.get().error(), "the request was abandoned");
}

TEST_F(PlanExchange, an_app_without_a_model_says_it_takes_no_work) {
    server.route("POST", "/plan", json_reply({{"type", "idle"}}));
    // The null pointer means that nothing can abandon this call; the server answers at once, so it
    // ends by itself.
    ASSERT_TRUE(plan_request(app, config, AppState{}, timing, nullptr, PlanAsk{.takes_work = false}));
    EXPECT_EQ(requests("POST").at(0).json()["takes_work"], false);
}
