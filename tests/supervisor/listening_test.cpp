// While it is on, the loop keeps listening to the server and wakes at once for the user's work.
#include <gtest/gtest.h>

#include "agent/agent_settings.h"
#include "supervisor/chat_queue.h"
#include "supervisor/model_in_use.h"
#include "tests/supervisor/loop_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/settings_file.h"

using namespace velto;
using namespace velto::test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kNothingToDo = "IDLE: nothing to do right now";
const std::string kAsking = "THINKING: asking what's next\u2026";

// The plan route answers from a script the test changes while the loop runs, and notes when each
// question came.
class Listening : public LoopFixture {
protected:
    std::mutex mu;
    std::function<Reply()> answer = [] { return json_reply({{"type", "idle"}}); };
    std::vector<Clock::time_point> asked;

    void SetUp() override {
        LoopFixture::SetUp();
        server.route("POST", "/plan", [this](const RecordedRequest&) {
            std::lock_guard lock(mu);
            asked.push_back(Clock::now());
            return answer();
        });
    }
    void answer_with(std::function<Reply()> next) {
        std::lock_guard lock(mu);
        answer = std::move(next);
    }
    std::size_t questions() {
        std::lock_guard lock(mu);
        return asked.size();
    }
    std::vector<Clock::time_point> times() {
        std::lock_guard lock(mu);
        return asked;
    }
};

Reply prompt(const std::string& title) {
    return json_reply({{"type", "prompt"}, {"channel", "background"}, {"title", title}, {"prompt", "do " + title}});
}

}  // namespace

TEST_F(Listening, after_nothing_to_do_it_asks_again_by_itself_and_runs_a_task_queued_later) {
    scenario({{"ask", {{"stdout", "done"}}}});
    start();
    expect_status("IDLE", "nothing to do right now");
    ASSERT_TRUE(wait_until([&] { return questions() >= 5; })) << "it stopped asking\n" << dump();
    answer_with([] { return prompt("late task"); });
    expect_status("DONE", "done: late task");
    // Listening says nothing new: one "asking" and one "nothing to do" for all the questions before
    // the task.
    const auto lines = app.status_lines();
    const auto task = std::find(lines.begin(), lines.end(), "DELIVERING: starting: late task");
    EXPECT_EQ(std::count(lines.begin(), task, kAsking), 1) << dump();
    EXPECT_EQ(std::count(lines.begin(), task, kNothingToDo), 1) << dump();
}

// With neither a key nor a model server the agent would fail every task (a cloud gateway it cannot
// use): the loop still asks, saying it takes no work, so gates would show; says why once, and takes
// the task once the settings name a model.
TEST_F(Listening, without_a_model_it_asks_saying_it_takes_no_work_says_why_and_takes_the_task_once_a_model_is_set) {
    const ScopedEnv no_exported_key("AI_GATEWAY_API_KEY", std::nullopt);
    state.config->with([](Config& c) { c.gateway_key.clear(); });
    ASSERT_TRUE(test::save_config(state.config->get()));
    scenario({{"ask", {{"stdout", "done"}}}});
    std::atomic<int> without_work{0};
    server.route("POST", "/plan", [&](const RecordedRequest& r) {
        {
            std::lock_guard lock(mu);
            asked.push_back(Clock::now());
        }
        // A server that knows the member hands no task to an app that takes none.
        if (r.json().value("takes_work", true)) return prompt("haiku");
        ++without_work;
        return json_reply({{"type", "idle"}});
    });
    start();
    expect_status("NEEDS-YOU", kNoModelStatus);
    ASSERT_TRUE(wait_until([&] { return without_work >= 3; })) << "it stopped asking\n" << dump();
    EXPECT_EQ(agent_starts(), 0);
    EXPECT_EQ(count_of(std::string("NEEDS-YOU: ") + kNoModelStatus), 1) << "said once\n" << dump();
    EXPECT_EQ(count_of(kNothingToDo), 0) << dump();

    ASSERT_TRUE(save_agent_choice(state.agent_settings_lock,
                                  {.gateway_url = "http://127.0.0.1:11434/v1", .model = "llama3.2"}));
    expect_status("IDLE", "the agent has a model now \u2014 tasks are taken again");
    expect_status("DONE", "done: haiku");
    EXPECT_EQ(agent_starts(), 1);
}

