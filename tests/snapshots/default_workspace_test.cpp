// The folder the agent works in while the settings name none: made private and a repository of
// its own on first use, never a link or another user's folder.
#include "snapshots/default_workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"

using namespace velto;
namespace fs = std::filesystem;

namespace {

// Uses lstat, so a link is described itself and not the folder it points to. The 07777 mask keeps
// the setuid, setgid and sticky bits beside the nine permission bits, which is why a shared folder
// compares as 01777. When lstat fails, the test fails and the zeroed struct gives 0.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(DefaultWorkspace, a_fresh_home_gets_a_private_repository_and_a_chosen_folder_is_left_alone) {
    test::TempHome home;
    const fs::path folder = home.path() / "VELTO-Workspace";
    EXPECT_EQ(default_workspace(), folder);

    // An empty setting selects the default folder, and the answer must be the same path
    // default_workspace() gave before the folder existed.
    auto ready = workspace_in_use("", test::fast_timing());
    ASSERT_TRUE(ready.ok()) << ready.error();
    EXPECT_EQ(*ready, folder.string());
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_TRUE(fs::is_directory(folder / ".git")) << "the first task already has a snapshot";
    EXPECT_FALSE(fs::exists(home.path() / ".gitconfig")) << "the user's git settings are never written";

    // A folder the settings name outside the default place comes back as it was given and gets no
    // repository, unlike the default one above.
    test::TempDir chosen;
    auto mine = workspace_in_use(chosen.path().string(), test::fast_timing());
    ASSERT_TRUE(mine.ok()) << mine.error();
    EXPECT_EQ(*mine, chosen.path().string());
    EXPECT_FALSE(fs::exists(chosen / ".git")) << "no repository behind the user's back";
}

TEST(DefaultWorkspace, a_folder_of_an_earlier_version_keeps_its_files_and_loses_others_access) {
    test::TempHome home;
    const fs::path folder = home.path() / "VELTO-Workspace";
    fs::create_directories(folder);
    // The mode is set by chmod because create_directories is subject to the umask and could leave
    // fewer bits than 0777.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    test::write_text(folder / "notes.md", "mine\n");
    // Named in the settings, as an earlier version wrote it: the same folder, the same care.
    auto ready = workspace_in_use(folder.string(), test::fast_timing());
    ASSERT_TRUE(ready.ok()) << ready.error();
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_TRUE(fs::is_directory(folder / ".git"));
    EXPECT_EQ(test::read_text(folder / "notes.md"), "mine\n");

    // A repository made earlier is taken as it is; one removed since is made again.
    fs::remove_all(folder / ".git");
    auto again = ready_default_workspace(test::fast_timing(), true);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(fs::is_directory(folder / ".git"));
}

TEST(DefaultWorkspace, a_link_in_its_place_is_refused_with_a_sentence_and_its_target_untouched) {
    test::TempHome home;
    test::TempDir shared;
    // Mode 01777 is that of a shared folder such as /tmp. chmod follows links, so making the
    // default folder private through the link would turn this into 0700, which the check at the
    // end would catch.
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    fs::create_directory_symlink(shared.path(), home.path() / "VELTO-Workspace");
    auto refused = workspace_in_use("", test::fast_timing());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "your agent will not work in the default folder: " + (home.path() / "VELTO-Workspace").string() +
                  " is a link, not a folder of your own \u2014 move it away, or choose a "
                  "workspace folder in Settings");
    EXPECT_EQ(mode_of(shared.path()), 01777u);
    EXPECT_FALSE(fs::exists(shared / ".git"));
}

TEST(DefaultWorkspace, a_folder_of_another_user_is_refused_with_a_sentence) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
    test::TempHome home;
    const fs::path folder = home.path() / "VELTO-Workspace";
    fs::create_directories(folder);
    // chown takes plain numbers, so no account with this id needs to exist; the uid returns in the
    // expected sentence as "(uid 65534)".
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    auto refused = workspace_in_use("", test::fast_timing());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "your agent will not work in the default folder: the folder " + folder.string() +
                                   " belongs to another user (uid 65534) \u2014 move it away, or choose a "
                                   "workspace folder in Settings");
    EXPECT_FALSE(fs::exists(folder / ".git"));
}

}  // namespace
