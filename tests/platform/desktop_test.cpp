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

TEST(Browser, the_opener_gets_the_address_alone_and_its_failure_within_the_wait_is_reported) {
    test::TempDir bin;
    const auto args = bin / "args";
    auto opener = [&](const std::string& body) {
        test::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + args.string() + "'\n" + body);
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    };
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", bin.path().c_str(), 1);
    const std::string url = "https://velto.example/link?c=1&x='; rm -rf /";
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        std::string body;  // empty: no opener at all
        milliseconds wait;
        bool opened;
    };
    const Case cases[] = {
        {"opened", "exit 0\n", milliseconds(2000), true},
        {"no browser", "exit 3\n", milliseconds(2000), false},
        {"still showing the browser at the end of the wait", "exec /bin/sleep 3\n", milliseconds(300), true},
        {"failing, but not waited for", "exit 3\n", milliseconds(0), true},
        {"no opener", "", milliseconds(2000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(args);
        if (c.body.empty()) std::filesystem::remove(bin / "xdg-open");
        else opener(c.body);
        EXPECT_EQ(platform::system_desktop().open_url(url, c.wait), c.opened);
        if (!c.body.empty()) {
            EXPECT_TRUE(test::wait_until([&] { return !test::read_text(args).empty(); }));
            EXPECT_EQ(test::read_text(args), "1|" + url);
        }
    }
    ::setenv("PATH", old_path.c_str(), 1);
}
