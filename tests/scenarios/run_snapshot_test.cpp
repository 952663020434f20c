// The snapshot a run takes and the reset beside a run, on the real loop, the fake agent and a
// real repository.
#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "snapshots/snapshot.h"
#include "tests/supervisor/loop_fixture.h"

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

TEST_F(RunSnapshot, without_its_snapshot_a_task_does_not_start_and_the_status_line_says_why) {
    // The snapshot's marker cannot be written: a folder stands where it goes.
    std::filesystem::create_directories(snapshot_marker_path() / "in the way");
    write_text(workspace / "README.md", "changed by the user\n");
    const auto index_before = read_text(workspace / ".git/index");
    scenario({{"ask", {{"stdout", "done"}, {"make", Json::array({{{"file", "agent.txt"}, {"text", "x"}}})}}}});
    answer_plans({{{"type", "prompt"}, {"channel", "background"}, {"title", "Tidy"}, {"prompt", "go"}}});
    start();
    expect_status("ERROR", "done: Tidy");
    bool said = false;
    for (const auto& e : app.events_named("velto-status")) {
        const std::string line = e.payload["line"];
        if (line.starts_with(
                "the task did not start, because no snapshot could be taken: the snapshot could not be noted: ")) {
            said = true;
            EXPECT_EQ(e.payload["state"], "ERROR");
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(said) << dump();
    EXPECT_FALSE(std::filesystem::exists(workspace / "agent.txt")) << "the agent never ran";
    EXPECT_EQ(read_text(workspace / "README.md"), "changed by the user\n");
    EXPECT_EQ(read_text(workspace / ".git/index"), index_before);
    auto refs = platform::run_capture(
        {.program = "git", .args = {"-C", workspace.path().string(), "for-each-ref", "refs/velto/snapshots/"}});
    ASSERT_TRUE(refs);
    EXPECT_EQ(refs->out, "") << "no snapshot on record";
}

TEST_F(RunSnapshot, a_reset_while_the_run_works_is_refused_and_allowed_again_after_it) {
    write_text(workspace / "draft.txt", "the user's draft");
    // The agent works long enough to be caught at it, then leaves a file.
    scenario(
        {{"ask",
          {{"stdout", "done"}, {"sleep_ms", 1500}, {"make", Json::array({{{"file", "agent.txt"}, {"text", "x"}}})}}}});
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
