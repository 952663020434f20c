#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>

#include "common/json.h"
#include "snapshots/snapshot.h"
#include "tests/snapshots/git_fixture.h"
#include "tests/support/process_ended.h"
#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using namespace velto;
namespace fs = std::filesystem;

namespace {

// Each test gets its own home and root folder. The helpers read results from the marker file and
// from git's refs, so a test can check that the two agree.
class Snapshot : public ::testing::Test {
protected:
    test::TempHome home;
    test::TempDir root;
    // Declared after root because members are initialised in declaration order and this one is
    // built from root. The space and line break in the name catch code that splits paths on
    // either; tests whose tools cannot carry a line break use another folder.
    fs::path ws = root / "my work\nspace";

    void SetUp() override {
        test::use_test_git_identity();
        // The marker can only be written when this folder exists: a snapshot does not create it,
        // as the test that removes it again shows.
        fs::create_directories(home.velto());
    }
    bool has_marker() const { return fs::exists(snapshot_marker_path()); }
    // The marker's first line: the snapshot commit.
    std::string marker() const {
        const std::string text = test::read_text(snapshot_marker_path());
        // The rest of the file is JSON about the workspace, so "abc\n{...}" yields "abc". Without
        // a line break find gives npos and the whole text is returned.
        return text.substr(0, text.find('\n'));
    }
    // The snapshot commits kept in a repository, oldest first.
    static std::vector<std::string> snapshots_in(const fs::path& repo) {
        // for-each-ref sorts by ref name, so "oldest first" holds because the names sort in the
        // order the snapshots were taken. Callers use back() as the newest.
        const std::string out = test::git(repo, {"for-each-ref", "--format=%(objectname)", "refs/velto/snapshots/"});
        std::vector<std::string> ids;
        for (std::size_t start = 0; start < out.size();) {
            auto nl = out.find('\n', start);
            // The last line may come without a line break. With "a\nb", start goes 0, 2, 4 and
            // gives "a" and "b"; empty output never enters the loop and gives an empty list.
            if (nl == std::string::npos) nl = out.size();
            ids.push_back(out.substr(start, nl - start));
            start = nl + 1;
        }
        return ids;
    }
};

}  // namespace

TEST_F(Snapshot, is_a_commit_of_its_own_beside_the_branch_and_changes_nothing_of_the_users) {
    test::init_repo(ws);
    test::write_text(ws / "a.txt", "one");
    test::commit_all(ws);
    const std::string head = test::head_of(ws);
    test::write_text(ws / "a.txt", "staged");
    test::git(ws, {"add", "a.txt"});
    // The file now differs in three places: "one" in HEAD, "staged" in the index and "not staged"
    // on disk. Only a snapshot of the disk gives the text expected below, and only an untouched
    // index keeps "staged".
    test::write_text(ws / "a.txt", "not staged");
    // The leading dash would be taken for an option if the bare name reached a command line, and
    // the space would split it in a shell.
    test::write_text(ws / "new dir/-untracked", "x");
    const auto repo_before = test::repo_state_of(ws);
    const auto disk_before = test::disk_of(ws);
    EXPECT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));

    EXPECT_EQ(test::repo_state_of(ws), repo_before);
    EXPECT_EQ(test::disk_of(ws), disk_before);
    EXPECT_EQ(test::commit_count(ws), 2) << "one commit more, under refs of its own";
    EXPECT_EQ(test::git(ws, {"rev-list", "--count", "--branches"}), "1") << "no branch holds it";
    ASSERT_EQ(snapshots_in(ws), std::vector<std::string>{marker()});
    EXPECT_EQ(test::git(ws, {"rev-parse", marker() + "^"}), head);
    EXPECT_EQ(test::git(ws, {"show", marker() + ":a.txt"}), "not staged") << "the files as they are on disk";
    EXPECT_EQ(test::git(ws, {"show", marker() + ":new dir/-untracked"}), "x");
    const std::string subject = test::git(ws, {"log", "-1", "--format=%s", marker()});
    ASSERT_TRUE(subject.starts_with("pre-velto snapshot ")) << subject;
    // The prefix "pre-velto snapshot " is 19 characters long, so the search starts right after it
    // and accepts nothing but digits from there on.
    EXPECT_EQ(subject.find_first_not_of("0123456789", 19), std::string::npos) << subject;
}

