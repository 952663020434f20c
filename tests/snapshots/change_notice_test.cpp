// Snapshots that read again only what the file system's notifications point to give exactly what
// a whole walk gives; where the notifications cannot be trusted, the whole walk is taken.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/folder_watch.h"
#include "snapshots/repository.h"
#include "snapshots/snapshot.h"
#include "snapshots/workspace_state.h"
#include "tests/snapshots/git_fixture.h"
#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"

using namespace velto;
namespace fs = std::filesystem;

namespace {

// Gives each test a small git workspace under a temporary root and a watch with default limits.
// Tests take a snapshot with a watch, change files on disk, then record the workspace through that
// same watch and compare the result with a recording made without one.
class ChangeNotice : public ::testing::Test {
public:  // the table's steps reach into the fixture
    test::TempHome home;
    test::TempDir root;
    // Built from root, so root has to stay declared above it.
    fs::path ws = root / "workspace";
    platform::FolderWatch watch;

    // Runs before each test, and the table test calls it again for every case after deleting ws.
    // Each step therefore has to work a second time with the same home.
    void SetUp() override {
        test::use_test_git_identity();
        fs::create_directories(home.velto());
        test::init_repo(ws);
        // Rules and files go in before commit_all, so build/out.o is already ignored when the
        // commit is made.
        test::write_text(ws / ".gitignore", "*.log\nbuild/\n");
        test::write_text(ws / "top.txt", "top");
        test::write_text(ws / "src/a.c", "int a;");
        test::write_text(ws / "src/deep/b.c", "int b;");
        test::write_text(ws / "docs/readme", "words");
        test::write_text(ws / "build/out.o", "object");
        test::commit_all(ws);
        // Written after the commit, so git does not track it; the empty folder below could not be
        // tracked at all.
        test::write_text(ws / "notes/untracked.txt", "mine");
        fs::create_directories(ws / "empty");
    }
    WorkspaceRepo repo() {
        auto opened = open_workspace_repo(ws.string(), test::fast_timing());
        EXPECT_TRUE(opened && *opened);
        // A failed open is reported above, then a default WorkspaceRepo is returned so that
        // nothing empty is dereferenced.
        return opened && *opened ? **opened : WorkspaceRepo{};
    }
    // ASSERT_TRUE leaves only this helper: after a failure the calling test still goes on.
    void snapshot(platform::FolderWatch* with) {
        ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing(), nullptr, with));
    }
    // The recording the watch allows, then one by a whole walk: they must agree.
    WorkspaceState expect_same_as_whole_walk(const std::string& what) {
        // One opened repository serves both recordings, and nothing may write to the workspace
        // between them, or they would differ for a reason unrelated to the watch.
        const WorkspaceRepo r = repo();
        auto told = record_workspace(r, &watch);
        auto whole = record_workspace(r, nullptr);
        EXPECT_TRUE(told) << what << ": " << (told ? "" : told.error());
        EXPECT_TRUE(whole) << what;
        if (!told || !whole) return {};
        EXPECT_TRUE(whole->walked_whole);
        EXPECT_EQ(told->tree, whole->tree) << what;
        // Git trees hold neither empty folders nor folder permissions, so equal trees alone would
        // not show that the two recordings agree.
        EXPECT_EQ(encode_record(told->record), encode_record(whole->record)) << what;
        return *told;
    }
};

// Copies access and modification times to the nanosecond. The change time cannot be set this way:
// the call itself moves it forward on the target.
void keep_times_of(const fs::path& from, const fs::path& to) {
    struct stat st {};
    ASSERT_EQ(::stat(from.c_str(), &st), 0);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
}

}  // namespace

