// The whole system on one machine: the real supervisor against our own team server program and the
// fake agent, from a task queued on the operators' command line to its outcome stored on the server.
#include <gtest/gtest.h>

#include <httplib.h>

#include "agent/agent_settings.h"
#include "common/utf8.h"
#include "state/app_state.h"
#include "supervisor/model_in_use.h"
#include "tests/supervisor/loop_fixture.h"
#include "tests/support/scoped_env.h"

using namespace velto;
using namespace velto::test;

namespace {

class TeamServerSystem : public LoopFixture {
protected:
    TempDir data;
    std::optional<platform::Process> serving;
    std::string token_id;

    platform::ProcessOutput cli(std::vector<std::string> args) {
        args.insert(args.end(), {"--data", data.path().string()});
        auto out = platform::run_capture({.program = VELTO_SERVER_BIN, .args = args});
        EXPECT_TRUE(out) << out.error();
        return out ? *out : platform::ProcessOutput{};
    }
    // A team server with one token for this machine, holding a machine with nothing to do for
    // `hold` seconds; the app's settings point at it.
    void serve(const std::string& hold) {
        const auto init = cli({"init"});
        ASSERT_TRUE(init.out.starts_with("port=")) << init.out << init.err;
        const int port = std::stoi(init.out.substr(5));
        const auto made = cli({"token", "add", "--label", "test machine"});
        const std::string token = trim(made.out);
        token_id = made.err.substr(6, made.err.find(' ', 6) - 6);  // "token N made; ..."
        auto proc =
            platform::Process::start({.program = VELTO_SERVER_BIN,
                                      .args = {"serve", "--data", data.path().string(), "--quiet", "--hold", hold}});
        ASSERT_TRUE(proc) << proc.error();
        serving.emplace(std::move(*proc));
        httplib::Client probe("127.0.0.1", port);
        ASSERT_TRUE(wait_until([&] { return static_cast<bool>(probe.Get("/latest.json")); }))
            << "server never answered";
        state.config->with([&](Config& c) {
            c.endpoint_url = "http://127.0.0.1:" + std::to_string(port);
            c.token = token;
        });
    }
    void TearDown() override {
        LoopFixture::TearDown();
        if (serving) (void)serving->kill();
    }
};

}  // namespace

TEST_F(TeamServerSystem, a_task_queued_on_the_command_line_after_an_idle_wait_runs_and_its_outcome_reaches_the_server) {
    ASSERT_NO_FATAL_FAILURE(serve("1"));
    ASSERT_EQ(cli({"token", "link", token_id, "me@example.com", "--brand", "acme"}).status, 0);
    scenario({{"ask", {{"stdout", "Tea haiku written"}}}});
    start();
    // Said once the server's hold ran out with nothing to do; the loop must go on listening.
    expect_status("IDLE", "nothing to do right now");

    ASSERT_EQ(cli({"task", "add", "m1", "--prompt", "write a haiku", "--title", "Haiku"}).status, 0);
    expect_status("DONE", "done: Haiku");
    EXPECT_EQ(state.config->get().domain, "acme") << "the brand came with the plan answers";
    EXPECT_FALSE(state.ask_now.asked()) << "nobody switched the mode";

    // The next plan request carries the outcome, which closes the task on the server.
    ASSERT_TRUE(wait_until([&] {
        return cli({"task", "list", "m1", "--all"}).out.find("done") != std::string::npos;
    })) << cli({"task", "list", "m1", "--all"}).out;
    ASSERT_TRUE(wait_until([&] {
        const std::string activity = cli({"activity", "m1"}).out;
        return activity.find("work-done") != std::string::npos && activity.find("trace") != std::string::npos;
    })) << cli({"activity", "m1"}).out;
    // The run was the server's task 1: the app kept its id with the prompt and sent it back.
    const AppState kept = read_app_state();
    ASSERT_TRUE(kept.last_outcome);
    EXPECT_EQ(kept.last_outcome->task_id, std::optional<std::uint64_t>(1));
}

TEST_F(TeamServerSystem, an_account_linked_and_branded_by_the_operators_commands_wakes_the_window_by_itself) {
    ASSERT_NO_FATAL_FAILURE(serve("0"));
    scenario({{"ask", {{"stdout", "done"}}}});
    start();
    expect_status("PAUSED", "connect your account to wake your team \u2014 the Connect button is the only step");

    // Linked elsewhere: the window's Connect is never pressed.
    ASSERT_EQ(cli({"token", "link", token_id, "me@example.com"}).status, 0);
    expect_status("PAUSED", "one step left: name your brand \u2014 the Set your brand button signs you in for it");
    ASSERT_EQ(cli({"account", "brand", "me@example.com", "acme"}).status, 0);
    expect_status("IDLE", "your brand is set \u2014 domain 'acme' created");
    EXPECT_TRUE(
        app.wait_for_event([](const RecordedEvent& e) { return e.name == "velto-gate" && e.payload["needs"] == ""; }));

    ASSERT_EQ(cli({"task", "add", "m1", "--prompt", "go", "--title", "First"}).status, 0);
    expect_status("DONE", "done: First");
    EXPECT_FALSE(state.ask_now.asked());
}