TEST_F(Snapshot, the_bytes_on_disk_are_kept_whatever_filters_and_line_endings_are_configured) {
    test::init_repo(ws);
    test::git(ws, {"config", "core.autocrlf", "true"});
    test::git(ws, {"config", "filter.upper.clean", "tr a-z A-Z"});
    test::git(ws, {"config", "filter.upper.smudge", "tr A-Z a-z"});
    test::git(ws, {"config", "filter.upper.required", "true"});
    // Each rule would alter the stored bytes if git applied its usual conversion: the filter would
    // store "MIXED CASE", and eol=crlf together with core.autocrlf would turn "\r\n" into "\n".
    test::write_text(ws / ".gitattributes", "*.up filter=upper\n*.txt text eol=crlf\n* ident\n");
    const std::string crlf = "one\r\ntwo\n$Id$\r\n";
    test::write_text(ws / "windows.txt", crlf);
    test::write_text(ws / "mixed.up", "Mixed Case\r\n");
    ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    // Read with git_raw because the content ends in a line break that must be compared too; the
    // results of test::git are compared without one throughout.
    EXPECT_EQ(test::git_raw(ws, {"cat-file", "blob", marker() + ":windows.txt"}), crlf);
    EXPECT_EQ(test::git_raw(ws, {"cat-file", "blob", marker() + ":mixed.up"}), "Mixed Case\r\n");
}

TEST_F(Snapshot, an_unchanged_large_file_is_not_hashed_again_but_a_change_behind_a_restored_time_is_seen) {
    test::init_repo(ws);
    test::write_text(ws / "big.bin", std::string(9 << 20, 'a'));  // past the in-memory size: hashed by git alone
    test::write_text(ws / "small.txt", "one");
    ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    test::write_text(ws / "small.txt", "two");
    {
        // Passes every call on to the real git while noting it. The block ends the recording
        // before the later checks, so only the second snapshot is counted.
        test::RecordingGit git("exec /usr/bin/git \"$@\"");
        ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
        std::size_t hashed = 0;
        // The comparison adds 0 or 1 per call. Hashing big.bin again would add a third hash-object
        // call and break the limit of two.
        for (const auto& call : git.calls()) hashed += call.find("[hash-object]") != std::string::npos;
        EXPECT_LE(hashed, 2u) << "only the changed small file and the record";
    }
    EXPECT_EQ(test::git(ws, {"show", marker() + ":small.txt"}), "two");
    // Same size, the modification time put back: the change time still tells.
    struct stat st {};
    // The times must be read before the rewrite, which replaces them. utimensat takes access time
    // first and modification time second, and setting them moves the change time to now; no call
    // can put that one back, which is why it gives the edit away.
    ASSERT_EQ(::stat((ws / "big.bin").c_str(), &st), 0);
    test::write_text(ws / "big.bin", std::string(9 << 20, 'b'));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (ws / "big.bin").c_str(), times, 0), 0);
    ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    EXPECT_EQ(test::git_raw(ws, {"cat-file", "blob", marker() + ":big.bin"}), std::string(9 << 20, 'b'));
}

TEST_F(Snapshot, only_the_newest_snapshots_are_kept) {
    test::init_repo(ws);
    // Three rounds more than the limit, so the three oldest snapshots have to go. The text differs
    // each round, so every round has something new to record.
    for (std::size_t i = 0; i < kKeptSnapshots + 3; ++i) {
        test::write_text(ws / "a.txt", std::to_string(i));
        ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing())) << i;
    }
    const auto kept = snapshots_in(ws);
    EXPECT_EQ(kept.size(), kKeptSnapshots);
    EXPECT_EQ(kept.back(), marker());
    const std::string records = test::git(ws, {"for-each-ref", "--format=%(refname)", "refs/velto/records/"});
    // Counts lines as line breaks plus one, since the output has no final break. Records must be
    // pruned along with their snapshots, or this count would be three too high.
    EXPECT_EQ(std::count(records.begin(), records.end(), '\n') + 1, static_cast<long>(kKeptSnapshots));
}

