/*
 * Drives the force_reset, reset_preview and undo_reset commands through the dispatcher against
 * real repositories in temporary folders, and checks their answers, the files on disk, HEAD, the
 * status events and the log. The usual path is a snapshot, a change on disk, perhaps a preview,
 * the reset and then the undo. That order matters, because the calls share the snapshot marker,
 * the undo point and the run flag. A refusal must leave the files as they were, and several tests
 * also check that it sends no status and logs nothing.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "core/run_flag.h"
#include "snapshots/default_workspace.h"
#include "snapshots/reset.h"
#include "snapshots/snapshot.h"
#include "tests/snapshots/git_fixture.h"
#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"

using namespace velto;
namespace fs = std::filesystem;

namespace {

const char* const kResetLine = "workspace returned to the last snapshot \u2014 everything since is undone";

// The commands learn the workspace only from the config, so a test that works in another folder
// has to change it there; ws and root are just where the tests write. Members are initialised from
// top to bottom: root needs root_dir, ws needs root, and the dispatcher needs app and state.
class ForceReset : public ::testing::Test {
public:  // the table's steps reach into the fixture
    test::TempHome home;
    test::TempDir root_dir;
    fs::path root = root_dir.path();
    fs::path ws = root / "workspace";
    test::RecordingApp app;
    SharedState state{Config{}};
    Dispatcher dispatcher{app, state};

    // Draining the log at the end drops what the set-up itself may have logged, so a test can
    // count the entries of its own command exactly.
    void SetUp() override {
        test::use_test_git_identity();
        fs::create_directories(home.velto());
        register_all_commands(dispatcher);
        set_workspace(ws.string());
        (void)app.activity().log.drain_events();
        (void)app.activity().log.drain_log_lines();
    }
    void set_workspace(const std::string& dir) {
        state.config->with([&](Config& c) { c.workspace = dir; });
    }
    Json call(const std::string& name) {
        auto out = dispatcher.dispatch(name, Json::object());
        EXPECT_TRUE(out) << out.error();
        return out ? Json::parse(*out) : Json();
    }
    Json reset() { return call("force_reset"); }
    Json preview() { return call("reset_preview"); }
    Json undo() { return call("undo_reset"); }
    // A repository with a tracked file, an ignore rule and an ignored file, then snapshotted.
    void make_snapshotted_repo() {
        // The commit holds tracked.txt and .gitignore. uncommitted.txt and debug.log come after
        // it, so they exist in the snapshot but not in HEAD, and returning to HEAD's tree could
        // not restore them.
        test::init_repo(ws);
        test::write_text(ws / "tracked.txt", "original");
        test::write_text(ws / ".gitignore", "*.log\n");
        test::commit_all(ws);
        test::write_text(ws / "uncommitted.txt", "kept by the snapshot");
        test::write_text(ws / "debug.log", "ignored");
        ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
        ASSERT_FALSE(read_snapshot_marker().empty());
    }
    static Json refusal(const std::string& error) { return Json{{"error", error}, {"ok", false}}; }
    // The undo field appears when the reset changed something and kept an undo point; a reset with
    // nothing to do answers with ok alone.
    static Json done() { return Json{{"ok", true}, {"undo", true}}; }
};

}  // namespace

TEST_F(ForceReset, returns_the_workspace_to_the_snapshot_and_removes_what_came_since) {
    make_snapshotted_repo();
    const std::string snapshot = read_snapshot_marker();
    // What an agent run might leave behind.
    test::write_text(ws / "tracked.txt", "changed by the agent");
    fs::remove(ws / "uncommitted.txt");
    test::write_text(ws / "new.txt", "x");
    // The leading dash in -n.txt would be read as an option if the bare name reached a command,
    // and both folders above it must go once they are empty.
    test::write_text(ws / "new folder/deep/-n.txt", "x");
    test::write_text(ws / "later.log", "ignored too, small enough to be covered");
    test::write_text(ws / "debug.log", "overwritten");
    test::git(ws, {"add", "new.txt"});  // staged by the agent: the index is the user's, left as it is
    const std::string head = test::head_of(ws);

    EXPECT_EQ(reset(), done());
    EXPECT_EQ(test::head_of(ws), head) << "the branch never moves";
    EXPECT_NE(test::head_of(ws), snapshot);
    EXPECT_EQ(test::read_text(ws / "tracked.txt"), "original");
    EXPECT_EQ(test::read_text(ws / "uncommitted.txt"), "kept by the snapshot");
    EXPECT_FALSE(fs::exists(ws / "new.txt"));
    EXPECT_FALSE(fs::exists(ws / "new folder"));
    EXPECT_EQ(test::read_text(ws / "debug.log"), "ignored");
    EXPECT_FALSE(fs::exists(ws / "later.log")) << "a small ignored file is covered: it came after, it goes";

    const auto statuses = app.events_named("velto-status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].payload, (Json{{"state", "IDLE"}, {"line", kResetLine}, {"severity", "ok"}}));
    const auto events = app.activity().log.drain_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(
        events[0],
        (Json{{"kind", "log"}, {"summary", "force reset to the last snapshot"}, {"payload", ""}, {"content", ""}}));
    const auto lines = app.activity().log.drain_log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(std::string(" IDLE: ") + kResetLine)) << lines[0];
}

TEST_F(ForceReset, with_no_workspace_set_it_returns_the_default_folder_to_its_snapshot) {
    // The folder the tasks worked in while the setting was empty, and the snapshot they took there.
    ws = home.path() / "VELTO-Workspace";
    // With the setting empty, each command must work out the default folder for itself; ws only
    // tells the test where to write.
    set_workspace("");
    auto ready = ready_default_workspace(test::fast_timing());
    ASSERT_TRUE(ready.ok()) << ready.error();
    test::write_text(ws / "notes.md", "the user's notes");
    ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    test::write_text(ws / "notes.md", "changed by the agent");
    test::write_text(ws / "new.txt", "x");
    EXPECT_EQ(reset(), done());
    EXPECT_EQ(test::read_text(ws / "notes.md"), "the user's notes");
    EXPECT_FALSE(fs::exists(ws / "new.txt"));
    EXPECT_EQ(undo(), (Json{{"ok", true}}));
    EXPECT_EQ(test::read_text(ws / "notes.md"), "changed by the agent");
}

TEST_F(ForceReset, a_second_reset_returns_to_the_same_snapshot) {
    make_snapshotted_repo();
    EXPECT_EQ(reset(), (Json{{"ok", true}})) << "nothing to take away: no undo point";
    test::write_text(ws / "tracked.txt", "changed again");
    test::write_text(ws / "again.txt", "x");
    // The snapshot outlives a reset: the marker is still there, so a second one can return to the
    // same state without a new snapshot.
    EXPECT_EQ(reset(), done());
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
    // Two of these markers would mean something to git: --hard is an option, and HEAD~3 names a
    // commit relative to wherever HEAD is now. A marker that is not a commit id must count as no
    // snapshot before git gets to see it.
    const Case cases[] = {
        {"no marker", "", false, ws.string(), refusal("no snapshot on record yet")},
        {"empty marker", "", true, ws.string(), refusal("no snapshot on record yet")},
        {"blank marker", " \n", true, ws.string(), refusal("no snapshot on record yet")},
        {"marker that is an option", "--hard", true, ws.string(), refusal("no snapshot on record yet")},
        {"marker that is a revision expression", "HEAD~3", true, ws.string(), refusal("no snapshot on record yet")},
        {"no workspace and no marker", "", false, "", refusal("no snapshot on record yet")},
    };
    // The folder exists but is no repository, so the expected answers also show that the marker is
    // looked at before the repository.
    fs::create_directories(ws);
    // With no behaviour given, the fake git only records, so a single call from any row leaves the
    // calls file behind and fails the check after the loop.
    test::RecordingGit git;
    for (const auto& c : cases) {
        // remove() is no error when the marker is absent, as in the first row; it keeps one row's
        // marker from reaching the next.
        fs::remove(snapshot_marker_path());
        if (c.write) test::write_text(snapshot_marker_path(), c.marker);
        set_workspace(c.workspace);
        EXPECT_EQ(reset(), c.answer) << c.what;
        EXPECT_EQ(preview(), c.answer) << c.what;
    }
    EXPECT_FALSE(git.was_called());
    EXPECT_TRUE(app.events_named("velto-status").empty());
    EXPECT_TRUE(app.activity().log.drain_events().empty());
}

TEST_F(ForceReset, a_folder_that_is_no_repository_is_refused_without_a_change) {
    fs::create_directories(ws);
    test::write_text(ws / "mine.txt", "x");
    // Forty hex digits have the shape of a commit id, so the marker is accepted and the answer
    // comes from the repository check.
    test::write_text(snapshot_marker_path(), std::string(40, 'a'));
    EXPECT_EQ(reset(), refusal("the workspace is not a git repository"));
    EXPECT_EQ(preview(), refusal("the workspace is not a git repository"));
    EXPECT_TRUE(fs::exists(ws / "mine.txt"));
}

// The recording script hands over to git by its absolute path, because the script itself is the
// first git on PATH and would otherwise call itself without end. Both reset and undo run before
// the calls are checked.
TEST_F(ForceReset, every_git_command_runs_in_the_workspace_and_none_moves_a_branch_or_the_index) {
    make_snapshotted_repo();
    test::write_text(ws / "new.txt", "x");
    test::write_text(ws / "tracked.txt", "changed");
    // Records every call, then lets the real git do it.
    test::RecordingGit git("exec /usr/bin/git \"$@\"");
    EXPECT_EQ(reset(), done());
    EXPECT_EQ(undo(), (Json{{"ok", true}}));
    for (const auto& call : git.calls()) {
        EXPECT_TRUE(call.starts_with("[-C][" + ws.string() + "]")) << call;
        // Each argument is recorded in brackets, so "[add]" matches a whole argument and not a
        // longer one that contains the word.
        for (const char* never : {"[reset]", "[clean]", "[checkout]", "[checkout-index]", "[add]", "[commit]",
                                  "[stash]", "[update-ref][-m]"})
            EXPECT_EQ(call.find(never), std::string::npos) << call;
    }
}

TEST_F(ForceReset, a_workspace_inside_another_repository_is_not_touched) {
    // The snapshot came from the enclosing repository's history, yet the workspace folder has
    // no repository of its own: git would reset and clean the enclosing one.
    test::init_repo(root);
    test::write_text(root / "outer.txt", "outer");
    test::commit_all(root);
    test::write_text(snapshot_marker_path(), test::head_of(root));
    test::write_text(root / "outer.txt", "edited");
    // Creates the workspace folder without a .git, so git run there would climb up to the
    // repository in root.
    test::write_text(ws / "mine.txt", "the user's");

    const Json out = reset();
    EXPECT_EQ(out["ok"], false);
    EXPECT_TRUE(out["error"].get<std::string>().starts_with("the workspace is only part of the git repository at "))
        << out;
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
    test::write_text(other / "untracked.txt", "the user's new work");
    // Only the setting changes; the marker still describes the first workspace. Both are on main,
    // so the branch name cannot tell them apart.
    set_workspace(other.string());

    const Json out = reset();
    EXPECT_EQ(out["ok"], false);
    EXPECT_TRUE(out["error"].get<std::string>().starts_with("the last snapshot belongs to another workspace (")) << out;
    EXPECT_TRUE(fs::exists(other / "untracked.txt"));
    EXPECT_TRUE(app.events_named("velto-status").empty());
    EXPECT_TRUE(app.activity().log.drain_events().empty());
}

TEST_F(ForceReset, without_git_the_failure_is_reported) {
    make_snapshotted_repo();
    test::write_text(ws / "new.txt", "x");
    // An empty folder as PATH makes the lookup of git fail. The old value is copied because the
    // setenv below may invalidate what getenv returned, and it is put back right after the call so
    // that later tests find git.
    test::TempDir empty_path;
    const std::string saved = std::getenv("PATH");
    ::setenv("PATH", empty_path.path().c_str(), 1);
    const Json out = reset();
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(out["ok"], false);
    EXPECT_TRUE(out["error"].get<std::string>().starts_with("git could not be started: ")) << out;
    EXPECT_TRUE(fs::exists(ws / "new.txt"));
}

namespace {

// Every entry under `dir` but ".git", as kind, executable or not, and bytes (or link target):
// what a repository can hold of a file.
std::map<std::string, std::string> tree_on_disk(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(dir).string();
        // Only the .git at the top is skipped, so a nested repository's own files would be
        // compared. Turning off the recursion spares the walk through git's objects.
        if (rel == ".git" || rel.starts_with(".git/")) {
            if (rel == ".git") it.disable_recursion_pending();
            continue;
        }
        // lstat keeps a link a link; stat would describe its target and fail on a dangling one.
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        const std::string perms = (st.st_mode & S_IXUSR) ? "exec" : "plain";
        if (S_ISLNK(st.st_mode)) out[rel] = "link " + fs::read_symlink(it->path()).string();
        else if (S_ISDIR(st.st_mode)) out[rel] = "dir";
        else out[rel] = "file " + perms + " " + test::read_text(it->path());
    }
    return out;
}

}  // namespace

// Hostile git setups on real repositories: the reset either refuses with a sentence and leaves
// every file as it was, or returns to the snapshot without touching what it must keep.
TEST_F(ForceReset, hostile_setups_never_lose_a_file_the_snapshot_does_not_hold) {
    struct Case {
        const char* what;
        std::function<void(ForceReset&)> after_snapshot;  // runs in the snapshotted workspace
        std::string refusal;                              // the start of the error; empty: the reset goes ahead
        std::map<std::string, std::string> present;       // path (relative to `root`) -> content
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"another clone sharing the history",
         [](ForceReset& t) {
             // A clone has the same HEAD commit and the same branch name, so neither can tell the
             // two workspaces apart; the refusal has to rest on something else.
             test::git(t.root, {"clone", "-q", t.ws.string(), (t.root / "clone").string()});
             test::write_text(t.root / "clone/clone-work.txt", "the clone's new work");
             t.set_workspace((t.root / "clone").string());
         },
         "the last snapshot belongs to another workspace (",
         {{"clone/clone-work.txt", "the clone's new work"}},
         {}},
        {"a switch to another branch",
         [](ForceReset& t) {
             // The new branch starts at the same commit, so HEAD's id is unchanged and just the
             // branch name shows the switch.
             test::git(t.ws, {"checkout", "-q", "-b", "other"});
             test::write_text(t.ws / "tracked.txt", "edited on other");
             test::write_text(t.ws / "other-new.txt", "new");
         },
         "the last snapshot was taken on branch main, but the workspace is now on branch other",
         {{"workspace/tracked.txt", "edited on other"}, {"workspace/other-new.txt", "new"}},
         {}},
        {"a detached HEAD",
         [](ForceReset& t) {
             test::git(t.ws, {"checkout", "-q", "--detach"});
             test::write_text(t.ws / "detached-new.txt", "new");
         },
         "the last snapshot was taken on branch main, but the workspace is now on a detached HEAD",
         {{"workspace/detached-new.txt", "new"}},
         {}},
        {"history rewritten since the snapshot",
         [](ForceReset& t) {
             // The amended commit has the same files but a new id, so the check for a moved HEAD
             // must compare ids, not contents.
             test::git(t.ws, {"commit", "-q", "--amend", "-m", "rewritten"});
             test::write_text(t.ws / "after-rewrite.txt", "new");
         },
         "a commit was made (or taken away) since the last snapshot",
         {{"workspace/after-rewrite.txt", "new"}},
         {}},
        {"a workspace that became part of a bigger repository",
         [](ForceReset& t) {
             // With its own .git gone, the workspace is found to belong to the new repository in
             // root, whose other files a reset must not reach.
             fs::rename(t.ws / ".git", t.root / "moved-git");
             test::init_repo(t.root);
             test::write_text(t.root / "outer.txt", "outer");
             test::write_text(t.ws / "inner-new.txt", "new");
         },
         "the workspace is only part of the git repository at ",
         {{"outer.txt", "outer"}, {"workspace/inner-new.txt", "new"}},
         {}},
        {"untracked files hidden from status, ignored files and files made after the snapshot",
         [](ForceReset& t) {
             // This setting makes git status leave out untracked files, so a reset that relied on
             // a plain status would miss the files made below.
             test::git(t.ws, {"config", "status.showUntrackedFiles", "no"});
             test::write_text(t.ws / "made-later.txt", "agent");
             test::write_text(t.ws / "deep/er/made-later.txt", "agent");
             test::write_text(t.ws / "later.log", "ignored");
             test::write_text(t.ws / std::string("caf\xE9-later.txt"), "agent");
         },
         "",
         {{"workspace/uncommitted.txt", "kept by the snapshot"}, {"workspace/debug.log", "ignored"}},
         {"workspace/made-later.txt", "workspace/deep", std::string("workspace/caf\xE9-later.txt"),
          "workspace/later.log"}},
        {"hooks that reject everything and a signer that cannot sign",
         [](ForceReset& t) {
             const fs::path hooks = t.root / "hooks";
             // A failing reference-transaction hook makes git abort ref updates, so the reset
             // could not store its undo point if the repository's hooks were run. The signer at
             // /bin/false would fail a signed commit in the same way.
             for (const char* hook : {"reference-transaction", "post-checkout", "pre-commit"}) {
                 test::write_text(hooks / hook, "#!/bin/sh\nexit 1\n");
                 fs::permissions(hooks / hook, fs::perms::owner_all);
             }
             test::git(t.ws, {"config", "core.hooksPath", hooks.string()});
             test::git(t.ws, {"config", "commit.gpgSign", "true"});
             test::git(t.ws, {"config", "gpg.program", "/bin/false"});
             test::write_text(t.ws / "made-later.txt", "agent");
         },
         "",
         {{"workspace/tracked.txt", "original"}},
         {"workspace/made-later.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets its own repository, and root, ws and the setting move with it before
        // make_snapshotted_repo uses them. The home folder stays, so each new snapshot replaces
        // the marker of the row before.
        test::TempDir fresh;
        root = fresh.path();
        ws = root / "workspace";
        set_workspace(ws.string());
        make_snapshotted_repo();
        c.after_snapshot(*this);
        // Read after the row's own changes, as those may move HEAD themselves. Failure is allowed
        // because in the enclosing repository there is no commit yet.
        const std::string head_before = test::git(ws, {"rev-parse", "HEAD"}, false);
        (void)app.activity().log.drain_events();
        app.clear_events();

        const Json answer = reset();
        if (c.refusal.empty()) {
            EXPECT_EQ(answer, done());
            EXPECT_EQ(test::git(ws, {"rev-parse", "HEAD"}, false), head_before) << "the branch is where it was";
        } else {
            EXPECT_EQ(answer["ok"], false) << answer;
            EXPECT_TRUE(answer.value("error", "").starts_with(c.refusal)) << answer;
            EXPECT_TRUE(answer.value("error", "").ends_with("nothing was changed")) << answer;
            EXPECT_EQ(preview()["error"], answer["error"]);
            EXPECT_TRUE(app.events_named("velto-status").empty());
            EXPECT_TRUE(app.activity().log.drain_events().empty());
            EXPECT_EQ(test::git(ws, {"rev-parse", "HEAD"}, false), head_before) << "the branch is where it was";
        }
        for (const auto& [path, content] : c.present) EXPECT_EQ(test::read_text(root / path), content) << path;
        for (const auto& path : c.absent) EXPECT_FALSE(fs::exists(root / path)) << path;
    }
}

TEST_F(ForceReset, the_preview_names_what_goes_first_the_deleted_files_then_those_changed_back) {
    make_snapshotted_repo();
    test::write_text(ws / "tracked.txt", "changed by the agent");
    fs::remove(ws / "uncommitted.txt");
    // The numbers run from 10 to 21, so each has two digits and sorting by text gives the same
    // order as by number.
    for (int i = 0; i < 12; ++i) test::write_text(ws / ("new-" + std::to_string(10 + i) + ".txt"), "x");
    test::write_text(ws / "later.log", "ignored but small: covered, so it goes too");

    const Json p = preview();
    ASSERT_EQ(p["ok"], true) << p;
    // 12 new files and later.log go, uncommitted.txt comes back and tracked.txt is changed back:
    // 12 + 1 + 1 + 1 = 15.
    EXPECT_EQ(p["total"], 15);
    std::vector<std::string> want;
    // The list stops at ten names while the total counts on. The 13 files to delete come first, in
    // text order: later.log, then new-10.txt to new-18.txt. That leaves no room for the other
    // three deletions or the two files written back.
    want.push_back("later.log");
    for (int i = 0; i < 9; ++i) want.push_back("new-" + std::to_string(10 + i) + ".txt");
    EXPECT_EQ(p["paths"].get<std::vector<std::string>>(), want);
    EXPECT_EQ(p["snapshot"], test::git(ws, {"rev-parse", "--short", read_snapshot_marker()}));
    EXPECT_EQ(p["not_covered"], Json::array());
    EXPECT_EQ(p.size(), 5u);
    EXPECT_EQ(test::read_text(ws / "tracked.txt"), "changed by the agent") << "the preview changes nothing";
    EXPECT_TRUE(app.events_named("velto-status").empty());

    // Only changed files: they are named, and the count says so.
    EXPECT_EQ(reset(), done());
    test::write_text(ws / "tracked.txt", "again");
    const Json q = preview();
    EXPECT_EQ(q["total"], 1);
    EXPECT_EQ(q["paths"], Json::array({"tracked.txt"}));
    EXPECT_EQ(reset(), done());
    EXPECT_EQ(preview()["total"], 0);
}

// The undo puts back exactly what the reset removed or changed: the whole tree, byte for byte,
// the branch where it was, and the user's ignored files untouched all along.
TEST_F(ForceReset, an_undo_puts_back_the_tree_byte_for_byte) {
    make_snapshotted_repo();
    const std::string snapshot = read_snapshot_marker();
    // What a run and the user might leave behind.
    test::write_text(ws / "tracked.txt", "changed by the agent");
    fs::remove(ws / "uncommitted.txt");
    // "binary" and three more bytes, 6 + 3 = 9; the count is needed because of the NUL, and the
    // last two bytes are not UTF-8.
    test::write_text(ws / "new folder/deep/-n.txt", std::string("binary\0\xff\xfe", 9));
    test::write_text(ws / "script.sh", "#!/bin/sh\necho hi\n");
    fs::permissions(ws / "script.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::create_symlink("tracked.txt", ws / "link-to-tracked");
    test::write_text(ws / std::string("caf\xE9.txt"), "latin-1 name");
    test::write_text(ws / "later.log", "ignored");
    // Staging changes the index and not the files. The status taken before the reset then lists
    // script.sh as added, and must read the same after the undo.
    test::git(ws, {"add", "script.sh"});
    const std::string head = test::head_of(ws);
    const auto before = tree_on_disk(ws);
    // -uall names each untracked file, where the default would show a new folder as one entry and
    // hide what is in it.
    const std::string status_before = test::git(ws, {"status", "--porcelain", "-uall"});

    EXPECT_EQ(reset(), done());
    EXPECT_EQ(test::head_of(ws), head);
    EXPECT_FALSE(fs::exists(ws / "new folder"));
    EXPECT_FALSE(fs::exists(ws / "link-to-tracked"));
    EXPECT_FALSE(fs::exists(ws / "later.log"));
    // The state before the reset is kept under a private ref, on top of HEAD.
    const std::string kept = test::git(ws, {"for-each-ref", "--format=%(objectname)", "refs/velto/undo/"});
    // A second ref would put two ids into kept and make this fail, so it also shows that one reset
    // leaves one undo point, whose first parent is HEAD.
    EXPECT_EQ(test::git(ws, {"rev-parse", kept + "^1"}), head);
    EXPECT_NE(snapshot, kept);

    (void)app.activity().log.drain_events();
    app.clear_events();
    EXPECT_EQ(undo(), (Json{{"ok", true}}));
    EXPECT_EQ(tree_on_disk(ws), before);
    EXPECT_EQ(test::head_of(ws), head);
    EXPECT_EQ(test::git(ws, {"status", "--porcelain", "-uall"}), status_before) << "the index is as it was";
    const auto statuses = app.events_named("velto-status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].payload["severity"], "ok");
    EXPECT_EQ(app.activity().log.drain_events().size(), 1u);

    EXPECT_EQ(undo(), refusal("there is no reset to undo")) << "one undo per reset";
}

TEST_F(ForceReset, an_undo_is_refused_once_a_run_started_or_a_restored_file_changed_since) {
    make_snapshotted_repo();
    test::write_text(ws / "made-later.txt", "agent");
    EXPECT_EQ(reset(), done());
    // The reset deleted this file, so writing it again puts the user's text exactly where the undo
    // would restore the agent's. Going ahead would overwrite it.
    test::write_text(ws / "made-later.txt", "the user's new text after the reset");
    const Json changed = undo();
    EXPECT_EQ(changed["ok"], false);
    EXPECT_TRUE(changed["error"].get<std::string>().starts_with("made-later.txt changed after the reset")) << changed;
    EXPECT_EQ(test::read_text(ws / "made-later.txt"), "the user's new text after the reset");

    // Deleting the file removes the first reason to refuse, so the next refusal can come only from
    // the run. The refused undo did not use up the undo point, or the answer would be that there
    // is none.
    fs::remove(ws / "made-later.txt");
    { const RunMark run(state.run_flag); }  // a run starts and ends
    EXPECT_EQ(undo(), refusal("a task has run since the reset, so it can no longer be undone"));
    EXPECT_FALSE(fs::exists(ws / "made-later.txt"));
}

TEST_F(ForceReset, a_reset_while_a_run_works_is_refused_and_changes_nothing) {
    make_snapshotted_repo();
    test::write_text(ws / "made-by-the-run.txt", "agent");
    const std::string refused = "a task is working in the workspace right now \u2014 try again when it is done";
    {
        const RunMark run(state.run_flag);
        EXPECT_EQ(reset(), refusal(refused));
        EXPECT_EQ(preview(), refusal(refused));
        EXPECT_EQ(undo(), refusal(refused));
        EXPECT_TRUE(fs::exists(ws / "made-by-the-run.txt"));
    }
    EXPECT_EQ(reset(), done());
    EXPECT_FALSE(fs::exists(ws / "made-by-the-run.txt"));
}

TEST_F(ForceReset, without_any_git_identity_the_undo_point_is_still_kept) {
    make_snapshotted_repo();
    test::write_text(ws / "made-later.txt", "agent");
    // Only now, because the commit in make_snapshotted_repo needs the identity. useConfigOnly then
    // keeps git from making one up from the user and host names, so the undo point cannot depend
    // on either.
    test::drop_git_identity();
    test::git(ws, {"config", "user.useConfigOnly", "true"});
    EXPECT_EQ(reset(), done());
    EXPECT_FALSE(fs::exists(ws / "made-later.txt"));
    EXPECT_EQ(undo(), (Json{{"ok", true}}));
    EXPECT_EQ(test::read_text(ws / "made-later.txt"), "agent");
}

TEST_F(ForceReset, only_the_last_twenty_undo_points_are_kept) {
    make_snapshotted_repo();
    for (int i = 0; i < 23; ++i) {
        // The file must be there anew each round, because a reset with nothing to take away keeps
        // no undo point. 23 rounds make 23 points, three more than are kept.
        test::write_text(ws / "made-later.txt", std::to_string(i));
        ASSERT_EQ(reset(), done()) << i;
    }
    const std::string refs = test::git(ws, {"for-each-ref", "--format=%(refname)", "refs/velto/undo/"});
    EXPECT_EQ(std::count(refs.begin(), refs.end(), '\n') + 1, 20) << refs;
}

TEST_F(ForceReset, folders_whose_names_differ_only_in_bytes_that_are_not_utf8_are_not_the_same_workspace) {
    // Both names read the same once the odd byte is replaced for display.
    const fs::path first = root / "caf\xE9";
    const fs::path second = root / "caf\xE8";
    ws = first;
    set_workspace(ws.string());
    make_snapshotted_repo();
    test::git(root, {"clone", "-q", first.string(), second.string()});
    test::write_text(second / "the other clone's work.txt", "not to be lost");
    set_workspace(second.string());

    const Json out = reset();
    EXPECT_EQ(out["ok"], false) << out;
    EXPECT_TRUE(out.value("error", "").starts_with("the last snapshot belongs to another workspace (")) << out;
    EXPECT_EQ(test::read_text(second / "the other clone's work.txt"), "not to be lost");
}

TEST_F(ForceReset, an_old_snapshot_on_the_branch_is_refused_with_a_sentence) {
    make_snapshotted_repo();
    // A marker as an earlier version wrote it: the commit and the workspace's name only.
    test::write_text(snapshot_marker_path(),
                     test::head_of(ws) + "\n{\"branch\":\"refs/heads/main\",\"workspace\":\"" + ws.string() + "\"}\n");
    // The marker names HEAD's own commit, which lacks uncommitted.txt; going ahead with it would
    // treat both that file and new.txt as made since.
    test::write_text(ws / "new.txt", "x");
    const Json out = reset();
    EXPECT_EQ(out["ok"], false) << out;
    EXPECT_TRUE(out.value("error", "").starts_with("the last snapshot was taken by an earlier version")) << out;
    EXPECT_TRUE(fs::exists(ws / "new.txt"));
}

// A replacement object the repository names (git replace) never stands in for the bytes kept.
TEST_F(ForceReset, a_replace_ref_does_not_change_the_bytes_a_reset_writes_back) {
    make_snapshotted_repo();
    // revision:path gives the id of the stored blob. The next lines store other bytes and tell git
    // to show them under that id, which ordinary git reads obey, so the reset must get at the
    // stored bytes all the same.
    const std::string kept = test::git(ws, {"rev-parse", read_snapshot_marker() + ":uncommitted.txt"});
    test::write_text(root / "fake.txt", "not the user's bytes");
    test::git(ws, {"replace", kept, test::git(ws, {"hash-object", "-w", (root / "fake.txt").string()})});
    test::write_text(ws / "uncommitted.txt", "the agent's bytes");
    EXPECT_EQ(reset(), done());
    EXPECT_EQ(test::read_text(ws / "uncommitted.txt"), "kept by the snapshot");
}

// A file past the size a snapshot covers (here a sparse one that claims more than a gigabyte) is
// neither stored nor hashed; the preview and the status line name it, and the reset leaves it.
TEST_F(ForceReset, a_file_too_large_to_cover_is_named_and_left_as_it_is) {
    make_snapshotted_repo();
    const fs::path image = ws / "disk.img";
    {
        // ftruncate sets the size without writing data, so the file claims 1,073,741,825 bytes,
        // one over 1 GiB, and takes almost no disk space.
        const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, (off_t{1} << 30) + 1), 0);
        ::close(fd);
    }
    ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    EXPECT_EQ(test::git(ws, {"ls-tree", "--name-only", read_snapshot_marker(), "disk.img"}), "") << "not stored";
    // One byte longer counts as a change; an uncovered file that stayed the same would not be
    // named.
    ASSERT_EQ(::truncate(image.c_str(), (off_t{1} << 30) + 2), 0);
    test::write_text(ws / "tracked.txt", "the agent's");
    app.clear_events();

    const Json p = preview();
    EXPECT_EQ(p["not_covered"], Json::array({"disk.img"})) << p;
    EXPECT_EQ(reset(), (Json{{"ok", true}, {"undo", true}})) << "the status line names what is left";
    EXPECT_EQ(test::read_text(ws / "tracked.txt"), "original");
    EXPECT_EQ(fs::file_size(image), (std::uintmax_t{1} << 30) + 2) << "left as it is";
    const auto statuses = app.events_named("velto-status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(
        statuses[0].payload["line"],
        "workspace returned to the last snapshot, except what the snapshot does not cover, left as it is: disk.img");
}

TEST_F(ForceReset, an_undo_keeps_what_the_user_wrote_after_the_reset_in_files_the_reset_did_not_touch) {
    make_snapshotted_repo();
    test::write_text(ws / "agent.txt", "the agent's file");
    EXPECT_EQ(reset(), done());
    // After the reset the user goes on working: a new file, an edit of a file the reset left
    // alone, a new empty folder.
    test::write_text(ws / "notes-after-reset.txt", "the user's new notes");
    // This file matched the snapshot, so the reset did not touch it, and the undo must check and
    // write only what the reset changed.
    test::write_text(ws / "uncommitted.txt", "the user's edit after the reset");
    fs::create_directories(ws / "new-empty-folder");

    EXPECT_EQ(undo(), (Json{{"ok", true}}));
    EXPECT_EQ(test::read_text(ws / "agent.txt"), "the agent's file") << "the undo brings back what the reset took";
    EXPECT_EQ(test::read_text(ws / "notes-after-reset.txt"), "the user's new notes");
    EXPECT_EQ(test::read_text(ws / "uncommitted.txt"), "the user's edit after the reset");
    EXPECT_TRUE(fs::is_directory(ws / "new-empty-folder"));
    // The user's later work stays, so the line claims only what the undo did.
    const auto statuses = app.events_named("velto-status");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().payload["line"],
              "the reset is undone \u2014 the files it changed are back as they were before it");
}

// git silently leaves such names out of any tree it writes; a snapshot that held them only in
// name would let a reset claim it undid their change.
TEST_F(ForceReset, names_git_refuses_to_keep_are_named_as_not_covered_and_never_claimed_undone) {
    make_snapshotted_repo();
    // Git refuses .git in any letter case as part of a path, and a .gitmodules that is a link. The
    // file system here must tell .GIT from .git, or the next write would land in the real
    // repository.
    test::write_text(ws / "sub/.Git", "a file whose name git refuses");
    test::write_text(ws / ".GIT/config", "[core]\n");
    fs::create_symlink("tracked.txt", ws / ".gitmodules");
    ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    EXPECT_EQ(test::git(ws, {"ls-tree", "-r", "--name-only", read_snapshot_marker()}),
              ".gitignore\ndebug.log\ntracked.txt\nuncommitted.txt");
    // Only this one of the three odd names is changed, so it alone is expected in not_covered.
    test::write_text(ws / "sub/.Git", "the agent's change");
    test::write_text(ws / "tracked.txt", "the agent's");
    app.clear_events();

    const Json p = preview();
    EXPECT_EQ(p["not_covered"], Json::array({"sub/.Git"})) << p;
    EXPECT_EQ(reset(), (Json{{"ok", true}, {"undo", true}}));
    EXPECT_EQ(test::read_text(ws / "tracked.txt"), "original");
    EXPECT_EQ(test::read_text(ws / "sub/.Git"), "the agent's change") << "left as it is, and said so";
    EXPECT_EQ(test::read_text(ws / ".GIT/config"), "[core]\n");
    EXPECT_TRUE(fs::is_symlink(ws / ".gitmodules"));
    const auto statuses = app.events_named("velto-status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(
        statuses[0].payload["line"],
        "workspace returned to the last snapshot, except what the snapshot does not cover, left as it is: sub/.Git");
}

// Tools that copy with the old times (cp -p, tar, rsync -a) leave size and mtime as they were.
TEST_F(ForceReset, a_change_that_keeps_size_and_time_inside_what_is_not_covered_is_still_named) {
    make_snapshotted_repo();
    test::init_repo(ws / "nested");
    test::write_text(ws / "nested/file.txt", "version 1");
    test::write_text(ws / "node_modules/pkg/index.js", "module A");
    test::write_text(ws / ".gitignore", "*.log\nnode_modules/\n");
    ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    // The times are read before the write and set again after it, to the nanosecond, and the
    // callers pass text of equal length ("version 1" and "version 2" are 9 bytes each). Size and
    // mtime are then as before; what still differs is the content and the ctime, which utimensat
    // cannot set.
    const auto keep_time_and_size = [](const fs::path& file, const std::string& text) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        test::write_text(file, text);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    keep_time_and_size(ws / "nested/file.txt", "version 2");
    keep_time_and_size(ws / "node_modules/pkg/index.js", "module B");
    app.clear_events();

    EXPECT_EQ(preview()["not_covered"], Json::array({"nested/", "node_modules/"}));
    // Nothing covered has changed, so no undo point is made; the status line must still not claim
    // that everything is undone.
    EXPECT_EQ(reset(), (Json{{"ok", true}}));
    const auto statuses = app.events_named("velto-status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_NE(statuses[0].payload["line"], kResetLine);
}

TEST_F(ForceReset, a_name_in_the_status_line_cannot_forge_a_line_or_turn_its_words_around) {
    make_snapshotted_repo();
    // The name holds a line break, the full text of the success line and U+202E, which makes the
    // text after it display from right to left. Printed raw, it could pass for a success message.
    const std::string name = "x\nworkspace returned to the last snapshot \u2014 everything since is undone\u202e";
    test::init_repo(ws / name);
    ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing()));
    test::write_text(ws / name / "more.txt", "the agent's");
    test::write_text(ws / "tracked.txt", "the agent's");
    app.clear_events();

    EXPECT_EQ(preview()["not_covered"], Json::array({name + "/"})) << "the page gets the name as it is";
    EXPECT_EQ(reset(), (Json{{"ok", true}, {"undo", true}}));
    const auto statuses = app.events_named("velto-status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].payload["line"],
              "workspace returned to the last snapshot, except what the snapshot does not cover, left as it is: "
              "x\\nworkspace returned to the last snapshot \u2014 everything since is undone\\u{202e}/");
}