// A server that does not know the member hands out a task anyway: the loop does not run it, and
// asks nothing more until a model is set, as before the member was there.
TEST_F(Listening, without_a_model_a_server_that_hands_out_a_task_anyway_is_not_asked_again_until_a_model_is_set) {
    const ScopedEnv no_exported_key("AI_GATEWAY_API_KEY", std::nullopt);
    state.config->with([](Config& c) { c.gateway_key.clear(); });
    ASSERT_TRUE(test::save_config(state.config->get()));
    scenario({{"ask", {{"stdout", "done"}}}});
    answer_with([] { return prompt("haiku"); });
    start();
    expect_status("NEEDS-YOU", kNoModelStatus);
    ASSERT_TRUE(wait_until([&] { return questions() >= 1; })) << dump();
    EXPECT_FALSE(wait_until([&] { return questions() > 1 || agent_starts() > 0; }, 10 * app.timing().gate_recheck))
        << dump();
    ASSERT_TRUE(save_agent_choice(state.agent_settings_lock,
                                  {.gateway_url = "http://127.0.0.1:11434/v1", .model = "llama3.2"}));
    expect_status("IDLE", "the agent has a model now \u2014 tasks are taken again");
    expect_status("DONE", "done: haiku");
}

// Stop while the server holds a poll open for a minute: it ends at once.
TEST_F(Listening, a_stop_during_a_held_poll_ends_it_at_once) {
    Timing t = fast_timing();
    t.plan_deadline = 120s;
    t.plan_wait_most = 60s;
    app.set_timing(t);
    answer_with([] { return json_reply({{"plan_id", "held"}, {"wait", 50}}); });
    std::atomic<int> polls{0};
    server.route("GET", "/plan/held", [&](const RecordedRequest&) {
        ++polls;
        return Reply{.body = R"({"status":"pending"})", .delay = 50s};
    });
    start();
    ASSERT_TRUE(wait_until([&] { return polls == 1; })) << dump();
    EXPECT_LT(timed_stop(), 3s);
    expect_status("IDLE", "stopped");
}

TEST_F(Listening, a_held_wait_that_runs_out_is_asked_again_without_a_word) {
    Timing t = fast_timing();
    t.plan_deadline = 300ms;
    app.set_timing(t);
    std::atomic<int> polls{0};
    answer_with([] { return json_reply({{"plan_id", "held"}}); });
    server.route("GET", "/plan/held", [&](const RecordedRequest&) {
        ++polls;
        return json_reply({{"status", "pending"}});
    });
    start();
    ASSERT_TRUE(wait_until([&] { return questions() >= 3; })) << "the wait ran out and nobody asked again\n" << dump();
    EXPECT_GT(polls.load(), 0);
    for (const auto& line : app.status_lines()) EXPECT_EQ(line.find("timed out"), std::string::npos) << line;
    EXPECT_EQ(count_of(kAsking), 1) << dump();
}

TEST_F(Listening, an_unreachable_team_is_retried_with_growing_waits_and_a_good_answer_starts_over) {
    answer_with([] { return json_reply({{"error", "down"}}, 503); });
    start();
    ASSERT_TRUE(wait_until([&] { return questions() >= 5; }, 20s)) << dump();
    answer_with([] { return json_reply({{"type", "idle"}}); });
    expect_status("IDLE", "nothing to do right now");
    const std::size_t good = questions();
    answer_with([] { return json_reply({{"error", "down again"}}, 503); });
    ASSERT_TRUE(wait_until([&] { return questions() >= good + 3; }, 20s)) << dump();

    // fast timing: 100 ms doubling to 400 ms (the words of the waits, up to five minutes and back to
    // the first after a good answer, are the plan handling's tests)
    const auto at = times();
    auto gap = [&](std::size_t i) { return at[i] - at[i - 1]; };
    EXPECT_GE(gap(1), 100ms);
    EXPECT_GE(gap(2), 200ms);
    EXPECT_GE(gap(3), 400ms);
    EXPECT_GE(gap(4), 400ms);
    int said = 0;
    for (const auto& line : app.status_lines())
        said += line.starts_with("IDLE: team unreachable: ") && line.ends_with(" \u2014 retrying in 1 s");
    EXPECT_GE(said, 4) << dump();
}

