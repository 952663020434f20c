#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "update/install.h"

using namespace velto;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

const std::string kNew = std::string("new build\0with a NUL", 20);

}  // namespace

TEST(Install, the_new_executable_replaces_the_old_one_with_its_permission_bits) {
    for (mode_t mode : {0755, 0750, 0700, 0555}) {
        test::TempDir dir;
        const fs::path exe = dir / "velto";
        test::write_text(exe, "old build");
        ASSERT_EQ(::chmod(exe.c_str(), mode), 0);
        const Status done = replace_executable(exe, kNew);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(test::read_text(exe), kNew);
        EXPECT_EQ(mode_of(exe), mode) << std::oct << mode;
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"velto"});
    }
}

TEST(Install, a_set_user_id_bit_is_not_carried_to_the_new_file) {
    test::TempDir dir;
    const fs::path exe = dir / "velto";
    test::write_text(exe, "old build");
    ASSERT_EQ(::chmod(exe.c_str(), 04755), 0);
    ASSERT_TRUE(replace_executable(exe, kNew));
    EXPECT_EQ(mode_of(exe), 0755u);
}

TEST(Install, a_link_to_the_executable_stays_a_link_and_the_file_it_names_is_replaced) {
    test::TempDir dir;
    fs::create_directory(dir / "bin");
    test::write_text(dir / "velto-real", "old build");
    fs::create_symlink(dir / "velto-real", dir / "bin" / "velto");
    ASSERT_TRUE(replace_executable(dir / "bin" / "velto", kNew));
    EXPECT_TRUE(fs::is_symlink(dir / "bin" / "velto"));
    EXPECT_EQ(test::read_text(dir / "velto-real"), kNew);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"bin", "velto-real"}));
}

TEST(Install, a_missing_or_non_regular_target_fails_and_leaves_nothing_behind) {
    test::TempDir dir;
    fs::create_directory(dir / "folder");
    struct Case {
        fs::path target;
        std::string error;
    };
    const Case cases[] = {
        {dir / "gone", "cannot install over " + (dir / "gone").string() + ": No such file or directory (os error 2)"},
        {dir / "folder", "cannot install over " + (dir / "folder").string() + ": not a regular file"},
        {fs::path(), "cannot find the installed executable"},
    };
    for (const auto& c : cases) {
        const Status done = replace_executable(c.target, kNew);
        ASSERT_FALSE(done) << c.target;
        EXPECT_EQ(done.error(), c.error);
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"folder"});
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
}
