// The shell's event loop on a display of its own, without a driver.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

// Everything a process wrote to `fd` until it closed it or the deadline passed.
std::string read_until_closed(int fd, std::chrono::milliseconds timeout) {
    std::string out;
    // A steady clock keeps the limit right even if the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 100 ms brings the loop back to the deadline check while the process
        // is silent. A slice without data and an interrupted poll are treated alike.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // Zero means the writer closed its end and a negative value is a read error; what was
        // collected so far is returned in both cases.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Runs the probe with `args` on a display of its own; what it printed and its exit status.
std::pair<std::string, int> run_probe(const std::vector<std::string>& args, const std::filesystem::path& home) {
    // With -displayfd 1 the server picks a free display number itself and prints it to its output,
    // so tests running side by side do not collide.
    auto xvfb = platform::Process::start({.program = "Xvfb",
                                          .args = {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"},
                                          .out = platform::Stdio::Pipe});
    EXPECT_TRUE(xvfb.ok()) << xvfb.error();
    // The fatal assertions of the test library need a void function, so a failed start is recorded
    // above and then left by hand with status -1.
    if (!xvfb) return {"", -1};
    auto xout = xvfb->take_stdout();
    std::string display;
    // Reads byte by byte up to the line break, so "99\n" becomes "99" and the probe gets DISPLAY
    // ":99".
    for (char c = 0; c != '\n';) {
        pollfd p{xout.get(), POLLIN, 0};
        // The 20 seconds apply to each byte, and a closed pipe ends the wait at once.
        if (::poll(&p, 1, 20000) <= 0 || ::read(xout.get(), &c, 1) != 1) {
            ADD_FAILURE() << "Xvfb reported no display";
            return {"", -1};
        }
        if (c != '\n') display += c;
    }
    auto probe = platform::Process::start({.program = VELTO_PROBE,
                                           .args = args,
                                           .env = {{"DISPLAY", ":" + display},
                                                   {"HOME", home.string()},
                                                   {"NO_AT_BRIDGE", "1"},
                                                   {"GTK_USE_PORTAL", "0"},
                                                   {"GSETTINGS_BACKEND", "memory"},
                                                   {"ASAN_OPTIONS", "detect_leaks=0"}},
                                           .out = platform::Stdio::Pipe});
    EXPECT_TRUE(probe.ok()) << probe.error();
    if (!probe) return {"", -1};
    auto out = probe->take_stdout();
    // The output is read before waiting for the exit, because a probe blocked on a full pipe would
    // never end.
    const std::string said = read_until_closed(out.get(), 60s);
    // The display is taken down only after the probe has ended, since the probe draws on it.
    auto status = probe->wait();
    (void)xvfb->kill();
    (void)xvfb->wait();
    // The status -1 stands for a probe whose exit status could not be obtained.
    return {said, status ? *status : -1};
}

TEST(ShellLoop, a_restart_asked_for_from_another_thread_ends_the_loop_and_is_reported) {
    TempDir home;
    const auto [said, status] = run_probe({"--restart-soon"}, home.path());
    EXPECT_EQ(said, "restart requested: yes\n");
    EXPECT_EQ(status, 0);
}

TEST(ShellLoop, the_page_dialogs_and_the_folder_chooser_are_the_app_s_own_and_answer_as_the_user_did) {
    TempDir home;
    // The chooser's answer is compared as text, so symbolic links in the temporary path are
    // resolved first.
    const auto folder = std::filesystem::canonical(home.path());
    const auto [said, status] = run_probe({"--dialogs", folder.string()}, home.path());
    // Each line gives the kind of dialog, its title and message, and after the arrow the answer.
    // The whole output is compared, so an extra, missing or reordered dialog fails too. The
    // chooser appears twice, once with a folder picked and once with nothing.
    EXPECT_EQ(said,
              "confirm: VELTO|Return the workspace to the last snapshot? 12 files go back:\n"
              "- notes/a-rather-long-file-name-that-goes-on.md\n- b.md => true\n"
              "closed: VELTO|Undo? => false\n"
              "alert: VELTO|Saved. => \"after\"\n"
              "chooser: Choose the workspace folder => " +
                  folder.string() +
                  "\n"
                  "chooser: Choose the workspace folder => nothing\n"
                  "restart requested: yes\n");
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace velto::test