TEST_F(Listening, a_gate_passed_elsewhere_shows_within_a_few_looks) {
    std::atomic<bool> linked{false};
    answer_with([&] { return linked ? json_reply({{"type", "idle"}}) : json_reply({{"needs", "link"}}); });
    start();
    expect_status("PAUSED", "connect your account to wake your team \u2014 the Connect button is the only step");
    ASSERT_TRUE(wait_until([&] { return questions() >= 3; })) << "the gate was not looked at again\n" << dump();
    linked = true;  // in another browser: the window's Connect was never pressed
    EXPECT_TRUE(
        app.wait_for_event([](const RecordedEvent& e) { return e.name == "velto-gate" && e.payload["needs"] == ""; }));
    expect_status("IDLE", "nothing to do right now");
    EXPECT_FALSE(state.ask_now.asked());
    // The looks again say nothing: one "asking" line, one gate line.
    EXPECT_EQ(count_of(kAsking), 1) << dump();
}

TEST_F(Listening, a_pause_is_kept_until_the_server_lifts_it) {
    std::atomic<bool> paused{true};
    answer_with([&] { return paused ? json_reply({{"paused", true}}) : prompt("after the pause"); });
    scenario({{"ask", {{"stdout", "done"}}}});
    start();
    ASSERT_TRUE(wait_until([&] { return questions() >= 3; })) << dump();
    EXPECT_EQ(count_of("PAUSED: paused by the Corvane team \u2014 we're fixing something behind the scenes; nothing is "
                       "wrong on your side"),
              1);
    paused = false;
    expect_status("IDLE", "resumed \u2014 the Corvane team is done fixing");
    expect_status("DONE", "done: after the pause");
}

TEST_F(Listening, a_chat_message_a_held_task_and_a_stop_each_wake_the_loop_at_once) {
    // The loop waits a minute between rounds while the server holds its question.
    Timing t = fast_timing();
    t.round_wait = 60s;
    t.plan_deadline = 60s;
    app.set_timing(t);
    std::atomic<bool> give{false};
    answer_with([] { return json_reply({{"plan_id", "held"}}); });
    server.route("GET", "/plan/held", [&](const RecordedRequest&) {
        return give.exchange(false) ? prompt("wake") : json_reply({{"status", "pending"}});
    });
    state.config->with([](Config& c) { c.mode = "foreground"; });
    scenario({{"ask", {{"stdout", "done"}}},
              {"on", {{"session/prompt", {{{"do", "chunk"}, {"text", "hi"}}, {{"do", "answer"}}}}}}});
    start();
    expect_status("THINKING", "asking what's next\u2026");
    ASSERT_TRUE(server.wait_for_request(2)) << "the server is not holding the question";

    // Each within a few seconds, although the loop's round lasts a minute.
    ASSERT_TRUE(queue_chat_message(app.activity(), state.chat, "hello"));
    EXPECT_TRUE(app.wait_for_status("IDLE", "turn done", 5s)) << dump();

    give = true;
    EXPECT_TRUE(app.wait_for_status("DONE", "done: wake", 5s)) << dump();

    EXPECT_LT(timed_stop(), 5s);
    expect_status("IDLE", "stopped");
}

TEST_F(Listening, a_log_shipment_the_server_holds_up_delays_neither_a_chat_message_nor_a_stop) {
    Timing t = fast_timing();
    t.log_limit = 60s;
    app.set_timing(t);
    Reply stuck = json_reply(Json::object());
    stuck.delay = 60s;
    server.route("POST", "/log", stuck);
    state.config->with([](Config& c) { c.mode = "foreground"; });
    scenario({{"on", {{"session/prompt", {{{"do", "chunk"}, {"text", "hi"}}, {{"do", "answer"}}}}}}});
    start();
    ASSERT_TRUE(wait_until([&] {
        for (auto& r : server.requests())
            if (r.target == "/log") return true;
        return false;
    })) << "no shipment went out";

    ASSERT_TRUE(queue_chat_message(app.activity(), state.chat, "hello"));
    EXPECT_TRUE(app.wait_for_status("IDLE", "turn done", 5s)) << dump();
    EXPECT_LT(timed_stop(), 5s);
    expect_status("IDLE", "stopped");
}

TEST_F(Listening, no_question_goes_out_after_a_stop) {
    answer_with([] { return json_reply({{"error", "down"}}, 503); });
    start();
    ASSERT_TRUE(wait_until([&] { return questions() >= 2; })) << dump();
    stop_backend(app, state);
    // A question sent just before the stop may still arrive; a retry loop would send several more.
    const std::size_t at_stop = questions();
    EXPECT_FALSE(wait_until([&] { return questions() > at_stop + 1; }, 1s)) << "a retry went out after the stop";
}