TEST_F(Snapshot, runs_git_in_the_workspace_with_one_argument_each_without_hooks_or_signing) {
    ws = root / "-a 'work' space";  // the recording keeps one call per line
    test::init_repo(ws);
    test::write_text(ws / "a.txt", "one");
    // Records every call, then lets the real git do it.
    test::RecordingGit git("exec /usr/bin/git \"$@\"");
    ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    const auto calls = git.calls();
    ASSERT_FALSE(calls.empty());
    // The recording puts each argument in its own brackets. The whole path inside one pair,
    // spaces, quotes and leading dash included, shows that it was passed as a single argument and
    // not through a shell.
    const std::string w = "[-C][" + ws.string() + "]";
    bool committed = false;
    for (const auto& call : calls) {
        EXPECT_TRUE(call.starts_with(w)) << call;
        if (call.find("[commit-tree]") == std::string::npos) continue;
        committed = true;
        EXPECT_NE(call.find("[core.hooksPath=/dev/null]"), std::string::npos) << call;
        EXPECT_NE(call.find("[--no-gpg-sign]"), std::string::npos) << call;
        EXPECT_NE(call.find("[-m][pre-velto snapshot "), std::string::npos) << call;
    }
    // Without this the checks on commit-tree above would pass unseen if no such call were ever
    // made.
    EXPECT_TRUE(committed);
    // Nothing that would change the user's branch, index or files, and no filter run by git.
    for (const auto& call : calls)
        for (const char* never :
             {"[add]", "[commit]", "[reset]", "[checkout]", "[stash]", "[clean]", "[checkout-index]"})
            EXPECT_EQ(call.find(never), std::string::npos) << call;
    EXPECT_EQ(snapshots_in(ws), std::vector<std::string>{read_snapshot_marker()});
}

TEST_F(Snapshot, a_repository_without_commits_keeps_its_unborn_branch) {
    test::init_repo(ws);
    test::write_text(ws / "first.txt", "x");
    ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    // On an unborn branch this command fails and, with -q, prints nothing, hence the empty string.
    // A snapshot that moved HEAD or the branch would print a commit here.
    EXPECT_EQ(test::git(ws, {"rev-parse", "-q", "--verify", "HEAD"}, false), "") << "HEAD is still unborn";
    // --parents prints the commit followed by its parents, so a line holding only the commit
    // itself means there are none.
    EXPECT_EQ(test::git(ws, {"rev-list", "--parents", "-n", "1", marker()}), marker()) << "no parent";
    EXPECT_EQ(test::git(ws, {"show", marker() + ":first.txt"}), "x");
}

TEST_F(Snapshot, a_hook_that_would_reject_the_commit_does_not_run) {
    test::init_repo(ws);
    const fs::path ran = root / "hook-ran";
    test::write_text(ws / ".git/hooks/pre-commit", "#!/bin/sh\ntouch '" + ran.string() + "'\nexit 1\n");
    test::write_text(ws / ".git/hooks/commit-msg", "#!/bin/sh\ntouch '" + ran.string() + "'\nexit 1\n");
    // Git skips hooks that are not executable, so without these permissions the test would pass
    // even if hooks were honoured.
    fs::permissions(ws / ".git/hooks/pre-commit", fs::perms::owner_all);
    fs::permissions(ws / ".git/hooks/commit-msg", fs::perms::owner_all);
    test::write_text(ws / "a.txt", "x");
    EXPECT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    EXPECT_EQ(snapshots_in(ws).size(), 1u);
    EXPECT_FALSE(fs::exists(ran));
}