TEST_F(ChangeNotice, reads_again_only_what_changed_and_agrees_with_a_whole_walk) {
    struct Case {
        const char* what;
        std::function<void(ChangeNotice&)> change;
        // False makes the test insist that walked_whole is false; with true only the agreement of
        // the two recordings is checked.
        bool whole;  // a whole walk is expected (the notifications alone cannot tell)
    };
    const std::vector<Case> cases = {
        {"a file changed in a subfolder", [](ChangeNotice& t) { test::write_text(t.ws / "src/deep/b.c", "int B;"); },
         false},
        {"a file added at the top", [](ChangeNotice& t) { test::write_text(t.ws / "new.txt", "new"); }, false},
        {"a file removed, its folder left empty", [](ChangeNotice& t) { fs::remove(t.ws / "docs/readme"); }, false},
        {"a folder tree made",
         [](ChangeNotice& t) {
             test::write_text(t.ws / "made/one/two/f.txt", "deep");
             fs::create_directories(t.ws / "made/empty");
         },
         false},
        {"a folder renamed", [](ChangeNotice& t) { fs::rename(t.ws / "src", t.ws / "source"); }, false},
        {"a folder removed", [](ChangeNotice& t) { fs::remove_all(t.ws / "src/deep"); }, false},
        {"a folder replaced by a link of its name",
         [](ChangeNotice& t) {
             // The moved folder stays under root when the next case deletes ws, since remove_all
             // removes the link and not its target. Another case needs a different name to move
             // to.
             fs::rename(t.ws / "src", t.root / "src-elsewhere");
             fs::create_symlink(t.root / "src-elsewhere", t.ws / "src");
         },
         false},
        {"a folder replaced by a file of its name",
         [](ChangeNotice& t) {
             fs::remove_all(t.ws / "docs");
             test::write_text(t.ws / "docs", "a file now");
         },
         false},
        {"a file's bits changed",
         [](ChangeNotice& t) { fs::permissions(t.ws / "src/a.c", fs::perms::owner_read | fs::perms::owner_write); },
         false},
        {"a folder's bits changed", [](ChangeNotice& t) { fs::permissions(t.ws / "notes", fs::perms::owner_all); },
         false},
        {"a file made executable",
         [](ChangeNotice& t) { fs::permissions(t.ws / "top.txt", fs::perms::owner_exec, fs::perm_options::add); },
         false},
        {"a copy over a file that keeps its size and times",
         [](ChangeNotice& t) {
             // Six bytes, like "int a;". The times are borrowed before the copy and put back after
             // it, because writing to src/a.c moves its modification time.
             test::write_text(t.root / "same-size", "int c;");
             keep_times_of(t.ws / "src/a.c", t.root / "same-size");
             fs::copy_file(t.root / "same-size", t.ws / "src/a.c", fs::copy_options::overwrite_existing);
             keep_times_of(t.root / "same-size", t.ws / "src/a.c");
         },
         false},
        {"a file replaced by a link",
         [](ChangeNotice& t) {
             fs::remove(t.ws / "notes/untracked.txt");
             // The target is resolved from notes/, so the link leads to the workspace's own
             // top.txt.
             fs::create_symlink("../top.txt", t.ws / "notes/untracked.txt");
         },
         false},
        {"an ignored file written", [](ChangeNotice& t) { test::write_text(t.ws / "src/debug.log", "log"); }, true},
        {"a file written in an ignored folder",
         [](ChangeNotice& t) { test::write_text(t.ws / "build/more.o", "object"); }, false},
        {"the ignore rules changed", [](ChangeNotice& t) { test::write_text(t.ws / ".gitignore", "*.c\n"); }, true},
        {"a repository made inside", [](ChangeNotice& t) { test::init_repo(t.ws / "docs"); }, true},
        {"a folder emptied of all but ignored files",
         [](ChangeNotice& t) {
             test::write_text(t.ws / "logs/a.log", "1");
             test::write_text(t.ws / "logs/b.txt", "2");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases start from a rebuilt workspace and so do not depend on their order, but they share
        // one watch, which sees the same path deleted and made again.
        fs::remove_all(ws);
        SetUp();
        snapshot(&watch);
        c.change(*this);
        const WorkspaceState told = expect_same_as_whole_walk(c.what);
        if (!c.whole) {
            EXPECT_FALSE(told.walked_whole) << c.what << ": read again only where it changed";
        }
        // And once more after the next snapshot, from the new state on.
        snapshot(&watch);
        // The path may have changed its nature by now: after the folder rename, src is made anew,
        // and after the link case this writes through the link to a file outside the workspace.
        test::write_text(ws / "src/a.c", "int later;");
        (void)expect_same_as_whole_walk(std::string(c.what) + ", then a later change");
    }
}

TEST_F(ChangeNotice, too_many_changes_between_snapshots_make_the_next_one_walk_whole) {
    platform::FolderWatch small({.folders = 100, .changed = 3});
    ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing(), nullptr, &small));
    // Six new folders with a file in each exceed the limit of 3 changes, while the folder limit of
    // 100 stays far off.
    for (int i = 0; i < 6; ++i) test::write_text(ws / ("f" + std::to_string(i)) / "x.txt", "x");
    auto told = record_workspace(repo(), &small);
    ASSERT_TRUE(told);
    EXPECT_TRUE(told->walked_whole);
    auto whole = record_workspace(repo(), nullptr);
    ASSERT_TRUE(whole);
    EXPECT_EQ(told->tree, whole->tree);
}

