#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/desktop.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using namespace velto;

TEST(HostName, is_the_trimmed_output_of_the_hostname_tool) {
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    auto name = platform::host_name();
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, std::string(buf));
}

TEST(SleepPrevention, uses_caffeinate_from_the_path_when_there_is_one) {
    test::TempDir bin;
    const auto marker = bin / "args";
    test::write_text(bin / "caffeinate", "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\nexec sleep 100\n");
    std::filesystem::permissions(bin / "caffeinate", std::filesystem::perms::owner_all);
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
    auto proc = platform::system_desktop().start_sleep_prevention();
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(proc) << proc.error();
    EXPECT_TRUE(test::wait_until([&] { return !test::read_text(marker).empty(); }));
    EXPECT_EQ(test::read_text(marker), "-dims\n");
    EXPECT_TRUE(proc->kill());
}

TEST(Clipboard, fails_until_the_shell_provides_one) {
    platform::set_clipboard_handler(nullptr);
    EXPECT_FALSE(platform::system_desktop().copy_to_clipboard("x"));
    std::string got;
    platform::set_clipboard_handler([&](const std::string& t) {
        got = t;
        return true;
    });
    EXPECT_TRUE(platform::system_desktop().copy_to_clipboard("hello"));
    EXPECT_EQ(got, "hello");
    platform::set_clipboard_handler(nullptr);
}
