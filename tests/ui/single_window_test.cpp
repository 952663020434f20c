// The real program, twice, on one display with one home: the second start hands over and ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "platform/process.h"
#include "tests/support/read_line.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

// Starts the two copies strictly one after the other and tells them apart by what they do: the
// second prints one line and exits with 0, while the first stays alive.
TEST(SingleWindow, a_second_velto_for_the_same_user_brings_the_first_forward_and_exits) {
    auto xvfb = platform::Process::start({.program = "Xvfb",
                                          .args = {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"},
                                          .out = platform::Stdio::Pipe});
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    auto xout = xvfb->take_stdout();
    // Xvfb chooses the number itself and prints it once, so an empty line here means it did not
    // come up within 20 seconds.
    const std::string display = read_line(xout.get(), 20s);
    ASSERT_FALSE(display.empty()) << "Xvfb reported no display";

    TempDir home;
    // Both copies get the same list. The shared home matters most, because the first copy's fifo
    // lies below it.
    const std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", ":" + display},
                                                                  {"HOME", home.path().string()},
                                                                  {"NO_AT_BRIDGE", "1"},
                                                                  {"ASAN_OPTIONS", "detect_leaks=0"}};
    auto first = platform::Process::start({.program = VELTO_BINARY, .env = env, .err = platform::Stdio::Inherit});
    ASSERT_TRUE(first.ok()) << first.error();
    // The fifo shows that the first copy holds its place. Starting the second any earlier would
    // leave open which of the two wins.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::is_fifo(home / ".velto/instance.fifo"); }, 30s))
        << "the first copy never took the lock";

    // Only this copy's error output is piped, since its message is read below; the first one's
    // goes to the test log.
    auto second = platform::Process::start({.program = VELTO_BINARY, .env = env, .err = platform::Stdio::Pipe});
    ASSERT_TRUE(second.ok()) << second.error();
    auto err = second->take_stderr();
    EXPECT_EQ(read_line(err.get(), 60s), "VELTO is already running; its window was brought to the front");
    auto status = second->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);

    // Asks without blocking. The outer result says whether asking worked, and the inner value
    // stays empty as long as the process runs.
    auto running = first->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value()) << "the first copy must keep running";
    (void)first->kill();
    (void)first->wait();
    (void)xvfb->kill();
    (void)xvfb->wait();
}

}  // namespace
}  // namespace velto::test
