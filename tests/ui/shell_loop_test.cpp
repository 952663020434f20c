// The shell's event loop on a display of its own, without a driver.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

// Everything a process wrote to `fd` until it closed it or the deadline passed.
std::string read_until_closed(int fd, std::chrono::milliseconds timeout) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

TEST(ShellLoop, a_restart_asked_for_from_another_thread_ends_the_loop_and_is_reported) {
    auto xvfb = platform::Process::start({.program = "Xvfb",
                                          .args = {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"},
                                          .out = platform::Stdio::Pipe});
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    auto xout = xvfb->take_stdout();
    std::string display;
    for (char c = 0; c != '\n';) {
        pollfd p{xout.get(), POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 20000), 0) << "Xvfb reported no display";
        ASSERT_EQ(::read(xout.get(), &c, 1), 1);
        if (c != '\n') display += c;
    }
    TempDir home;
    auto probe = platform::Process::start({.program = VELTO_PROBE,
                                           .args = {"--restart-soon"},
                                           .env = {{"DISPLAY", ":" + display},
                                                   {"HOME", home.path().string()},
                                                   {"NO_AT_BRIDGE", "1"},
                                                   {"ASAN_OPTIONS", "detect_leaks=0"}},
                                           .out = platform::Stdio::Pipe});
    ASSERT_TRUE(probe.ok()) << probe.error();
    auto out = probe->take_stdout();
    const std::string said = read_until_closed(out.get(), 60s);
    auto status = probe->wait();
    (void)xvfb->kill();
    (void)xvfb->wait();
    EXPECT_EQ(said, "restart requested: yes\n");
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace velto::test
