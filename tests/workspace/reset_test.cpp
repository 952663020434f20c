/*
 * Drives the force_reset command through a real Dispatcher and checks its JSON answer, the files
 * on disk, and the status, event and log line that a successful reset leaves behind. Every test
 * starts with a temporary home, a workspace path set in the shared state and emptied event and log
 * queues. Some tests build real repositories and take a snapshot first, so that git itself does
 * the work. Others write the marker by hand and put a recorder in git's place, which lets them
 * compare the exact command lines or prove that there were none.
 */
#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "events/activity_log.h"
#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"
#include "tests/workspace/git_fixture.h"
#include "workspace/reset.h"
#include "workspace/snapshot.h"

using namespace velto;
namespace fs = std::filesystem;

namespace {

const char* const kResetLine = "workspace returned to the last snapshot \u2014 everything since is undone";

// Members are built in declaration order: ws is derived from root, and the dispatcher is built
// from app and state, so these must stay above what uses them.
class ForceReset : public ::testing::Test {
protected:
    test::TempHome home;
    test::TempDir root;
    fs::path ws = root / "workspace";
    test::RecordingApp app;
    SharedState state{Config{}};
    Dispatcher dispatcher{app, state};

    // The settings folder has to exist before a snapshot, which does not create it for its marker.
    // Draining comes last so that entries left by earlier tests in the same process cannot upset
    // the later checks for exactly one event and one log line.
    void SetUp() override {
        test::use_test_git_identity();
        fs::create_directories(home.velto());
        register_all_commands(dispatcher);
        set_workspace(ws.string());
        (void)drain_events();
        (void)drain_log_lines();
    }
    void set_workspace(const std::string& dir) {
        state.config->with([&](Config& c) { c.workspace = dir; });
    }
    Json reset() {
        // A refused reset is still a successful dispatch, with the refusal carried in the JSON as
        // ok false. A dispatch error therefore fails the test here, and the null Json returned
        // then fails the caller's comparison as well.
        auto out = dispatcher.dispatch("force_reset", Json::object());
        EXPECT_TRUE(out) << out.error();
        return out ? Json::parse(*out) : Json();
    }
    // A repository with a tracked file, an ignore rule and an ignored file, then snapshotted.
    void make_snapshotted_repo() {
        test::init_repo(ws);
        test::write_text(ws / "tracked.txt", "original");
        test::write_text(ws / ".gitignore", "*.log\n");
        test::commit_all(ws);
        // Written after the commit, so the snapshot has to record it in a commit of its own, while
        // debug.log matches the ignore rule and stays out of it.
        test::write_text(ws / "uncommitted.txt", "kept by the snapshot");
        test::write_text(ws / "debug.log", "ignored");
        snapshot_workspace(ws.string());
        ASSERT_FALSE(read_snapshot_marker().empty());
    }
    static Json refusal(const std::string& error) { return Json{{"error", error}, {"ok", false}}; }
};

}  // namespace

TEST_F(ForceReset, returns_the_workspace_to_the_snapshot_and_removes_what_came_since) {
    make_snapshotted_repo();
    // Read before the agent's commit below moves HEAD away from it.
    const std::string snapshot = read_snapshot_marker();
    // What an agent run might leave behind.
    test::write_text(ws / "tracked.txt", "changed by the agent");
    fs::remove(ws / "uncommitted.txt");
    test::write_text(ws / "new.txt", "x");
    // Lies two folders deep and is never added, so only a clean that also descends into untracked
    // folders removes it.
    test::write_text(ws / "new folder/deep/-n.txt", "x");
    test::write_text(ws / "later.log", "ignored too");
    // Only new.txt is committed. The branch must move back to lose it, while the edit and the
    // deletion above remain uncommitted changes that the hard reset has to undo.
    test::git(ws, {"add", "new.txt"});
    test::git(ws, {"commit", "-q", "-m", "agent work"});

    EXPECT_EQ(reset(), (Json{{"ok", true}}));
    EXPECT_EQ(test::head_of(ws), snapshot);
    EXPECT_EQ(test::read_text(ws / "tracked.txt"), "original");
    EXPECT_EQ(test::read_text(ws / "uncommitted.txt"), "kept by the snapshot");
    EXPECT_FALSE(fs::exists(ws / "new.txt"));
    EXPECT_FALSE(fs::exists(ws / "new folder"));
    // Ignored files survive even when they are newer than the snapshot, because the clean runs
    // without -x.
    EXPECT_TRUE(fs::exists(ws / "debug.log"));
    EXPECT_TRUE(fs::exists(ws / "later.log"));

    const auto statuses = app.events_named("velto-status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].payload, (Json{{"state", "IDLE"}, {"line", kResetLine}, {"severity", "ok"}}));
    const auto events = drain_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (Json{{"kind", "log"}, {"summary", "force reset to the last snapshot"},
                               {"payload", ""}, {"content", ""}}));
    const auto lines = drain_log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(std::string(" IDLE: ") + kResetLine)) << lines[0];
}