// Whatever step fails, the snapshot is absent: no snapshot ref, the marker as it was, the
// user's branch, index and files as they were; the failure is said.
TEST_F(Snapshot, a_snapshot_that_cannot_be_whole_is_absent) {
    // One way to make a snapshot fail. break_it runs after a first snapshot has succeeded, so
    // every case also shows that the earlier snapshot and its marker survive the failed second
    // one.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> break_it;
        const char* git_behaviour;  // a recording git that fails one step; empty: the real one
    };
    const Case cases[] = {
        {"the snapshot's own folder cannot be made",
         [](const fs::path& repo) {
             // A plain file where a folder is needed makes creating the folder fail. The next case
             // blocks the record refs in the same way while refs/velto/snapshots/ stays writable,
             // so a half-kept pair of refs would show up.
             fs::remove_all(repo / ".git/velto");
             test::write_text(repo / ".git/velto", "");
         },
         ""},
        {"the record's ref cannot be kept (the other one can)",
         [](const fs::path& repo) {
             fs::remove_all(repo / ".git/refs/velto/records");
             test::write_text(repo / ".git/refs/velto/records", "");
         },
         ""},
        {"the commit fails", [](const fs::path&) {},
         "for a; do [ \"$a\" = commit-tree ] && { echo 'fatal: no commit' >&2; exit 128; }; done; exec /usr/bin/git "
         "\"$@\""},
        {"the marker cannot be written",
         [](const fs::path&) {
             fs::remove(snapshot_marker_path());
             // A folder that is not empty cannot be replaced by a file, whether by writing in
             // place or by renaming over it.
             fs::create_directories(snapshot_marker_path() / "in the way");
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path repo = dir / "repo";
        test::init_repo(repo);
        test::write_text(repo / "a.txt", "one");
        test::commit_all(repo);
        // All cases share one home, and a case may leave a folder at this path, hence remove_all
        // instead of remove.
        fs::remove_all(snapshot_marker_path());
        ASSERT_TRUE(snapshot_workspace(repo.string(), test::fast_timing()));
        const std::string marker_before = test::read_text(snapshot_marker_path());
        test::write_text(repo / "a.txt", "two");
        test::write_text(repo / "b.txt", "new");
        test::git(repo, {"add", "b.txt"});  // something staged, something not
        c.break_it(repo);
        // Noted after break_it, so that the sabotage itself does not count as a change made by the
        // snapshot. The marker's text was read before it, because one case removes the marker.
        const auto kept_before = snapshots_in(repo);
        const auto repo_before = test::repo_state_of(repo);
        const auto disk_before = test::disk_of(repo);

        Status taken = ok_status();
        {
            std::optional<test::RecordingGit> git;
            if (*c.git_behaviour) git.emplace(c.git_behaviour);
            taken = snapshot_workspace(repo.string(), test::fast_timing());
        }
        EXPECT_FALSE(taken);
        if (!taken) {
            EXPECT_FALSE(taken.error().empty());
            EXPECT_EQ(taken.error().find('\n'), std::string::npos) << taken.error();
        }
        EXPECT_EQ(snapshots_in(repo), kept_before) << "no snapshot on record";
        EXPECT_EQ(test::repo_state_of(repo), repo_before);
        EXPECT_EQ(test::disk_of(repo), disk_before);
        // In the case that puts a folder in the marker's place there is no text to compare.
        if (fs::is_regular_file(snapshot_marker_path())) {
            EXPECT_EQ(test::read_text(snapshot_marker_path()), marker_before);
        }
        fs::remove_all(snapshot_marker_path());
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
    // Git runs this hook on ref updates and gives up the update when it fails, so it would block
    // keeping the snapshot's ref even where no commit hook is involved.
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
        // Set only after the first commit is made, because signing or a rejecting hook would stop
        // that ordinary commit as well.
        for (const auto& kv : c.config) test::git(repo, {"config", kv[0], kv[1]});
        const std::string config_before = test::read_text(repo / ".git/config");
        test::write_text(repo / "tracked.txt", "two");
        test::write_text(repo / "new folder/untracked.txt", "new");

        EXPECT_TRUE(snapshot_workspace(repo.string(), test::fast_timing())) << c.what;
        EXPECT_EQ(test::git(repo, {"show", marker() + ":tracked.txt"}), "two") << c.what;
        EXPECT_EQ(test::git(repo, {"show", marker() + ":new folder/untracked.txt"}), "new") << c.what;
        EXPECT_EQ(test::read_text(repo / ".git/config"), config_before) << c.what;
    }
}

// Started from inside a git hook or alias, the app inherits variables that would point git at
// another repository, index and object store; the snapshot is still of the workspace alone.
TEST_F(Snapshot, a_parent_gits_variables_do_not_point_the_snapshot_at_another_repository) {
    const fs::path other = root / "other";
    test::init_repo(other);
    test::write_text(other / "theirs.txt", "the other repository's file");
    test::commit_all(other);
    test::init_repo(ws);
    test::write_text(ws / "a.txt", "the workspace's file");
    test::commit_all(ws);
    test::write_text(ws / "a.txt", "edited");
    const auto other_before = test::repo_state_of(other);
    const auto ws_before = test::repo_state_of(ws);
    // Listed separately because repo_state_of does not cover the snapshot refs: it compares equal
    // in the workspace below even though a snapshot was added there.
    const std::string other_refs = test::git(other, {"for-each-ref"});
    struct Env {
        const char* name;
        std::string value;
    };
    const Env env[] = {{"GIT_DIR", (other / ".git").string()},
                       {"GIT_WORK_TREE", other.string()},
                       {"GIT_INDEX_FILE", (other / ".git/index").string()},
                       {"GIT_OBJECT_DIRECTORY", (other / ".git/objects").string()},
                       {"GIT_CONFIG_PARAMETERS", "'core.hookspath'='/nowhere'"}};
    // Set after all preparation and removed before any check, since the git commands of the test
    // itself would follow these variables too. The assertion on the result also waits until they
    // are gone, so a failure cannot leave them set for later tests.
    for (const auto& e : env) ::setenv(e.name, e.value.c_str(), 1);
    const Status taken = snapshot_workspace(ws.string(), test::fast_timing());
    for (const auto& e : env) ::unsetenv(e.name);

    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(test::repo_state_of(other), other_before);
    EXPECT_EQ(test::git(other, {"for-each-ref"}), other_refs) << "no snapshot ref in the other repository";
    EXPECT_EQ(test::repo_state_of(ws), ws_before);
    EXPECT_EQ(test::git(ws, {"show", marker() + ":a.txt"}), "edited");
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
    EXPECT_EQ(test::git(ws, {"log", "-1", "--format=%an <%ae> / %cn <%ce>", marker()}),
              "VELTO <velto@localhost> / VELTO <velto@localhost>");
    EXPECT_EQ(test::read_text(ws / ".git/config"), config_before);
    EXPECT_FALSE(fs::exists(home.path() / ".gitconfig"));
}

TEST_F(Snapshot, a_configured_identity_is_kept) {
    test::init_repo(ws);
    // Dropped before the repository's own settings are written, so that Ada can only come from
    // there. Identity variables in the environment would win over the configuration.
    test::drop_git_identity();
    test::git(ws, {"config", "user.name", "Ada"});
    test::git(ws, {"config", "user.email", "ada@example.test"});
    test::write_text(ws / "a.txt", "one");
    ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    EXPECT_EQ(test::git(ws, {"log", "-1", "--format=%an <%ae>", marker()}), "Ada <ada@example.test>");
}

TEST_F(Snapshot, the_marker_names_the_commit_then_the_workspace_and_branch_it_belongs_to) {
    test::init_repo(ws);
    test::write_text(ws / "a.txt", "one");
    test::commit_all(ws);
    ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    const std::string text = test::read_text(snapshot_marker_path());
    const auto nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, nl), snapshots_in(ws).back());
    const Json meta = Json::parse(text.substr(nl + 1));
    // The resolved path, because the record holds the real location even if the temporary folder
    // is reached through a symbolic link.
    const std::string top = fs::canonical(ws).string();
    std::string hex;
    // Hex keeps the exact bytes of a path that JSON text could not hold if it is not UTF-8: "m"
    // becomes "6d" and the line break in the folder name "0a". The bytes must be unsigned, or 0xE9
    // would be sign-extended and print as "ffffffe9".
    for (const unsigned char c : top) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    EXPECT_EQ(meta, (Json{{"branch", "refs/heads/main"},
                          {"workspace", test::git(ws, {"rev-parse", "--show-toplevel"})},
                          {"workspace_path", hex}}));
    const auto record = read_snapshot_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->commit, snapshots_in(ws).back());
    EXPECT_EQ(record->workspace_bytes, top);
    EXPECT_EQ(record->branch, "refs/heads/main");

    // On a detached HEAD the branch is empty.
    test::git(ws, {"checkout", "-q", "--detach"});
    test::write_text(ws / "b.txt", "two");
    ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    EXPECT_EQ(read_snapshot_record()->branch, "");
    EXPECT_EQ(read_snapshot_record()->commit, snapshots_in(ws).back());
}

