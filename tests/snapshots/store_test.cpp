// What snapshots add to the repository: bounded by the snapshots kept, in a store of their own that
// the user's git reads and never has to clean up, and never at the cost of anything of the user's.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <random>

#include "snapshots/object_store.h"
#include "snapshots/repository.h"
#include "snapshots/reset.h"
#include "snapshots/snapshot.h"
#include "tests/snapshots/git_fixture.h"
#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"

using namespace velto;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTaskBytes = 256 * 1024;

class SnapshotStore : public ::testing::Test {
protected:
    test::TempHome home;
    test::TempDir root;
    fs::path ws = root / "workspace";
    std::mt19937_64 random{7};

    void SetUp() override {
        test::use_test_git_identity();
        fs::create_directories(home.velto());
        test::init_repo(ws);
        test::write_text(ws / "readme.txt", "the user's file");
        test::commit_all(ws);
    }
    // What a task leaves: a file of bytes that do not compress.
    void task_writes(const std::string& name) {
        std::string bytes(kTaskBytes, '\0');
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const std::uint64_t v = random();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        test::write_text(ws / name, bytes);
    }
    void snapshot() { ASSERT_TRUE(snapshot_workspace(ws.string(), test::fast_timing())); }
    WorkspaceRepo repo() {
        auto opened = open_workspace_repo(ws.string(), test::fast_timing());
        EXPECT_TRUE(opened && *opened);
        return opened && *opened ? **opened : WorkspaceRepo{};
    }
    // Every file of the user's object store with its size; our store and the line that names it
    // are ours. (git may refresh the time of a tree of the user's that a snapshot shares, as its
    // own commands do; nothing is written, moved or removed.)
    std::map<std::string, std::string> users_objects() {
        std::map<std::string, std::string> out;
        const fs::path objects = ws / ".git" / "objects";
        for (const auto& e : fs::recursive_directory_iterator(objects)) {
            if (!e.is_regular_file() || e.path() == objects / "info" / "alternates") continue;
            struct stat st {};
            ::lstat(e.path().c_str(), &st);
            out[e.path().lexically_relative(objects).string()] = std::to_string(st.st_size);
        }
        return out;
    }
    static std::uintmax_t bytes_under(const fs::path& dir) {
        std::uintmax_t total = 0;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file()) total += e.file_size();
        return total;
    }
    std::vector<std::string> kept_snapshots() {
        const std::string out = test::git(ws, {"for-each-ref", "--format=%(objectname)", "refs/velto/snapshots/"});
        std::vector<std::string> ids;
        for (std::size_t start = 0; start < out.size();) {
            auto nl = out.find('\n', start);
            if (nl == std::string::npos) nl = out.size();
            ids.push_back(out.substr(start, nl - start));
            start = nl + 1;
        }
        return ids;
    }
    // git fsck's verdict: nothing missing, broken or unreadable.
    void expect_fsck_clean() {
        platform::ProcessSpec spec{.program = "git", .args = {"-C", ws.string(), "fsck", "--no-progress"}};
        auto run = platform::run_capture(spec);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->status, 0) << run->err;
        EXPECT_EQ(run->err.find("error"), std::string::npos) << run->err;
        EXPECT_EQ(run->err.find("missing"), std::string::npos) << run->err;
    }
};

}  // namespace

TEST_F(SnapshotStore, grows_with_the_snapshots_kept_not_with_the_number_of_tasks) {
    const auto users_before = users_objects();
    const auto git_before = bytes_under(ws / ".git");
    const std::size_t tasks = 3 * kKeptSnapshots;
    for (std::size_t i = 0; i < tasks; ++i) {
        task_writes("task-" + std::to_string(i) + ".bin");
        snapshot();
    }
    EXPECT_EQ(kept_snapshots().size(), kKeptSnapshots);
    // Each snapshot holds every task file so far: the kept ones reach the last 20 tasks' files
    // and the 40 before them, each file once.
    const double live = static_cast<double>(tasks * kTaskBytes);
    const auto grown = bytes_under(ws / ".git") - git_before;
    EXPECT_LT(static_cast<double>(grown), 2 * live + (16u << 20)) << "between two rewrites of the store";
    EXPECT_EQ(users_objects(), users_before) << "nothing was written into the user's store";

    // Files the user deletes leave the snapshots as the snapshots that hold them go.
    for (std::size_t i = 0; i < tasks; ++i) fs::remove(ws / ("task-" + std::to_string(i) + ".bin"));
    for (std::size_t i = 0; i < kKeptSnapshots; ++i) {
        test::write_text(ws / "counter.txt", std::to_string(i));
        snapshot();
    }
    ASSERT_TRUE(tidy_snapshot_store(repo(), true));
    EXPECT_LT(bytes_under(ws / ".git") - git_before, 2 * kTaskBytes) << "the store fell back with its snapshots";
    EXPECT_EQ(users_objects(), users_before);
    expect_fsck_clean();
}

