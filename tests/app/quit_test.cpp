// Quitting ends every thread the runtime owns within the quit limit, whatever is in flight; each
// case prints how long the runtime's shutdown took.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

#include "app/runtime.h"
#include "snapshots/snapshot.h"
#include "supervisor/chat_queue.h"
#include "tests/supervisor/loop_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/settings_file.h"
#include "tests/update/signing_key.h"
#include "update/update_check.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test starts one kind of slow work on a real Runtime, waits for a sign that it is under way,
// and then calls expect_quick_quit. The wait comes first because a shutdown that beat the work to
// it would pass without having had anything to stop. The app and the fake server come from
// LoopFixture; the tests hand rt(), the runtime's own state, to what they start, so that
// shut_down() is what has to end it.
class Quit : public LoopFixture {
protected:
    std::unique_ptr<Runtime> runtime;

    void SetUp() override {
        LoopFixture::SetUp();
        // Every limit far beyond the quit limit: only quitting can end the work in time.
        Timing t = fast_timing();
        t.plan_post_limit = t.plan_get_limit = t.plan_deadline = 60s;
        t.log_limit = t.update_feed_limit = t.update_download_limit = t.git_limit = 60s;
        t.turn_budget = t.ask_deadline = 60s;
        // The limit under test is the production one, not whatever fast_timing() holds.
        t.quit_limit = Timing::production().quit_limit;
        app.set_timing(t);
        // The runtime takes the config as it stands here. during_a_chat_turn changes the mode
        // later, so it also sets the new config on the runtime's state.
        runtime = std::make_unique<Runtime>(state.config->get(), t, app.recording_desktop());
        app.run_on(runtime->executor());
    }

    SharedState& rt() { return runtime->state(); }

    // Shuts the runtime down, which must end within the quit limit and leave nothing running.
    void expect_quick_quit(const char* what) {
        const auto began = Clock::now();
        runtime->shut_down();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
        std::printf("quit with %s in flight: %lld ms\n", what, static_cast<long long>(took.count()));
        EXPECT_LT(took, app.timing().quit_limit) << what;
        // Returning in time is not enough: a shutdown that left a task behind would be quick too,
        // so the executor must be empty and the backend gone.
        EXPECT_EQ(runtime->executor().running(), 0u);
        EXPECT_FALSE(rt().backend.with([](auto& b) { return b.has_value(); }));
    }
};

TEST_F(Quit, while_the_server_holds_a_plan_request) {
    Reply held = json_reply({{"type", "idle"}});
    held.delay = 60s;
    server.route("POST", "/plan", held);
    ASSERT_TRUE(spawn_backend(app, rt()));
    // A recorded body shows that the server has the request, so the backend is now waiting for the
    // held reply.
    ASSERT_TRUE(wait_until([&] { return !plan_bodies().empty(); }, 20s));
    expect_quick_quit("a held plan request");
}

TEST_F(Quit, while_a_log_shipment_waits_for_a_server_that_does_not_answer) {
    Reply silent = json_reply(Json::object());
    silent.delay = 60s;
    server.route("POST", "/log", silent);
    ASSERT_TRUE(spawn_backend(app, rt()));
    ASSERT_TRUE(wait_until(
        [&] {
            for (auto& r : server.requests())
                if (r.target == "/log") return true;
            return false;
        },
        20s));
    expect_quick_quit("a log shipment");
}

TEST_F(Quit, during_a_chat_turn) {
    // The agent sends one chunk and then hangs. The chunk tells the test that the turn has begun;
    // the hang keeps the turn from ending by itself.
    scenario({{"on", {{"session/prompt", {{{"do", "chunk"}, {"text", "thinking"}}, {{"do", "hang"}}}}}}});
    state.config->with([](Config& c) { c.mode = "foreground"; });
    ASSERT_TRUE(test::save_config(state.config->get()));
    runtime->state().config->set(state.config->get());
    ASSERT_TRUE(spawn_backend(app, rt()));
    ASSERT_TRUE(queue_chat_message(app.activity(), rt().chat, "a question that takes for ever"));
    ASSERT_TRUE(app.wait_for_event([](const RecordedEvent& e) { return e.name == "velto-chat-chunk"; }, 30s)) << dump();
    // The chunk comes before the hang, so the chunk's event alone does not show that the agent has
    // stopped answering.
    ASSERT_TRUE(wait_until([&] { return read_fake_record(agent.record).hanging; }, 20s));
    expect_quick_quit("a chat turn");
}

TEST_F(Quit, during_a_git_call) {
    // A git that never answers, first on the search path.
    TempDir bin;
    // With exec the sleep takes the shell's place, so the process started as git is itself the one
    // that sleeps, not a parent of it.
    write_text(bin / "git", "#!/bin/sh\nexec sleep 600\n");
    ASSERT_EQ(::chmod((bin / "git").c_str(), 0755), 0);
    // The old search path stays behind the new folder, since the script still has to find sleep.
    const ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    std::atomic<bool> began{false};
    ASSERT_TRUE(runtime->executor().submit([&](const CancelToken& stop) {
        began = true;
        (void)snapshot_workspace(workspace.path().string(), app.timing(), &stop);
    }));
    ASSERT_TRUE(wait_until([&] { return began.load(); }));
    expect_quick_quit("a git call");
}

TEST_F(Quit, during_an_update_download_from_a_server_that_stalls) {
    const SigningKey key;
    // The feed's signature is made over this text and version 1.4.6, which is newer than the
    // current 1.4.5.
    const std::string build = "never all of it";
    Reply stalled{.body = build, .content_type = "application/octet-stream"};
    stalled.delay = 60s;
    server.route("GET", "/velto-1.4.6", stalled);
    server.route(
        "GET", "/latest.json",
        json_reply(
            {{"version", "1.4.6"},
             {"notes", "Faster rounds"},
             {"pub_date", "2024-05-01T10:00:00Z"},
             {"platforms",
              {{"linux-x86_64",
                {{"url", server.base_url() + "/velto-1.4.6"}, {"signature", key.sign(build, "version:1.4.6")}}}}}}));
    UpdaterSettings settings{.feed_url = server.base_url() + "/latest.json",
                             .public_key = key.public_key(),
                             .target = "linux-x86_64",
                             .current_version = "1.4.5",
                             .install_path = scratch / "velto",
                             .feed_limit = 60s,
                             .download_limit = 60s};
    // The lambda is mutable because its copy of the settings gets the cancel token, which exists
    // only once the task runs.
    ASSERT_TRUE(app.run_async([&, settings](const CancelToken& stop) mutable {
        settings.cancel = &stop;
        run_update_check(app, rt(), settings);
    }));
    // Waits for the request for the build, not for the feed, which is fetched first to learn the
    // build's address.
    ASSERT_TRUE(wait_until(
        [&] {
            for (auto& r : server.requests())
                if (r.target == "/velto-1.4.6") return true;
            return false;
        },
        20s));
    expect_quick_quit("an update download");
}

}  // namespace
}  // namespace velto::test
