// The file operations an install is made of, on real files: what they refuse, what they leave.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "platform/process.h"
#include "tests/support/temp_dir.h"
#include "update/install.h"

using namespace velto;
namespace fs = std::filesystem;

namespace {

// Keeps the permission bits plus set-user-ID, set-group-ID and sticky, and drops the file type, so
// a leftover 04000 shows up in a comparison. stat follows links. If it fails, the zeroed struct
// gives 0 after a non-fatal failure.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sorted because directory_iterator gives no fixed order. Dot files are listed too, so comparing
// the whole list also proves that no temporary file stayed behind.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The length is given because a plain C string would end at the NUL: 7 bytes before it, the NUL,
// and 10 after make 18. Code that treats a build as text would lose the last 11.
const std::string kBuild = std::string("a build\0with a NUL", 18);

}  // namespace

TEST(Install, a_new_executable_is_written_whole_with_the_mode_asked_for_whatever_the_umask) {
    // With this mask, a mode passed only at creation would lose its group and other bits: 0755 and
    // 0750 would both come out as 0700.
    const mode_t old_mask = ::umask(077);
    for (mode_t mode : {0755, 0750, 0700}) {
        // A fresh folder for each mode, since write_new_executable refuses a name that is already
        // taken.
        test::TempDir dir;
        const Status done = write_new_executable(dir / "velto", kBuild, mode);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(test::read_text(dir / "velto"), kBuild);
        EXPECT_EQ(mode_of(dir / "velto"), mode) << std::oct << mode;
    }
    ::umask(old_mask);
}

TEST(Install, a_new_executable_never_goes_over_anything_already_there) {
    test::TempDir dir;
    test::write_text(dir / "outside", "keep me");
    fs::create_symlink(dir / "outside", dir / "link");
    test::write_text(dir / "file", "keep me too");
    for (const char* name : {"link", "file"}) {
        EXPECT_FALSE(write_new_executable(dir / name, kBuild, 0755)) << name;
    }
    // A refusal alone is not enough: the file, or the link's target, could have been emptied
    // before the call failed.
    EXPECT_EQ(test::read_text(dir / "outside"), "keep me");
    EXPECT_EQ(test::read_text(dir / "file"), "keep me too");
}

TEST(Install, a_kept_copy_matches_its_original_and_carries_no_set_user_id_bit) {
    test::TempDir dir;
    test::write_text(dir / "velto", kBuild);
    ASSERT_EQ(::chmod((dir / "velto").c_str(), 04750), 0);
    // At 31 bytes this is longer than the 18 of kBuild, so writing over it in place without
    // cutting it would leave a visible tail.
    test::write_text(dir / "velto.previous", "an older build that is replaced");
    auto kept = keep_whole_copy(dir / "velto", dir / "velto.previous");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, digest_of_bytes(kBuild));
    EXPECT_EQ(kept->size, kBuild.size());
    EXPECT_EQ(test::read_text(dir / "velto.previous"), kBuild);
    EXPECT_EQ(mode_of(dir / "velto.previous"), 0750u);
    // A real copy: cutting the original short leaves the copy whole.
    ::truncate((dir / "velto").c_str(), 0);
    EXPECT_TRUE(file_is_whole(dir / "velto.previous", *kept));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"velto", "velto.previous"}));
}

TEST(Install, a_copy_replaces_a_link_under_its_name_and_leaves_what_the_link_named) {
    test::TempDir dir;
    test::write_text(dir / "velto", kBuild);
    test::write_text(dir / "elsewhere", "not ours");
    fs::create_symlink(dir / "elsewhere", dir / "velto.previous");
    // The copy is built under this ".new" name before it is renamed, so a link waiting there must
    // not be written through either.
    fs::create_symlink(dir / "elsewhere", dir / "velto.previous.new");
    ASSERT_TRUE(keep_whole_copy(dir / "velto", dir / "velto.previous"));
    EXPECT_FALSE(fs::is_symlink(dir / "velto.previous"));
    EXPECT_EQ(test::read_text(dir / "velto.previous"), kBuild);
    EXPECT_EQ(test::read_text(dir / "elsewhere"), "not ours");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"elsewhere", "velto", "velto.previous"}));
}

TEST(Install, links_folders_and_fifos_are_not_read_as_builds_and_nothing_waits_on_a_fifo) {
    test::TempDir dir;
    test::write_text(dir / "real", kBuild);
    fs::create_symlink(dir / "real", dir / "link");
    fs::create_directory(dir / "folder");
    // Opening a FIFO for reading normally blocks until a writer comes. None does here, so a
    // blocking open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string error;
    };
    // The link names a whole, readable build, so it is refused for being a link and not for what
    // it leads to.
    const Case cases[] = {{"link", "it is a link, not a file"},
                          {"folder", "not a regular file"},
                          {"fifo", "not a regular file"},
                          {"gone", "No such file or directory (os error 2)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto digest = digest_of_file(dir / c.name);
        ASSERT_FALSE(digest);
        EXPECT_EQ(digest.error(), (dir / c.name).string() + ": " + c.error);
        const auto kept = keep_whole_copy(dir / c.name, dir / "copy");
        ASSERT_FALSE(kept);
        EXPECT_EQ(kept.error(), (dir / c.name).string() + ": " + c.error);
    }
    EXPECT_FALSE(fs::exists(dir / "copy"));
    EXPECT_FALSE(fs::exists(dir / "copy.new"));
}

TEST(Install, a_copy_that_cannot_be_renamed_into_place_leaves_no_temporary_file) {
    test::TempDir dir;
    test::write_text(dir / "velto", kBuild);
    // A file cannot be renamed over a folder, so the copy gets as far as its last step and fails
    // there.
    fs::create_directories(dir / "velto.previous" / "inside");
    const auto kept = keep_whole_copy(dir / "velto", dir / "velto.previous");
    ASSERT_FALSE(kept);
    EXPECT_NE(kept.error().find("velto.previous"), std::string::npos) << kept.error();
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"velto", "velto.previous"}));
}

TEST(Install, one_holder_at_a_time_has_an_install_folder_and_children_do_not_inherit_it) {
    test::TempDir dir;
    // Tries the lock from another process without waiting: 1 means it is held, 0 that it was free
    // and "true" ran. The -1 for a failed launch matches neither expectation.
    auto flock_now = [&] {
        auto run = platform::run_capture({.program = "flock", .args = {"-n", "-x", dir.path().string(), "true"}});
        EXPECT_TRUE(run) << (run ? "" : run.error());
        return run ? run->status : -1;
    };
    std::optional<InstallLock> held;
    {
        auto taken = InstallLock::take(dir.path());
        ASSERT_TRUE(taken) << taken.error();
        // The lock is moved out before `taken` is destroyed, so the refusals below also show that
        // a moved-from lock releases nothing. The optional lets the test choose the moment of
        // release.
        held.emplace(std::move(*taken));
    }
    // Refused at once, to this process and to others, while it is held.
    const auto again = InstallLock::take(dir.path());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "another VELTO is changing " + dir.path().string());
    EXPECT_EQ(flock_now(), 1);
    // A child started meanwhile holds nothing once the holder lets go.
    auto child = platform::Process::start({.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child) << child.error();
    // A descriptor inherited by the sleeping child would keep the folder locked for up to 30
    // seconds, and the next flock would return 1.
    held.reset();
    EXPECT_EQ(flock_now(), 0);
    EXPECT_TRUE(InstallLock::take(dir.path()));
    (void)child->kill();
    (void)child->wait();
}
