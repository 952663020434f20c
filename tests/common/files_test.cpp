#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/files.h"
#include "tests/support/temp_dir.h"

using namespace velto;

TEST(AtomicWrite, replaces_the_file_whole_with_the_asked_permissions) {
    test::TempDir dir;
    const auto path = dir / "f.json";
    ASSERT_TRUE(write_file_atomic(path, "first", FileMode::OwnerOnly));
    ASSERT_TRUE(write_file_atomic(path, "second", FileMode::OwnerOnly));
    EXPECT_EQ(test::read_text(path), "second");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing but the file is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AtomicWrite, into_a_missing_folder_fails_with_the_system_text) {
    test::TempDir dir;
    auto status = write_file_atomic(dir / "nope/f.json", "x");
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().find("os error 2"), std::string::npos) << status.error();
}
