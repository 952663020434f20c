// The whole system on one machine: the real supervisor against our own team server program and the
// fake agent, from a task queued on the operators' command line to its outcome stored on the server.
#include <gtest/gtest.h>

#include <httplib.h>

#include "common/utf8.h"
#include "state/app_state.h"
#include "tests/supervisor/loop_fixture.h"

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
