// The snapshot a run takes and the reset beside a run, on the real loop, the fake agent and a
// real repository.
#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "tests/supervisor/loop_fixture.h"
#include "workspace/snapshot.h"

using namespace velto;
using namespace velto::test;

namespace {

class RunSnapshot : public LoopFixture {
protected:
    Dispatcher dispatcher{app, state};
    void SetUp() override {
        LoopFixture::SetUp();
        std::filesystem::create_directories(home.velto());
        register_all_commands(dispatcher);
    }
    Json call(const std::string& name) {
        auto out = dispatcher.dispatch(name, Json::object());
        EXPECT_TRUE(out) << out.error();
        return out ? Json::parse(*out) : Json();
    }
};

}  // namespace

TEST_F(RunSnapshot, a_snapshot_that_fails_is_said_in_the_status_line_and_the_run_goes_on) {
    // Every text file must pass a filter that fails: nothing can be recorded.
    write_text(workspace / ".git/info/attributes", "*.md filter=broken\n");
    git(workspace.path(), {"config", "filter.broken.clean", "false"});
    git(workspace.path(), {"config", "filter.broken.required", "true"});
    write_text(workspace / "README.md", "changed by the user\n");
    scenario({{"ask", {{"stdout", "done"}}}});
    answer_plans({{{"type", "prompt"}, {"channel", "background"}, {"title", "Tidy"}, {"prompt", "go"}}});
    start();
    expect_status("DONE", "done: Tidy");
    bool found = false;
    for (const auto& e : app.events_named("velto-status")) {
        const std::string line = e.payload["line"];
        if (line.starts_with("no snapshot before this task: ")) {
            found = true;
            EXPECT_EQ(e.payload["state"], "WORKING");
            EXPECT_EQ(e.payload["severity"], "err");
        }
    }
    EXPECT_TRUE(found) << dump();
    EXPECT_LT(index_of("DELIVERING: starting: Tidy"), index_of("DONE: done: Tidy")) << dump();
    EXPECT_FALSE(std::filesystem::exists(snapshot_marker_path())) << "no marker for a snapshot that is not there";
}

TEST_F(RunSnapshot, a_reset_while_the_run_works_is_refused_and_allowed_again_after_it) {
    write_text(workspace / "draft.txt", "the user's draft");
    // The agent works long enough to be caught at it, then leaves a file.
    scenario({{"ask", {{"stdout", "done"}, {"sleep_ms", 1500}, {"make", Json::array({{{"file", "agent.txt"}, {"text", "x"}}})}}}});
    answer_plans({{{"type", "prompt"}, {"channel", "background"}, {"title", "Long"}, {"prompt", "go"}}});
    start();
    expect_status("DELIVERING", "starting: Long");
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(workspace / "agent.txt"); })) << dump();
    const Json refused = call("force_reset");
    EXPECT_EQ(refused, (Json{{"error", "a task is working in the workspace right now \u2014 try again when it is done"},
                             {"ok", false}}));
    EXPECT_TRUE(std::filesystem::exists(workspace / "agent.txt"));

    expect_status("DONE", "done: Long");
    const Json preview = call("reset_preview");
    EXPECT_EQ(preview["total"], 1) << preview;
    EXPECT_EQ(preview["paths"], Json::array({"agent.txt"}));
    EXPECT_EQ(call("force_reset"), (Json{{"ok", true}, {"undo", true}}));
    EXPECT_FALSE(std::filesystem::exists(workspace / "agent.txt"));
    EXPECT_EQ(read_text(workspace / "draft.txt"), "the user's draft") << "the snapshot holds it";
}
