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

// Every kind of entry an outsider can leave where the app reads: the read returns at once, never
// more than the bound, and only from a regular file.
TEST(BoundedRead, reads_only_regular_files_within_the_bound_and_never_blocks) {
    test::TempDir dir;
    test::write_text(dir / "small.txt", "hello");
    test::write_text(dir / "big.txt", std::string(5000, 'x'));
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "small.txt", dir / "link.txt");
    std::filesystem::create_symlink("/dev/zero", dir / "zero");
    std::filesystem::create_directory(dir / "folder");

    struct Case {
        const char* name;
        BoundedRead how;
        const char* want;   // the bytes read, when the read succeeds
        const char* error;  // part of the reason, when it fails
        ErrorKind kind = ErrorKind::Other;
    } cases[] = {
        {"small.txt", {100}, "hello", nullptr},
        {"big.txt", {10}, "xxxxxxxxxx", nullptr},
        {"big.txt", {10, FinalLink::Refuse, Oversize::Refuse}, nullptr, "larger than 10 bytes"},
        {"pipe", {100}, nullptr, "not a regular file", ErrorKind::NotRegular},
        {"link.txt", {100}, nullptr, "symbolic link", ErrorKind::NotRegular},
        {"link.txt", {100, FinalLink::Follow}, "hello", nullptr},
        {"zero", {100, FinalLink::Follow}, nullptr, "not a regular file", ErrorKind::NotRegular},
        {"folder", {100}, nullptr, "folder", ErrorKind::NotRegular},
        {"missing", {100}, nullptr, "os error 2"},
    };
    for (const auto& c : cases) {
        auto got = read_regular_file(dir / c.name, c.how);
        if (c.want) {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(*got, c.want) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_NE(got.error().find(c.error), std::string::npos) << c.name << ": " << got.error();
            // What callers decide on: a file swapped for something else is known by its kind.
            EXPECT_EQ(got.error_kind(), c.kind) << c.name << ": " << got.error();
        }
    }
}
