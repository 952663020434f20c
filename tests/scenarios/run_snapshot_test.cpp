// The snapshot a run takes and the reset beside a run, on the real loop, the fake agent and a
// real repository.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "snapshots/snapshot.h"
#include "tests/supervisor/loop_fixture.h"

using namespace velto;
using namespace velto::test;

namespace {

// Runs tasks through the real work loop and checks the snapshot taken before the agent starts, the
// reset that goes back to it, and the history the run leaves. The fixture puts a dispatcher over
// the same app and state the loop uses, so a test can send a command such as force_reset while a
// run is under way. The loop works beside the test, so a test waits for a status line or a file
// before it looks at the workspace, the refs or the history.
class RunSnapshot : public LoopFixture {
protected:
    Dispatcher dispatcher{app, state};
    void SetUp() override {
        LoopFixture::SetUp();
        std::filesystem::create_directories(home.velto());
        register_all_commands(dispatcher);
    }
    // Dispatches the command with an empty argument object and parses the text it answers with. A
    // failed dispatch is recorded as a test failure and gives back a null Json, so the empty
    // result is not dereferenced.
    Json call(const std::string& name) {
        auto out = dispatcher.dispatch(name, Json::object());
        EXPECT_TRUE(out) << out.error();
        return out ? Json::parse(*out) : Json();
    }
};

}  // namespace

