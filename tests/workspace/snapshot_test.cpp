#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/workspace/git_fixture.h"
#include "workspace/snapshot.h"

using namespace velto;
namespace fs = std::filesystem;

namespace {

class Snapshot : public ::testing::Test {
protected:
    test::TempHome home;
    test::TempDir root;
    fs::path ws = root / "my work\nspace";

    void SetUp() override {
        test::use_test_git_identity();
        fs::create_directories(home.velto());
    }
    bool has_marker() const { return fs::exists(snapshot_marker_path()); }
    std::string marker() const { return test::read_text(snapshot_marker_path()); }
    std::string last_subject() { return test::git(ws, {"log", "-1", "--format=%s"}); }
};

}  // namespace

TEST_F(Snapshot, a_clean_repository_gets_no_commit_and_the_marker_holds_its_head) {
    test::init_repo(ws);
    test::write_text(ws / "a.txt", "one");
    test::commit_all(ws);
    snapshot_workspace(ws.string());
    EXPECT_EQ(test::commit_count(ws), 1);
    EXPECT_EQ(marker(), test::head_of(ws));
}

TEST_F(Snapshot, uncommitted_changes_are_committed_and_the_marker_holds_the_new_commit) {
    test::init_repo(ws);
    test::write_text(ws / "a.txt", "one");
    test::commit_all(ws);
    const std::string before = test::head_of(ws);
    test::write_text(ws / "a.txt", "two");
    test::write_text(ws / "new dir/-untracked", "x");
    snapshot_workspace(ws.string());

    EXPECT_EQ(test::commit_count(ws), 2);
    EXPECT_NE(test::head_of(ws), before);
    EXPECT_EQ(marker(), test::head_of(ws));
    EXPECT_EQ(test::git(ws, {"status", "--porcelain"}), "");
    const std::string subject = last_subject();
    ASSERT_TRUE(subject.starts_with("pre-velto snapshot ")) << subject;
    EXPECT_EQ(subject.find_first_not_of("0123456789", 19), std::string::npos) << subject;
}

TEST_F(Snapshot, runs_git_in_the_workspace_with_one_argument_each_and_no_shell) {
    ws = root / "-a 'work' space";  // the recording keeps one call per line
    fs::create_directories(ws / ".git");
    const std::string id(40, 'b');
    // Changes waiting, and a head to report.
    test::RecordingGit git("case \"$3\" in status) echo ' M a.txt' ;; rev-parse) echo " + id + " ;; esac");
    snapshot_workspace(ws.string());
    const auto calls = git.calls();
    const std::string w = "[-C][" + ws.string() + "]";
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0], w + "[rev-parse][HEAD]");
    EXPECT_EQ(calls[1], w + "[status][--porcelain]");
    EXPECT_EQ(calls[2], w + "[add][-A]");
    EXPECT_TRUE(calls[3].starts_with(w + "[commit][-m][pre-velto snapshot ")) << calls[3];
    EXPECT_TRUE(calls[3].ends_with("][--no-verify]")) << calls[3];
    EXPECT_EQ(calls[4], w + "[rev-parse][HEAD]");
    EXPECT_EQ(marker(), id);
}

TEST_F(Snapshot, a_repository_without_commits_gets_its_first_one_only_when_it_has_files) {
    test::init_repo(ws);
    snapshot_workspace(ws.string());
    EXPECT_FALSE(has_marker()) << "nothing to return to";

    test::write_text(ws / "first.txt", "x");
    snapshot_workspace(ws.string());
    EXPECT_EQ(test::commit_count(ws), 1);
    EXPECT_EQ(marker(), test::head_of(ws));
}

TEST_F(Snapshot, a_hook_that_would_reject_the_commit_does_not_run) {
    test::init_repo(ws);
    const fs::path ran = root / "hook-ran";
    test::write_text(ws / ".git/hooks/pre-commit", "#!/bin/sh\ntouch '" + ran.string() + "'\nexit 1\n");
    test::write_text(ws / ".git/hooks/commit-msg", "#!/bin/sh\ntouch '" + ran.string() + "'\nexit 1\n");
    fs::permissions(ws / ".git/hooks/pre-commit", fs::perms::owner_all);
    fs::permissions(ws / ".git/hooks/commit-msg", fs::perms::owner_all);
    test::write_text(ws / "a.txt", "x");
    snapshot_workspace(ws.string());
    EXPECT_EQ(test::commit_count(ws), 1);
    EXPECT_FALSE(fs::exists(ran));
}

TEST_F(Snapshot, a_failed_commit_leaves_the_previous_head_or_an_empty_marker) {
    struct Case {
        const char* what;
        bool has_commit;
    };
    for (const Case& c : {Case{"with history", true}, Case{"without commits", false}}) {
        test::TempDir dir;
        const fs::path repo = dir / "repo";
        test::use_test_git_identity();
        test::init_repo(repo);
        test::write_text(repo / "a.txt", "one");
        if (c.has_commit) test::commit_all(repo);
        const std::string before = c.has_commit ? test::head_of(repo) : "";
        test::write_text(repo / "b.txt", "new");
        // No identity anywhere, and no guessing one from the host.
        test::git(repo, {"config", "user.useConfigOnly", "true"});
        test::drop_git_identity();

        snapshot_workspace(repo.string());
        EXPECT_EQ(test::commit_count(repo), c.has_commit ? 1 : 0) << c.what;
        ASSERT_TRUE(has_marker()) << c.what;
        EXPECT_EQ(marker(), before) << c.what;
        EXPECT_EQ(read_snapshot_marker(), before) << c.what;
    }
}

TEST_F(Snapshot, a_folder_that_is_not_its_own_repository_is_left_alone) {
    // Inside another repository, but without one of its own.
    test::init_repo(root.path());
    test::write_text(root / "x.txt", "x");
    test::commit_all(root.path());
    test::write_text(ws / "a.txt", "x");
    for (const std::string& dir : {ws.string(), std::string(), (root / "absent").string()}) {
        snapshot_workspace(dir);
        EXPECT_FALSE(has_marker()) << dir;
    }
    EXPECT_FALSE(fs::exists(ws / ".git"));
    EXPECT_EQ(test::commit_count(root.path()), 1);
}

TEST_F(Snapshot, without_git_nothing_happens_and_nothing_fails) {
    test::init_repo(ws);
    test::write_text(ws / "a.txt", "x");
    test::TempDir empty_path;
    const std::string saved = std::getenv("PATH");
    ::setenv("PATH", empty_path.path().c_str(), 1);
    snapshot_workspace(ws.string());
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_FALSE(has_marker());
    EXPECT_EQ(test::commit_count(ws), 0);
}

TEST_F(Snapshot, the_marker_is_not_written_without_the_settings_folder) {
    fs::remove_all(home.velto());
    test::init_repo(ws);
    test::write_text(ws / "a.txt", "x");
    snapshot_workspace(ws.string());
    EXPECT_EQ(test::commit_count(ws), 1) << "the commit is still made";
    EXPECT_FALSE(fs::exists(home.velto()));
}
