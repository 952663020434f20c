/*
 * Checks a recursive folder watcher against a real temporary tree. The fixture starts the watch
 * before a test body runs, leaving out .git and naming .gitignore as a rule file. A test then
 * takes a mark, changes the tree and asks what changed since that mark. The folder lists in an
 * answer count only when its known flag is set, so tests assert that flag before they rely on a
 * change being named. Thread counts come from /proc, which ties the tests to Linux.
 */
#include "platform/folder_watch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

using namespace velto;
using platform::FolderWatch;
namespace fs = std::filesystem;

namespace {

std::size_t threads_now() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

class FolderWatchTest : public ::testing::Test {
protected:
    test::TempDir dir;
    FolderWatch watch;

    void SetUp() override {
        // These folders exist before the watch starts, so later writes in them count as changed
        // folders and not as new trees.
        fs::create_directories(dir / "sub/deeper");
        fs::create_directories(dir / ".git/objects");
        test::write_text(dir / "sub/a.txt", "a");
        ASSERT_TRUE(watch.watch(dir.path().string(), {".git"}, {".gitignore"}));
    }
};

}  // namespace

TEST_F(FolderWatchTest, names_the_folders_whose_entries_changed_since_a_mark) {
    const auto mark = watch.mark();
    test::write_text(dir / "sub/a.txt", "b");
    test::write_text(dir / "sub/deeper/new.txt", "n");
    test::write_text(dir / ".git/objects/x", "not the workspace's");
    const auto changes = watch.changes(mark);
    ASSERT_TRUE(changes.known);
    // Paths are relative to the root and name the folder, not the file. The write under .git is
    // absent because SetUp excluded that name.
    EXPECT_EQ(changes.folders, (std::set<std::string>{"sub", "sub/deeper"}));
    EXPECT_TRUE(changes.trees.empty());
    // A later mark sees only what came after it.
    const auto later = watch.mark();
    EXPECT_TRUE(watch.changes(later).folders.empty());
}

TEST_F(FolderWatchTest, a_folder_made_is_read_whole_and_watched_from_then_on) {
    const auto mark = watch.mark();
    fs::create_directories(dir / "made/inner");
    test::write_text(dir / "made/inner/f.txt", "f");
    auto changes = watch.changes(mark);
    ASSERT_TRUE(changes.known);
    EXPECT_TRUE(changes.trees.contains("made"));
    const auto after = watch.mark();
    // The second write goes into a folder that did not exist when the watch began, so naming it
    // proves that the new tree was picked up.
    test::write_text(dir / "made/inner/f.txt", "g");
    changes = watch.changes(after);
    ASSERT_TRUE(changes.known);
    EXPECT_TRUE(changes.folders.contains("made/inner"));
}

TEST_F(FolderWatchTest, a_changed_rule_file_or_a_lost_root_makes_the_answer_unknown) {
    auto mark = watch.mark();
    test::write_text(dir / "sub/.gitignore", "*.o\n");
    EXPECT_FALSE(watch.changes(mark).known);
    mark = watch.mark();
    EXPECT_TRUE(watch.changes(mark).known) << "a mark after the loss is good again";
    fs::remove_all(dir.path());
    EXPECT_FALSE(watch.changes(mark).known);
    EXPECT_EQ(watch.root(), "") << "watched anew when asked to";
}

TEST_F(FolderWatchTest, more_changes_than_are_kept_make_the_answer_unknown) {
    // Room for two changed folders, while three are touched below: sub, sub/deeper and the root
    // itself.
    FolderWatch small({.folders = 100, .changed = 2});
    ASSERT_TRUE(small.watch(dir.path().string(), {".git"}, {}));
    const auto mark = small.mark();
    for (const char* f : {"sub", "sub/deeper", "."}) test::write_text(dir / f / "n.txt", "n");
    EXPECT_FALSE(small.changes(mark).known);
}

TEST_F(FolderWatchTest, a_mark_of_another_watch_is_unknown_and_the_reader_thread_ends_with_stop) {
    // Taken after SetUp, so the fixture's own watch is already counted and the second one must add
    // exactly one thread.
    const std::size_t before = threads_now();
    FolderWatch other;
    const auto foreign = watch.mark();
    ASSERT_TRUE(other.watch(dir.path().string(), {}, {}));
    EXPECT_EQ(threads_now(), before + 1);
    EXPECT_FALSE(other.changes(foreign).known);
    other.stop();
    EXPECT_EQ(threads_now(), before);
    EXPECT_FALSE(other.changes(other.mark()).known) << "nothing watched";
}

TEST_F(FolderWatchTest, more_folders_than_may_be_watched_leaves_nothing_watched) {
    // Outside .git the tree has three folders (the root, sub and sub/deeper), which is over the
    // limit of one.
    FolderWatch tiny({.folders = 1, .changed = 10});
    EXPECT_FALSE(tiny.watch(dir.path().string(), {".git"}, {}));
    EXPECT_FALSE(tiny.changes(tiny.mark()).known);
    EXPECT_EQ(tiny.root(), dir.path().string()) << "not tried again for the same folder";
}