// The marker's path becomes a folder with a folder inside it, so a file can neither be written
// there nor renamed over it. The run must then end before the agent starts, with the user's files,
// index and refs as they were.
TEST_F(RunSnapshot, without_its_snapshot_a_task_does_not_start_and_the_status_line_says_why) {
    // The snapshot's marker cannot be written: a folder stands where it goes.
    std::filesystem::create_directories(snapshot_marker_path() / "in the way");
    write_text(workspace / "README.md", "changed by the user\n");
    // Kept to compare afterwards: the attempt must not stage the user's uncommitted README change
    // in their own index.
    const auto index_before = read_text(workspace / ".git/index");
    scenario({{"ask", {{"stdout", "done"}, {"make", Json::array({{{"file", "agent.txt"}, {"text", "x"}}})}}}});
    answer_plans({{{"type", "prompt"}, {"channel", "background"}, {"title", "Tidy"}, {"prompt", "go"}}});
    start();
    expect_status("ERROR", "done: Tidy");
    bool said = false;
    for (const auto& e : app.events_named("velto-status")) {
        const std::string line = e.payload["line"];
        // The start alone is compared, because the underlying reason follows the last colon and
        // its words are not fixed here.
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
    // for-each-ref prints one line for a matching ref and nothing when none matches, so empty
    // output means the failed attempt left no ref behind.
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
    // Waiting for the file, not just for the status, means the refused reset has something it
    // could have removed; the check after the refusal shows it did not.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(workspace / "agent.txt"); })) << dump();
    const Json refused = call("force_reset");
    EXPECT_EQ(refused, (Json{{"error", "a task is working in the workspace right now \u2014 try again when it is done"},
                             {"ok", false}}));
    EXPECT_TRUE(std::filesystem::exists(workspace / "agent.txt"));

    expect_status("DONE", "done: Long");
    const Json preview = call("reset_preview");
    // The snapshot was taken with draft.txt already there, so agent.txt alone is new since then
    // and the total is 1.
    EXPECT_EQ(preview["total"], 1) << preview;
    EXPECT_EQ(preview["paths"], Json::array({"agent.txt"}));
    EXPECT_EQ(call("force_reset"), (Json{{"ok", true}, {"undo", true}}));
    EXPECT_FALSE(std::filesystem::exists(workspace / "agent.txt"));
    EXPECT_EQ(read_text(workspace / "draft.txt"), "the user's draft") << "the snapshot holds it";
}

// An empty workspace setting stands for VELTO-Workspace in the home folder. The chat turn and the
// task are run one after the other, so both ways of starting an agent are shown to use it.
TEST_F(RunSnapshot, with_no_workspace_set_the_chat_and_a_task_work_in_the_private_default_folder_with_a_snapshot) {
    state.config->with([](Config& c) { c.workspace.clear(); });
    ASSERT_TRUE(test::save_config(state.config->get()));
    const auto folder = home.path() / "VELTO-Workspace";
    scenario({{"on", {{"session/prompt", {{{"do", "chunk"}, {"text", "hi"}}, {{"do", "answer"}}}}}},
              {"ask", {{"stdout", "done"}, {"make", Json::array({{{"file", "agent.txt"}, {"text", "x"}}})}}}});
    start();
    ASSERT_TRUE(queue_chat_message(app.activity(), state.chat, "hello"));
    expect_status("IDLE", "turn done");
    // The chat's agent: in the folder, which git in its tools does not leave.
    const Json chat_start = read_fake_record(agent.record).start;
    EXPECT_EQ(chat_start["cwd"], folder.string());
    // Git stops its upward search below a ceiling folder, so with the parent named here a
    // repository in the home folder is not taken for the workspace's.
    EXPECT_EQ(chat_start["env"]["GIT_CEILING_DIRECTORIES"], folder.parent_path().string());
    struct stat st {};
    // lstat describes the entry itself, where stat would follow a link and report its target's
    // mode.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "readable by its owner only";

    answer_plans({{{"type", "prompt"}, {"channel", "background"}, {"title", "Tidy"}, {"prompt", "go"}}});
    // The plan was set after start(), so the loop is told to ask now instead of at its own next
    // time.
    state.ask_now.ask();
    expect_status("DONE", "done: Tidy");
    EXPECT_TRUE(std::filesystem::exists(folder / "agent.txt")) << "the task worked there";
    auto refs = platform::run_capture(
        {.program = "git",
         .args = {"-C", folder.string(), "for-each-ref", "--format=%(refname)", "refs/velto/snapshots/"}});
    ASSERT_TRUE(refs);
    EXPECT_FALSE(refs->out.empty()) << "the task had a snapshot to return to";
    EXPECT_EQ(state.config->get().workspace, "") << "the setting stays empty: it means this folder";
}

TEST_F(RunSnapshot, a_link_in_the_default_folders_place_is_refused_and_no_agent_starts) {
    state.config->with([](Config& c) { c.workspace.clear(); });
    ASSERT_TRUE(test::save_config(state.config->get()));
    TempDir shared;
    std::filesystem::create_directory_symlink(shared.path(), home.path() / "VELTO-Workspace");
    answer_plans({{{"type", "prompt"}, {"channel", "background"}, {"title", "Tidy"}, {"prompt", "go"}}});
    start();
    expect_status("ERROR", "done: Tidy");
    const std::string refusal =
        "your agent will not work in the default folder: " + (home.path() / "VELTO-Workspace").string() +
        " is a link, not a folder of your own \u2014 move it away, or choose a workspace "
        "folder in Settings";
    // The refusal is said once by itself and once as the reason the task did not start; a count of
    // exactly one catches a repeat of either.
    EXPECT_EQ(count_of("ERROR: " + refusal), 1) << dump();
    EXPECT_EQ(count_of("ERROR: the task did not start: " + refusal), 1) << dump();
    EXPECT_EQ(agent_starts(), 0);
    // An empty target shows that nothing was created through the link, not even a repository.
    EXPECT_TRUE(std::filesystem::is_empty(shared.path()));
}

TEST_F(RunSnapshot, the_history_names_only_the_files_whose_bytes_or_mode_the_task_changed) {
    write_text(workspace / "same.txt", "same\n");
    write_text(workspace / "tool.sh", "echo hi\n");
    // Written long before the task, so that any write of the task shows in their times.
    const auto earlier = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    for (const char* name : {"same.txt", "tool.sh"}) std::filesystem::last_write_time(workspace / name, earlier);
    // The task writes three files: same.txt with equal bytes, tool.sh with equal bytes but mode
    // 0755, and new.txt. Both old files get a new time, yet tool.sh alone of the two counts as
    // changed.
    scenario({{"ask",
               {{"stdout", "done"},
                {"make", Json::array({{{"file", "same.txt"}, {"text", "same\n"}},
                                      {{"file", "tool.sh"}, {"text", "echo hi\n"}, {"mode", 0755}},
                                      {{"file", "new.txt"}, {"text", "new"}}})}}}});
    answer_plans({{{"type", "prompt"}, {"channel", "background"}, {"title", "Tidy"}, {"prompt", "go"}}});
    start();
    expect_status("DONE", "done: Tidy");
    const Json history = call("get_history");
    ASSERT_FALSE(history["entries"].empty()) << history;
    const Json& entry = history["entries"][0];
    EXPECT_EQ(entry["title"], "Tidy");
    std::vector<std::string> files = entry["files"];
    // Sorted first, because the order in which the history names files is not what is checked.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"new.txt", "tool.sh"})) << "same.txt got its own bytes back";
}
