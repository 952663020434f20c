/*
 * Takes snapshots of real git repositories in temporary folders and then asks git, the marker file
 * and the returned Status what happened. A snapshot turns uncommitted work into a commit on the
 * current branch, brings the index along and records the commit in the marker under the home
 * folder. There is one marker per home, so tests that create repositories of their own still read
 * it through the fixture. The later tests make a step fail, take git away or let it hang, and
 * check both the error and what is left behind.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "tests/support/process_ended.h"
#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/workspace/git_fixture.h"
#include "common/json.h"
#include "workspace/snapshot.h"

using namespace velto;
namespace fs = std::filesystem;

namespace {

class Snapshot : public ::testing::Test {
protected:
    test::TempHome home;
    test::TempDir root;
    // The space and the newline show that the path reaches git as one argument and that git's
    // answers about it are not cut at the first line break.
    fs::path ws = root / "my work\nspace";

    void SetUp() override {
        test::use_test_git_identity();
        // The snapshot does not create this folder, and without it the marker cannot be written.
        fs::create_directories(home.velto());
    }
    bool has_marker() const { return fs::exists(snapshot_marker_path()); }
    // The marker's first line: the snapshot commit.
    std::string marker() const {
        const std::string text = test::read_text(snapshot_marker_path());
        // If there is no newline, find gives npos and the whole text is returned.
        return text.substr(0, text.find('\n'));
    }
    std::string last_subject() { return test::git(ws, {"log", "-1", "--format=%s"}); }
};

}  // namespace

TEST_F(Snapshot, a_clean_repository_gets_no_commit_and_the_marker_holds_its_head) {
    test::init_repo(ws);
    test::write_text(ws / "a.txt", "one");
    test::commit_all(ws);
    EXPECT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    // With nothing to record, the existing HEAD serves as the snapshot and the history stays as it
    // was.
    EXPECT_EQ(test::commit_count(ws), 1);
    EXPECT_EQ(marker(), test::head_of(ws));
}

TEST_F(Snapshot, uncommitted_changes_are_committed_and_the_marker_holds_the_new_commit) {
    test::init_repo(ws);
    test::write_text(ws / "a.txt", "one");
    test::commit_all(ws);
    const std::string before = test::head_of(ws);
    test::write_text(ws / "a.txt", "two");
    // Untracked, in a folder with a space and with a leading dash, so it would be taken for an
    // option if it were passed to git as a bare name.
    test::write_text(ws / "new dir/-untracked", "x");
    EXPECT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));

    EXPECT_EQ(test::commit_count(ws), 2);
    EXPECT_NE(test::head_of(ws), before);
    EXPECT_EQ(marker(), test::head_of(ws));
    // The index has to follow the new commit; otherwise the files just recorded would show up as
    // changes.
    EXPECT_EQ(test::git(ws, {"status", "--porcelain"}), "");
    const std::string subject = last_subject();
    ASSERT_TRUE(subject.starts_with("pre-velto snapshot ")) << subject;
    // The prefix is 19 characters long, so the search starts right behind it and finds nothing if
    // the rest is digits only.
    EXPECT_EQ(subject.find_first_not_of("0123456789", 19), std::string::npos) << subject;
}

TEST_F(Snapshot, runs_git_in_the_workspace_with_one_argument_each_without_hooks_or_signing) {
    ws = root / "-a 'work' space";  // the recording keeps one call per line
    test::init_repo(ws);
    test::write_text(ws / "a.txt", "one");
    // Records every call, then lets the real git do it.
    test::RecordingGit git("exec /usr/bin/git \"$@\"");
    // The recorder is installed only after the repository is ready, so the list holds the
    // snapshot's own calls. It passes them on by absolute path, because the bare name could lead
    // back to the recorder.
    ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    const auto calls = git.calls();
    ASSERT_FALSE(calls.empty());
    const std::string w = "[-C][" + ws.string() + "]";
    bool committed = false;
    for (const auto& call : calls) {
        EXPECT_TRUE(call.starts_with(w)) << call;
        // Every call must name the workspace, but the switches against hooks and signing are
        // required only where the commit is made.
        if (call.find("[commit-tree]") == std::string::npos) continue;
        committed = true;
        // /dev/null is not a folder, so git finds no hook to run there.
        EXPECT_NE(call.find("[core.hooksPath=/dev/null]"), std::string::npos) << call;
        EXPECT_NE(call.find("[--no-gpg-sign]"), std::string::npos) << call;
        EXPECT_NE(call.find("[-m][pre-velto snapshot "), std::string::npos) << call;
    }
    // Without this the test would pass even if no commit-tree call had been seen.
    EXPECT_TRUE(committed);
    EXPECT_EQ(read_snapshot_marker(), test::head_of(ws));
}

TEST_F(Snapshot, a_repository_without_commits_gets_its_first_one_only_when_it_has_files) {
    test::init_repo(ws);
    // An unborn branch without files is a success, though there is neither a commit nor a marker
    // afterwards.
    EXPECT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    EXPECT_FALSE(has_marker()) << "nothing to return to";

    test::write_text(ws / "first.txt", "x");
    EXPECT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    EXPECT_EQ(test::commit_count(ws), 1);
    EXPECT_EQ(marker(), test::head_of(ws));
}

TEST_F(Snapshot, a_hook_that_would_reject_the_commit_does_not_run) {
    test::init_repo(ws);
    // Lies outside the repository, so a hook that did run would leave its trace without adding a
    // file to the snapshot.
    const fs::path ran = root / "hook-ran";
    test::write_text(ws / ".git/hooks/pre-commit", "#!/bin/sh\ntouch '" + ran.string() + "'\nexit 1\n");
    test::write_text(ws / ".git/hooks/commit-msg", "#!/bin/sh\ntouch '" + ran.string() + "'\nexit 1\n");
    // Git skips hooks that are not executable, and the test would then prove nothing.
    fs::permissions(ws / ".git/hooks/pre-commit", fs::perms::owner_all);
    fs::permissions(ws / ".git/hooks/commit-msg", fs::perms::owner_all);
    test::write_text(ws / "a.txt", "x");
    EXPECT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    EXPECT_EQ(test::commit_count(ws), 1);
    EXPECT_FALSE(fs::exists(ran));
}

// Whatever step fails, the snapshot is absent: no commit on the branch, the marker as it was
// and the user's index byte for byte as it was; the failure is said.
TEST_F(Snapshot, a_snapshot_that_cannot_be_whole_is_absent) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> break_it;
    };
    // The three cases fail at different stages: recording the files, moving the branch and
    // replacing the index. Git creates its .lock files exclusively, so one that already exists
    // makes the update fail. The last case is the hardest, because the branch must not keep a
    // commit that the index could not follow.
    const Case cases[] = {
        {"a file that cannot be added (a required filter fails)",
         [](const fs::path& repo) {
             // Attributes kept inside .git leave the working tree as the test set it up. The
             // required setting matters, since git would otherwise store the file unfiltered when
             // the filter fails.
             test::write_text(repo / ".git/info/attributes", "*.txt filter=broken\n");
             test::git(repo, {"config", "filter.broken.clean", "false"});
             test::git(repo, {"config", "filter.broken.required", "true"});
         }},
        {"a branch that cannot be moved (its lock is taken)",
         [](const fs::path& repo) { test::write_text(repo / ".git/refs/heads/main.lock", ""); }},
        {"an index that cannot follow (its lock is taken)",
         [](const fs::path& repo) { test::write_text(repo / ".git/index.lock", ""); }},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const fs::path repo = dir / "repo";
        test::init_repo(repo);
        test::write_text(repo / "a.txt", "one");
        test::commit_all(repo);
        // A good snapshot first gives the marker a value that the failed one must leave in place.
        ASSERT_TRUE(snapshot_workspace(repo.string(), test::fast_timing())) << c.what;
        const std::string marker_before = marker();
        const std::string head = test::head_of(repo);
        test::write_text(repo / "a.txt", "two");
        test::write_text(repo / "b.txt", "new");
        test::git(repo, {"add", "b.txt"});  // something staged, something not
        // Read after b.txt is staged and while a.txt is only edited, so a snapshot that staged
        // a.txt in the user's index would change these bytes.
        const std::string index_before = test::read_text(repo / ".git/index");
        c.break_it(repo);

        const Status taken = snapshot_workspace(repo.string(), test::fast_timing());
        EXPECT_FALSE(taken) << c.what;
        if (!taken) {
            EXPECT_FALSE(taken.error().empty()) << c.what;
        }
        // The rev-parse command only reads the branch, whereas git status may refresh the index
        // file and spoil the comparison of its bytes below.
        EXPECT_EQ(test::git(repo, {"rev-parse", "refs/heads/main"}), head) << c.what;
        EXPECT_EQ(marker(), marker_before) << c.what;
        EXPECT_EQ(test::read_text(repo / ".git/index"), index_before) << c.what;
        EXPECT_EQ(test::read_text(repo / "a.txt"), "two") << c.what;
    }
}

// The user's git settings cannot keep the snapshot from being whole, and are not changed by it.
TEST_F(Snapshot, hostile_git_settings_do_not_keep_any_file_out_of_the_snapshot) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> config;
    };
    const fs::path hooks = root / "hooks";
    test::write_text(hooks / "pre-commit", "#!/bin/sh\nexit 1\n");
    // Git runs this hook for reference updates in general, not just for git commit, so hooks have
    // to be off when the branch is moved as well.
    test::write_text(hooks / "reference-transaction", "#!/bin/sh\nexit 1\n");
    fs::permissions(hooks / "pre-commit", fs::perms::owner_all);
    fs::permissions(hooks / "reference-transaction", fs::perms::owner_all);
    const Case cases[] = {
        {"signing on with a signer that cannot sign",
         {{"commit.gpgSign", "true"}, {"gpg.program", "/bin/false"}, {"user.signingKey", "nobody"}}},
        {"hooks that reject everything", {{"core.hooksPath", hooks.string()}}},
        {"a hooks folder that does not exist", {{"core.hooksPath", (root / "absent").string()}}},
        {"untracked files hidden from status", {{"status.showUntrackedFiles", "no"}}},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const fs::path repo = dir / "repo";
        test::init_repo(repo);
        test::write_text(repo / "tracked.txt", "one");
        test::commit_all(repo);
        // Applied after the first commit, because the signing and hook settings could make that
        // ordinary commit fail too.
        for (const auto& kv : c.config) test::git(repo, {"config", kv[0], kv[1]});
        const std::string config_before = test::read_text(repo / ".git/config");
        test::write_text(repo / "tracked.txt", "two");
        test::write_text(repo / "new folder/untracked.txt", "new");

        EXPECT_TRUE(snapshot_workspace(repo.string(), test::fast_timing())) << c.what;
        EXPECT_EQ(marker(), test::head_of(repo)) << c.what;
        EXPECT_EQ(test::git(repo, {"show", "HEAD:tracked.txt"}), "two") << c.what;
        EXPECT_EQ(test::git(repo, {"show", "HEAD:new folder/untracked.txt"}), "new") << c.what;
        // The -uall option overrides status.showUntrackedFiles=no. Without it, the last case would
        // print nothing even if the new file had been left out.
        EXPECT_EQ(test::git(repo, {"status", "--porcelain", "-uall"}), "") << c.what << ": the index follows";
        EXPECT_EQ(test::read_text(repo / ".git/config"), config_before) << c.what;
    }
}

TEST_F(Snapshot, without_any_git_identity_the_snapshot_is_made_as_velto) {
    test::init_repo(ws);
    test::write_text(ws / "a.txt", "one");
    test::commit_all(ws);
    test::write_text(ws / "a.txt", "two");
    // No identity in the environment or any configuration, and none guessed from the host.
    test::drop_git_identity();
    test::git(ws, {"config", "user.useConfigOnly", "true"});
    const std::string config_before = test::read_text(ws / ".git/config");

    ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    EXPECT_EQ(test::commit_count(ws), 2);
    // Author and committer are both checked because git takes them from separate settings and
    // needs both.
    EXPECT_EQ(test::git(ws, {"log", "-1", "--format=%an <%ae> / %cn <%ce>"}),
              "VELTO <velto@localhost> / VELTO <velto@localhost>");
    EXPECT_EQ(test::read_text(ws / ".git/config"), config_before);
    // Together with the unchanged repository configuration, this shows that the fallback identity
    // applies to the one commit and is not saved for later use.
    EXPECT_FALSE(fs::exists(home.path() / ".gitconfig"));
}

TEST_F(Snapshot, a_configured_identity_is_kept) {
    test::init_repo(ws);
    test::drop_git_identity();
    // The name and address exist only in this repository's configuration, so the commit can carry
    // them only if the snapshot leaves the choice to git.
    test::git(ws, {"config", "user.name", "Ada"});
    test::git(ws, {"config", "user.email", "ada@example.test"});
    test::write_text(ws / "a.txt", "one");
    ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    EXPECT_EQ(test::git(ws, {"log", "-1", "--format=%an <%ae>"}), "Ada <ada@example.test>");
}

TEST_F(Snapshot, the_marker_names_the_commit_then_the_workspace_and_branch_it_belongs_to) {
    test::init_repo(ws);
    test::write_text(ws / "a.txt", "one");
    ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    const std::string text = test::read_text(snapshot_marker_path());
    const auto nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, nl), test::head_of(ws));
    // Everything behind the first newline is one JSON object. The newline in the workspace's name
    // is escaped inside it and cannot be mistaken for the end of the first line.
    const Json meta = Json::parse(text.substr(nl + 1));
    // The expected folder comes from git and not from ws, because git resolves symbolic links and
    // the temporary folder may lie behind one.
    EXPECT_EQ(meta, (Json{{"branch", "refs/heads/main"}, {"workspace", test::git(ws, {"rev-parse", "--show-toplevel"})}}));
    const auto record = read_snapshot_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->commit, test::head_of(ws));
    EXPECT_EQ(record->branch, "refs/heads/main");

    // On a detached HEAD the branch is empty.
    test::git(ws, {"checkout", "-q", "--detach"});
    // The new file forces a second commit, which now moves only HEAD. The marker has to name that
    // commit and not the tip of main.
    test::write_text(ws / "b.txt", "two");
    ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    EXPECT_EQ(read_snapshot_record()->branch, "");
    EXPECT_EQ(read_snapshot_record()->commit, test::head_of(ws));
}

TEST_F(Snapshot, a_file_with_a_name_that_is_not_utf8_is_in_the_snapshot) {
    test::init_repo(ws);
    test::write_text(ws / "a.txt", "one");
    test::commit_all(ws);
    // The dot ends the hex escape, which would otherwise take in any hex digits that follow.
    const std::string odd = "caf\xE9.txt";  // Latin-1, not UTF-8
    test::write_text(ws / odd, "bytes");
    ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    // The name is passed to git as the same raw bytes, so a converted or replaced character in the
    // commit would not be found.
    EXPECT_EQ(test::git(ws, {"show", "HEAD:" + odd}), "bytes");
}

TEST_F(Snapshot, a_folder_that_is_not_its_own_repository_is_left_alone) {
    // Inside another repository, but without one of its own.
    test::init_repo(root.path());
    test::write_text(root / "x.txt", "x");
    test::commit_all(root.path());
    // This also creates ws. A git started there finds the repository of root, so its success alone
    // does not show that the workspace is a repository.
    test::write_text(ws / "a.txt", "x");
    const Status inside = snapshot_workspace(ws.string(), test::fast_timing());
    ASSERT_FALSE(inside) << "a snapshot of the whole bigger repository is not taken, and that is said";
    EXPECT_NE(inside.error().find("part of the git repository at"), std::string::npos) << inside.error();
    EXPECT_FALSE(has_marker());
    test::TempDir plain;  // no repository anywhere above it
    // An unset, absent or plain folder is a success without a marker, unlike the folder above,
    // where git would have worked on a bigger repository.
    for (const std::string& dir : {std::string(), (root / "absent").string(), plain.path().string()}) {
        EXPECT_TRUE(snapshot_workspace(dir, test::fast_timing())) << dir << ": nothing to record";
        EXPECT_FALSE(has_marker()) << dir;
    }
    EXPECT_FALSE(fs::exists(ws / ".git"));
    EXPECT_EQ(test::commit_count(root.path()), 1);
}

TEST_F(Snapshot, without_git_nothing_happens_and_that_is_said) {
    test::init_repo(ws);
    test::write_text(ws / "a.txt", "x");
    test::TempDir empty_path;
    // The old value is copied before setenv may invalidate it, and PATH is put back right after
    // the call because commit_count below needs git again.
    const std::string saved = std::getenv("PATH");
    ::setenv("PATH", empty_path.path().c_str(), 1);
    const Status taken = snapshot_workspace(ws.string(), test::fast_timing());
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().starts_with("git could not be started: ")) << taken.error();
    EXPECT_FALSE(has_marker());
    EXPECT_EQ(test::commit_count(ws), 0);
}

TEST_F(Snapshot, the_marker_is_not_written_without_the_settings_folder) {
    // Takes back what SetUp made. The commit comes before the marker, so it stays when the marker
    // cannot be written, and the failure is reported all the same.
    fs::remove_all(home.velto());
    test::init_repo(ws);
    test::write_text(ws / "a.txt", "x");
    EXPECT_FALSE(snapshot_workspace(ws.string(), test::fast_timing())) << "the marker that could not be written is said";
    EXPECT_EQ(test::commit_count(ws), 1) << "the commit is still made";
    EXPECT_FALSE(fs::exists(home.velto()));
}

TEST_F(Snapshot, a_git_that_hangs_ends_at_its_deadline_with_a_sentence_and_takes_what_it_started_along) {
    test::init_repo(ws);
    test::write_text(ws / "a.txt", "one");
    test::commit_all(ws);
    const std::string before = test::head_of(ws);
    // A clean filter that never ends: git waits for it on every file it records.
    const fs::path pids = root / "filter-pids";
    // The shell writes its process id and then becomes sleep through exec, which keeps the id. The
    // recorded number is therefore the very process that must be gone at the end.
    test::git(ws, {"config", "filter.stall.clean", "echo $$ >> '" + pids.string() + "'; exec sleep 1000"});
    test::write_text(ws / ".gitattributes", "*.txt filter=stall\n");
    // The changed content makes git run the filter on a.txt when it records the file.
    test::write_text(ws / "a.txt", "two");

    Timing timing = test::fast_timing();
    // The error below names this limit in milliseconds, so the two must be changed together.
    timing.git_limit = std::chrono::milliseconds(400);
    const auto started = std::chrono::steady_clock::now();
    const Status taken = snapshot_workspace(ws.string(), timing);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().find("git did not finish within 400 ms and was stopped"), std::string::npos)
        << taken.error();
    // Far more than the limit, to allow for a slow machine, yet far less than the 1000 seconds of
    // the filter.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(test::head_of(ws), before);
    EXPECT_FALSE(has_marker());
    const std::string started_filters = test::read_text(pids);
    // Stops here when nothing was recorded, since stol throws on an empty string.
    ASSERT_FALSE(started_filters.empty()) << "the filter never ran";
    // The number ends at the first newline, so if the filter ran more than once the first process
    // is the one checked.
    const pid_t filter = static_cast<pid_t>(std::stol(started_filters));
    // Polled and not checked once, because a stopped process may take a moment to disappear.
    EXPECT_TRUE(test::wait_until([&] { return test::process_ended(filter); })) << "the filter git started is still running";
}