TEST_F(Snapshot, a_file_with_a_name_that_is_not_utf8_is_in_the_snapshot) {
    test::init_repo(ws);
    test::write_text(ws / "a.txt", "one");
    test::commit_all(ws);
    // 0xE9 opens a three-byte sequence in UTF-8, and the "." after it cannot continue one, so the
    // name is invalid as UTF-8 but still a legal file name on Linux.
    const std::string odd = "caf\xE9.txt";  // Latin-1, not UTF-8
    test::write_text(ws / odd, "bytes");
    ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    EXPECT_EQ(test::git(ws, {"show", marker() + ":" + odd}), "bytes");
}

TEST_F(Snapshot, a_folder_that_is_not_its_own_repository_is_left_alone) {
    // Inside another repository, but without one of its own.
    test::init_repo(root.path());
    test::write_text(root / "x.txt", "x");
    test::commit_all(root.path());
    test::write_text(ws / "a.txt", "x");
    const Status inside = snapshot_workspace(ws.string(), test::fast_timing());
    ASSERT_FALSE(inside) << "a snapshot of the whole bigger repository is not taken, and that is said";
    EXPECT_NE(inside.error().find("part of the git repository at"), std::string::npos) << inside.error();
    EXPECT_FALSE(has_marker());
    test::TempDir plain;  // no repository anywhere above it
    // An empty path, a missing folder and a folder outside any repository all count as success
    // with nothing to do, unlike the folder inside a bigger repository above, which is an error.
    // The last one needs its own temporary folder because everything under root belongs to the
    // repository made there.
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
    // Copied into a string because the pointer from getenv may no longer be valid once setenv
    // replaces the variable. PATH is put back before the first assertion, which could otherwise
    // leave the test with git out of reach.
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
    // Undoes what SetUp made. The marker then has nowhere to go, and the snapshot must neither
    // create the folder nor leave a ref that no marker names.
    fs::remove_all(home.velto());
    test::init_repo(ws);
    test::write_text(ws / "a.txt", "x");
    EXPECT_FALSE(snapshot_workspace(ws.string(), test::fast_timing()))
        << "the marker that could not be written is said";
    EXPECT_TRUE(snapshots_in(ws).empty()) << "and no snapshot is kept";
    EXPECT_FALSE(fs::exists(home.velto()));
}