TEST_F(ForceReset, a_second_reset_returns_to_the_same_snapshot) {
    make_snapshotted_repo();
    // The first reset must leave the marker in place, or the second would be refused for want of a
    // snapshot.
    EXPECT_EQ(reset(), (Json{{"ok", true}}));
    test::write_text(ws / "tracked.txt", "changed again");
    test::write_text(ws / "again.txt", "x");
    EXPECT_EQ(reset(), (Json{{"ok", true}}));
    EXPECT_EQ(test::read_text(ws / "tracked.txt"), "original");
    EXPECT_FALSE(fs::exists(ws / "again.txt"));
}

TEST_F(ForceReset, runs_no_git_command_without_a_snapshot_or_a_workspace) {
    struct Case {
        const char* what;
        std::string marker;  // nothing written when empty and `write` is false
        bool write;
        std::string workspace;
        Json answer;
    };
    // Has the length and the digits of a full commit id, so in the last two cases the refusal has
    // to come from the workspace and not from the marker.
    const std::string id(40, 'a');
    const Case cases[] = {
        {"no marker", "", false, ws.string(), refusal("no snapshot on record yet")},
        {"empty marker", "", true, ws.string(), refusal("no snapshot on record yet")},
        {"blank marker", " \n", true, ws.string(), refusal("no snapshot on record yet")},
        {"marker that is an option", "--hard", true, ws.string(), refusal("no snapshot on record yet")},
        {"marker that is a revision expression", "HEAD~3", true, ws.string(),
         refusal("no snapshot on record yet")},
        {"no workspace", id, true, "", refusal("no workspace configured")},
        {"not a repository", id, true, ws.string(), refusal("the workspace is not a git repository")},
    };
    fs::create_directories(ws);
    test::RecordingGit git;
    for (const auto& c : cases) {
        // Each case starts without a marker, whatever the previous one wrote. Removing a file that
        // is not there is no error.
        fs::remove(snapshot_marker_path());
        if (c.write) test::write_text(snapshot_marker_path(), c.marker);
        set_workspace(c.workspace);
        EXPECT_EQ(reset(), c.answer) << c.what;
    }
    EXPECT_FALSE(git.was_called());
    EXPECT_TRUE(app.events_named("velto-status").empty());
    EXPECT_TRUE(drain_events().empty());
}

TEST_F(ForceReset, runs_exactly_reset_then_clean_in_the_workspace) {
    // An empty .git folder is enough to count as a repository here, since the recorder receives
    // the git calls.
    fs::create_directories(ws / ".git");
    const std::string id(40, 'c');
    test::write_text(snapshot_marker_path(), id + "\n");
    test::RecordingGit git;
    EXPECT_EQ(reset(), (Json{{"ok", true}}));
    // Each argument is recorded in its own brackets. The id arrives without the marker's newline,
    // and the reset comes before the clean, so a failed reset can still stop the deletion.
    EXPECT_EQ(git.calls(), (std::vector<std::string>{"[-C][" + ws.string() + "][reset][--hard][" + id + "]",
                                                     "[-C][" + ws.string() + "][clean][-fd]"}));
}

TEST_F(ForceReset, a_workspace_inside_another_repository_is_not_touched) {
    // The snapshot came from the enclosing repository's history, yet the workspace folder has
    // no repository of its own: git would reset and clean the enclosing one.
    test::init_repo(root.path());
    test::write_text(root / "outer.txt", "outer");
    test::commit_all(root.path());
    // This commit does exist for a git started in ws, because git searches the parent folders.
    // Only the check for the workspace's own repository prevents the reset.
    test::write_text(snapshot_marker_path(), test::head_of(root.path()));
    test::write_text(root / "outer.txt", "edited");
    test::write_text(ws / "mine.txt", "the user's");

    EXPECT_EQ(reset(), refusal("the workspace is not a git repository"));
    EXPECT_EQ(test::read_text(root / "outer.txt"), "edited");
    EXPECT_TRUE(fs::exists(ws / "mine.txt"));
}

TEST_F(ForceReset, a_snapshot_from_another_repository_deletes_nothing_and_says_so) {
    make_snapshotted_repo();
    // The workspace setting now names a different repository.
    const fs::path other = root / "other";
    test::init_repo(other);
    test::write_text(other / "base.txt", "x");
    test::commit_all(other);
    // A clean would delete this file, so its survival shows that the failed reset ended the work.
    test::write_text(other / "untracked.txt", "the user's new work");
    set_workspace(other.string());

    const Json out = reset();
    EXPECT_EQ(out["ok"], false);
    EXPECT_TRUE(out["error"].get<std::string>().starts_with(
        "the workspace could not be returned to the last snapshot: "))
        << out;
    EXPECT_TRUE(fs::exists(other / "untracked.txt"));
    EXPECT_TRUE(app.events_named("velto-status").empty());
    EXPECT_TRUE(drain_events().empty());
}

TEST_F(ForceReset, without_git_the_failure_is_reported) {
    make_snapshotted_repo();
    test::write_text(ws / "new.txt", "x");
    test::TempDir empty_path;
    // Copied into a string because setenv may invalidate the pointer from getenv. The repository
    // is prepared before PATH changes, since that needs git too.
    const std::string saved = std::getenv("PATH");
    ::setenv("PATH", empty_path.path().c_str(), 1);
    const Json out = reset();
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(out["ok"], false);
    EXPECT_TRUE(out["error"].get<std::string>().starts_with("git could not be started: ")) << out;
    EXPECT_TRUE(fs::exists(ws / "new.txt"));
}