TEST_F(ChangeNotice, a_workspace_with_more_folders_than_may_be_watched_is_walked_whole_each_time) {
    // The fixture has seven folders counting ws itself, against a limit of 2; the single write
    // below stays far under 100 changes.
    platform::FolderWatch tiny({.folders = 2, .changed = 100});
    ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing(), nullptr, &tiny));
    test::write_text(ws / "src/a.c", "int changed;");
    auto told = record_workspace(repo(), &tiny);
    ASSERT_TRUE(told);
    EXPECT_TRUE(told->walked_whole);
    // Reads the file back out of the recorded tree, so the test proves that the new bytes arrived
    // and not just that the flag was set.
    EXPECT_EQ(test::git_raw(ws, {"cat-file", "blob", told->tree + ":src/a.c"}), "int changed;");
}

TEST_F(ChangeNotice, a_change_made_while_the_app_was_not_running_is_seen) {
    snapshot(&watch);
    watch.stop();  // the app quits
    // Same size, the times put back: only the change time and the bytes tell.
    test::write_text(root / "other", "int z;");
    fs::copy_file(root / "other", ws / "src/a.c", fs::copy_options::overwrite_existing);
    keep_times_of(root / "other", ws / "src/a.c");
    // A new watch has received no notifications about the copy above, so the snapshot has to find
    // the change from the disk.
    platform::FolderWatch next;  // the app starts again
    ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing(), nullptr, &next));
    EXPECT_EQ(test::git_raw(ws, {"cat-file", "blob", read_snapshot_marker() + ":src/a.c"}), "int z;");
}

TEST_F(ChangeNotice, a_file_written_through_another_name_outside_the_workspace_is_seen) {
    // Both names share one inode, so a write through the outer one changes src/a.c without
    // touching any folder entry in the workspace.
    fs::create_hard_link(ws / "src/a.c", root / "other-name");
    snapshot(&watch);
    test::write_text(root / "same-size", "int q;");
    keep_times_of(ws / "src/a.c", root / "same-size");
    {
        // Opening with in and out together avoids truncation: six bytes replace six in place, and
        // the inode stays shared. The block closes the stream so that the write lands before the
        // times are put back.
        std::ofstream out(root / "other-name", std::ios::in | std::ios::out | std::ios::binary);
        out << "int q;";
    }
    keep_times_of(root / "same-size", ws / "src/a.c");
    const WorkspaceState told = expect_same_as_whole_walk("written through another name");
    // Two recordings that both missed the write would still agree, so the bytes are checked too.
    EXPECT_EQ(test::git_raw(ws, {"cat-file", "blob", told.tree + ":src/a.c"}), "int q;");
}