TEST_F(Snapshot, a_git_that_hangs_ends_at_its_deadline_with_a_sentence_and_takes_what_it_started_along) {
    test::init_repo(ws);
    test::write_text(ws / "a.txt", "one");
    test::commit_all(ws);
    const std::string before = test::head_of(ws);
    // A git that hangs while it lists the files (a lock, a hook, a network file system): it starts
    // a helper of its own first, as git does with its filters.
    const fs::path pids = root / "helper-pids";
    // On ls-files the script starts a long sleep in the background, writes down its process id and
    // waits, so both the script and its child have to be ended. Every other call goes to the real
    // git.
    test::RecordingGit git("for a; do if [ \"$a\" = ls-files ]; then sleep 1000 & echo $! >> '" + pids.string() +
                           "'; wait; fi; done; exec /usr/bin/git \"$@\"");
    test::write_text(ws / "a.txt", "two");

    Timing timing = test::fast_timing();
    timing.git_limit = std::chrono::milliseconds(400);
    const auto started = std::chrono::steady_clock::now();
    const Status taken = snapshot_workspace(ws.string(), timing);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().find("git did not finish within 400 ms and was stopped"), std::string::npos)
        << taken.error();
    // Far above the 400 ms limit to allow for a slow machine, yet far below the 1000 seconds the
    // helper would sleep if it were waited for.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(test::head_of(ws), before);
    EXPECT_FALSE(has_marker());
    const std::string started_helpers = test::read_text(pids);
    ASSERT_FALSE(started_helpers.empty()) << "the helper never ran";
    // stol stops at the first line break, so the first helper is the one checked if several were
    // started. Its end is waited for because a killed process may take a moment to disappear.
    const pid_t helper = static_cast<pid_t>(std::stol(started_helpers));
    EXPECT_TRUE(test::wait_until([&] { return test::process_ended(helper); }))
        << "the helper git started is still running";
}