TEST_F(SnapshotStore, leaves_the_users_unreachable_objects_and_reflogs_as_they_are) {
    // An object only the user's store holds and nothing reaches, a commit only the reflog
    // reaches, and one the stash holds.
    test::write_text(root / "scrap.txt", "only the user's store holds this");
    const std::string loose = test::git(ws, {"hash-object", "-w", (root / "scrap.txt").string()});
    test::write_text(ws / "readme.txt", "a change the user takes back");
    test::commit_all(ws, "taken back");
    const std::string taken_back = test::head_of(ws);
    test::git(ws, {"reset", "-q", "--hard", "HEAD~1"});
    test::write_text(ws / "readme.txt", "stashed words");
    test::git(ws, {"stash", "-q"});
    const auto users_before = users_objects();
    const std::string reflog_before = test::git(ws, {"reflog", "--all"});
    const std::string stash_before = test::git(ws, {"stash", "list"});

    test::RecordingApp app;
    SharedState state{Config{}};
    state.config->with([&](Config& c) { c.workspace = ws.string(); });
    for (std::size_t i = 0; i < kKeptSnapshots + 5; ++i) {
        task_writes("task.bin");
        snapshot();
        if (i % 5 == 4) {
            task_writes("after.bin");
            ASSERT_TRUE(force_reset(app, state).status);
            ASSERT_TRUE(undo_reset(app, state));
        }
    }
    ASSERT_TRUE(tidy_snapshot_store(repo(), true));
    EXPECT_EQ(users_objects(), users_before) << "every file of the user's store, its size and time";
    EXPECT_EQ(test::git(ws, {"reflog", "--all"}), reflog_before);
    EXPECT_EQ(test::git(ws, {"stash", "list"}), stash_before);
    EXPECT_EQ(test::git(ws, {"cat-file", "-t", taken_back}), "commit");
    expect_fsck_clean();
    // The user's own clean-up still takes away what is theirs to take.
    test::git(ws, {"reflog", "expire", "--expire=now", "--all"});
    test::git(ws, {"gc", "-q", "--prune=now"});
    EXPECT_EQ(test::git(ws, {"cat-file", "-t", taken_back}, false), "");
    EXPECT_EQ(test::git(ws, {"cat-file", "-t", loose}, false), "");
    expect_fsck_clean();
}

TEST_F(SnapshotStore, keeps_every_kept_snapshot_restorable_through_the_users_gc_and_repack) {
    struct Between {
        const char* what;
        std::vector<std::string> args;
    };
    const std::vector<Between> maintenance = {
        {"gc", {"gc", "-q"}},
        {"repack -a -d", {"repack", "-q", "-a", "-d"}},
        {"gc --prune=now", {"gc", "-q", "--prune=now"}},
    };
    std::map<std::string, std::string> contents;  // snapshot commit -> the task file's bytes
    for (std::size_t round = 0; round < kKeptSnapshots + 8; ++round) {
        task_writes("task.bin");
        snapshot();
        contents[read_snapshot_marker()] = test::read_text(ws / "task.bin");
        const Between& m = maintenance[round % maintenance.size()];
        test::git(ws, m.args);
        if (round % 7 == 6) {
            ASSERT_TRUE(tidy_snapshot_store(repo(), true)) << m.what;
        }
    }
    for (const auto& commit : kept_snapshots()) {
        ASSERT_TRUE(contents.contains(commit));
        EXPECT_EQ(test::git_raw(ws, {"cat-file", "blob", commit + ":task.bin"}), contents[commit]) << commit;
    }
    // Snapshots dropped after git wrote its commit graph leave nothing broken for the user's fsck.
    expect_fsck_clean();
    const std::string last = test::read_text(ws / "task.bin");
    task_writes("task.bin");
    test::write_text(ws / "new.txt", "came since");
    test::RecordingApp app;
    SharedState state{Config{}};
    state.config->with([&](Config& c) { c.workspace = ws.string(); });
    ASSERT_TRUE(force_reset(app, state).status);
    EXPECT_EQ(test::read_text(ws / "task.bin"), last);
    EXPECT_FALSE(fs::exists(ws / "new.txt"));
}

TEST_F(SnapshotStore, is_read_by_the_users_git_through_one_line_of_its_alternates) {
    test::write_text(ws / ".git" / "objects" / "info" / "alternates", "/somewhere/else/objects\n");
    task_writes("task.bin");
    snapshot();
    EXPECT_EQ(test::read_text(ws / ".git" / "objects" / "info" / "alternates"),
              "/somewhere/else/objects\n../velto/objects\n");
    // The line lost: the next opening puts it back, and the user's git reads the snapshot again.
    test::write_text(ws / ".git" / "objects" / "info" / "alternates", "/somewhere/else/objects\n");
    (void)repo();
    EXPECT_EQ(test::git(ws, {"cat-file", "-t", read_snapshot_marker()}), "commit");
}
