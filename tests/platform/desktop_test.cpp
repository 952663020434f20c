#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/desktop.h"
#include "tests/support/read_line.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using namespace velto;

TEST(HostName, is_the_trimmed_output_of_the_hostname_tool) {
    // One byte is held back from the zeroed buffer, so even a cut-off name ends in a null.
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    auto name = platform::host_name();
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, std::string(buf));
}

TEST(SleepPrevention, uses_caffeinate_from_the_path_when_there_is_one) {
    test::TempDir bin;
    const auto marker = bin / "args";
    // exec keeps the shell's pid, so the kill below ends the sleep itself.
    test::write_text(bin / "caffeinate", "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\nexec sleep 100\n");
    std::filesystem::permissions(bin / "caffeinate", std::filesystem::perms::owner_all);
    // The old PATH stays behind the new directory because the script still has to find sleep.
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
    auto proc = platform::SystemDesktop().start_sleep_prevention();
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(proc) << proc.error();
    // The shell creates the file empty before echo fills it, so the test waits for text, not for
    // the file.
    EXPECT_TRUE(test::wait_until([&] { return !test::read_text(marker).empty(); }));
    EXPECT_EQ(test::read_text(marker), "-dims -w " + std::to_string(::getpid()) + "\n");
    EXPECT_TRUE(proc->kill());
}

namespace {

// Gone, or a zombie nobody has reaped yet (an orphan's new parent may be slow to, or never will).
bool process_gone(pid_t pid) {
    // Signal 0 only asks whether the pid exists. EPERM would mean that it does, so only ESRCH
    // counts as gone.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself hold a ')', so the last one is taken; the state letter
    // follows two places on. In "42 (cat) Z 1" the ')' is at 7 and the Z at 9.
    const auto close = stat.rfind(')');
    return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

std::string command_name(pid_t pid) {
    std::string comm = test::read_text("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

}  // namespace

TEST(SleepPrevention, the_tool_ends_with_the_app_when_the_app_is_killed) {
    struct Case {
        const char* tool;
        std::string script;
        const char* runs_as;  // the program the tool's process becomes
    } cases[] = {
        // caffeinate watches the pid it is given, as the real one does with -w.
        {"caffeinate",
         "#!/bin/sh\n[ \"$1 $2\" = \"-dims -w\" ] || exit 9\nexec /usr/bin/tail -s 0.1 --pid=\"$3\" -f /dev/null\n",
         "tail"},
        // systemd-inhibit holds its lock while its command runs; it runs the command it is given.
        {"systemd-inhibit", "#!/bin/sh\nwhile [ \"${1#--}\" != \"$1\" ]; do shift; done\nexec \"$@\"\n", "cat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        test::TempDir bin;
        test::write_text(bin / c.tool, c.script);
        std::filesystem::permissions(bin / c.tool, std::filesystem::perms::owner_all);
        // PATH will hold this directory alone, so cat must be reachable from it.
        std::filesystem::create_symlink("/bin/cat", bin / "cat");
        auto app = platform::Process::start({.program = APP_STAND_IN,
                                             .args = {"sleep-prevention"},
                                             .env = {{"PATH", bin.path().string()}},
                                             .in = platform::Stdio::Pipe,
                                             .out = platform::Stdio::Pipe});
        ASSERT_TRUE(app) << app.error();
        auto out = app->take_stdout();
        const std::string said = test::read_line(out.get(), std::chrono::seconds(20));
        // An "error: ..." line turns into 0 here and stops at the next check, before 0 is used as
        // a pid.
        const pid_t tool = static_cast<pid_t>(std::atoi(said.c_str()));
        ASSERT_GT(tool, 0) << said;
        // Until exec has happened the pid still carries the script's name; killing the app earlier
        // would test the shell, not the tool.
        ASSERT_TRUE(test::wait_until([&] { return command_name(tool) == c.runs_as; })) << command_name(tool);

        // The wait that follows reaps the app. As a zombie it would still own its pid, and a tool
        // watching that pid could run on.
        ASSERT_TRUE(app->kill());
        (void)app->wait();
        EXPECT_TRUE(test::wait_until([&] { return process_gone(tool); }, std::chrono::seconds(20)))
            << "the sleep-prevention process outlived the app";
    }
}

TEST(Clipboard, fails_until_the_shell_provides_one) {
    platform::SystemDesktop desktop;
    EXPECT_FALSE(desktop.copy_to_clipboard("x"));
    std::string got;
    desktop.set_clipboard_handler([&](const std::string& t) {
        got = t;
        return true;
    });
    EXPECT_TRUE(desktop.copy_to_clipboard("hello"));
    EXPECT_EQ(got, "hello");
    // The handler refers to got, which is destroyed before desktop.
    desktop.set_clipboard_handler(nullptr);
}

TEST(Browser, the_opener_gets_the_address_alone_and_its_failure_within_the_wait_is_reported) {
    test::TempDir bin;
    const auto args = bin / "args";
    auto opener = [&](const std::string& body) {
        // Records the argument count and the first argument, then runs the case's ending.
        test::write_text(bin / "xdg-open",
                         "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + args.string() + "'\n" + body);
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    };
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", bin.path().c_str(), 1);
    // Quote, semicolon, ampersand and spaces would change the count or the text if a shell ever
    // interpreted the address.
    const std::string url = "https://velto.example/link?c=1&x='; rm -rf /";
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        std::string body;  // empty: no opener at all
        milliseconds wait;
        // Exit 3 gives false within a 2000 ms wait but true with a wait of 0; a 3 s sleep outlasts
        // 300 ms and gives true.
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
        // Otherwise the previous case's record would satisfy the wait below.
        std::filesystem::remove(args);
        if (c.body.empty()) std::filesystem::remove(bin / "xdg-open");
        else opener(c.body);
        EXPECT_EQ(platform::SystemDesktop().open_url(url, c.wait), c.opened);
        if (!c.body.empty()) {
            // With a wait of 0, open_url may return before the script has written.
            EXPECT_TRUE(test::wait_until([&] { return !test::read_text(args).empty(); }));
            EXPECT_EQ(test::read_text(args), "1|" + url);
        }
    }
    ::setenv("PATH", old_path.c_str(), 1);
}