// Snapshots hold untracked and small ignored files (a ".env"): a push, a push of every branch or
// of every tag, and a clone of the repository carry none of them.
TEST_F(Snapshot, untracked_and_ignored_files_it_holds_are_never_pushed_or_cloned) {
    const fs::path remote = root / "remote.git";
    const fs::path ws = root / "pushed";  // a URL holds no line break
    test::git(root.path(), {"init", "-q", "--bare", remote.string()});
    test::init_repo(ws);
    test::write_text(ws / "a.txt", "one");
    test::write_text(ws / ".gitignore", ".env\n");
    test::commit_all(ws);
    test::git(ws, {"remote", "add", "origin", remote.string()});
    // Sets the upstream, which the push without arguments further down relies on.
    test::git(ws, {"push", "-q", "-u", "origin", "HEAD"});
    test::write_text(ws / ".env", "SECRET=never-published-1");
    test::write_text(ws / "notes.txt", "never-published-2");
    ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    // The file has to be in the snapshot first; otherwise its absence from the remote and the
    // clone would prove nothing.
    ASSERT_NE(test::git(ws, {"ls-tree", "-r", "--name-only", marker()}).find(".env"), std::string::npos);

    test::git(ws, {"push", "-q"});
    test::git(ws, {"push", "-q", "--all", "origin"});
    test::git(ws, {"push", "-q", "--tags", "origin"});
    const fs::path clone = root / "clone";
    // A clone from a local path normally copies or links the whole object store, snapshot objects
    // included. --no-local uses the ordinary transfer, which sends only what the advertised refs
    // need.
    test::git(root.path(), {"clone", "-q", "--no-local", ws.string(), clone.string()});
    for (const fs::path& other : {remote, clone / ".git"}) {
        EXPECT_EQ(test::git(other, {"for-each-ref", "refs/velto/"}), "") << other;
        const std::string objects =
            test::git(other, {"cat-file", "--batch-all-objects", "--batch-check=%(objectname)"});
        for (std::size_t start = 0; start < objects.size();) {
            auto nl = objects.find('\n', start);
            if (nl == std::string::npos) nl = objects.size();
            const std::string body = test::git(other, {"cat-file", "-p", objects.substr(start, nl - start)});
            EXPECT_EQ(body.find("never-published"), std::string::npos) << other;
            start = nl + 1;
        }
    }
}