// A first run on a fresh HOME with no model, against a server that holds a machine with nothing to
// do for its default nine minutes: the Connect gate shows; the operators' `token link` clears it
// within 5 s and the brand gate shows; `account brand` clears that within 5 s; a task queued
// meanwhile is not handed out until a model server is set, and then runs.
TEST_F(TeamServerSystem, a_first_run_without_a_model_shows_each_gate_in_turn_and_takes_a_task_once_a_model_is_set) {
    using namespace std::chrono_literals;
    constexpr auto kNoticed = 5s;
    ASSERT_NO_FATAL_FAILURE(serve("540"));
    // Gates are looked at again as often as in production.
    Timing t = app.timing();
    t.gate_recheck = Timing::production().gate_recheck;
    app.set_timing(t);
    const ScopedEnv no_exported_key("AI_GATEWAY_API_KEY", std::nullopt);
    state.config->with([](Config& c) { c.gateway_key.clear(); });
    ASSERT_TRUE(test::save_config(state.config->get()));
    scenario({{"ask", {{"stdout", "done"}}}});
    start();
    expect_status("PAUSED", "connect your account to wake your team \u2014 the Connect button is the only step");

    auto noticed = [&](const std::string& st, const std::string& line) {
        const auto began = std::chrono::steady_clock::now();
        EXPECT_TRUE(app.wait_for_status(st, line, kNoticed)) << st << ": " << line << " not within 5 s\n" << dump();
        return std::chrono::steady_clock::now() - began;
    };
    ASSERT_EQ(cli({"token", "link", token_id, "me@example.com"}).status, 0);
    noticed("PAUSED", "one step left: name your brand \u2014 the Set your brand button signs you in for it");
    ASSERT_EQ(cli({"account", "brand", "me@example.com", "acme"}).status, 0);
    noticed("IDLE", "your brand is set \u2014 domain 'acme' created");
    EXPECT_TRUE(
        app.wait_for_event([](const RecordedEvent& e) { return e.name == "velto-gate" && e.payload["needs"] == ""; }));
    // No gate stands before the work now: what is missing is the model.
    expect_status("NEEDS-YOU", kNoModelStatus);

    ASSERT_EQ(cli({"task", "add", "m1", "--prompt", "go", "--title", "First"}).status, 0);
    EXPECT_FALSE(wait_until(
        [&] {
            return cli({"task", "list", "m1"}).out.find("delivered") != std::string::npos;
        },
        2 * t.gate_recheck))
        << "a task was handed to an app without a model\n"
        << cli({"task", "list", "m1", "--all"}).out;
    EXPECT_EQ(agent_starts(), 0);

    ASSERT_TRUE(save_agent_choice(state.agent_settings_lock,
                                  {.gateway_url = "http://127.0.0.1:11434/v1", .model = "llama3.2"}));
    expect_status("IDLE", "the agent has a model now \u2014 tasks are taken again");
    expect_status("DONE", "done: First");
}

// The server holds the quiet machine's poll open: a task queued on the command line (another
// process) starts within a second or two, long before the old pause between polls would end.
TEST_F(TeamServerSystem, a_task_queued_while_the_server_holds_the_poll_starts_at_once) {
    using namespace std::chrono_literals;
    ASSERT_NO_FATAL_FAILURE(serve("540"));
    ASSERT_EQ(cli({"token", "link", token_id, "me@example.com", "--brand", "acme"}).status, 0);
    // Polls of a server that held none would come this far apart.
    Timing t = app.timing();
    t.plan_poll = 60s;
    t.plan_deadline = 600s;
    t.plan_wait_most = 60s;
    app.set_timing(t);
    scenario({{"ask", {{"stdout", "done"}}}});
    start();
    // The machine has asked (its request made it known); the poll that follows comes at once.
    ASSERT_TRUE(wait_until([&] { return cli({"machine", "list"}).out.find("m1") != std::string::npos; }));
    const auto queued = std::chrono::steady_clock::now();
    ASSERT_EQ(cli({"task", "add", "m1", "--prompt", "go", "--title", "Quick"}).status, 0);
    expect_status("DELIVERING", "starting: Quick");
    EXPECT_LT(std::chrono::steady_clock::now() - queued, 5s) << dump();
    expect_status("DONE", "done: Quick");
}
