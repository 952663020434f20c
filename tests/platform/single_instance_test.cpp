// One copy per user, with real processes standing in for the app.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/read_line.h"
#include "tests/support/temp_dir.h"

using namespace velto;
using namespace std::chrono_literals;

namespace {

// Holds one running copy with the test's ends of its pipes. Closing the input asks the copy to
// end, as the tests do with in.reset(). Members are destroyed in reverse order, so both pipes
// close before the process is dropped.
struct StandIn {
    platform::Process process;
    UniqueFd in, out;
    std::string line(std::chrono::milliseconds limit = 20s) { return test::read_line(out.get(), limit); }
};

StandIn start_stand_in(const std::filesystem::path& dir) {
    auto p = platform::Process::start({.program = APP_STAND_IN,
                                       .args = {"instance", dir.string()},
                                       .in = platform::Stdio::Pipe,
                                       .out = platform::Stdio::Pipe});
    // A gtest ASSERT needs a function returning void, so a failed start is thrown and gtest
    // reports it as a failure of the test.
    if (!p) throw std::runtime_error(p.error());
    StandIn s{std::move(*p), {}, {}};
    s.in = s.process.take_stdin();
    s.out = s.process.take_stdout();
    return s;
}

}  // namespace

TEST(SingleInstance, a_second_start_asks_the_first_to_show_its_window_and_ends) {
    test::TempDir home;
    const auto dir = home / ".velto";
    StandIn first = start_stand_in(dir);
    // Waiting for this line also sets the order: the first copy has settled its role before
    // another one starts.
    ASSERT_EQ(first.line(), "first");

    // Two rounds show that the first copy goes on listening after it has served one request.
    for (int start = 0; start < 2; ++start) {
        StandIn second = start_stand_in(dir);
        EXPECT_EQ(second.line(), "second reached");
        auto status = second.process.wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(first.line(), "shown");
    }
    auto still = first.process.try_wait();
    ASSERT_TRUE(still);
    EXPECT_FALSE(still->has_value()) << "the first copy keeps running";
    first.in.reset();
    EXPECT_TRUE(first.process.wait());
}

TEST(SingleInstance, the_lock_goes_with_a_copy_that_is_killed_and_the_next_start_is_first) {
    test::TempDir home;
    const auto dir = home / ".velto";
    StandIn crashed = start_stand_in(dir);
    ASSERT_EQ(crashed.line(), "first");
    // The kill gives the copy no chance to tidy up. The wait that follows makes sure it is gone,
    // since the next start could otherwise still meet it.
    ASSERT_TRUE(crashed.process.kill());
    (void)crashed.process.wait();

    StandIn next = start_stand_in(dir);
    EXPECT_EQ(next.line(), "first");
    StandIn later = start_stand_in(dir);
    EXPECT_EQ(later.line(), "second reached");
    // The request has to arrive at the new holder, not at anything the killed copy left behind.
    EXPECT_EQ(next.line(), "shown");
    next.in.reset();
    (void)next.process.wait();
    (void)later.process.wait();
}

TEST(SingleInstance, the_lock_and_its_folder_are_private_and_nothing_else_is_left_in_the_way) {
    test::TempDir home;
    const auto dir = home / ".velto";
    std::filesystem::create_directories(dir);
    // A plain file where the request channel belongs is replaced, not written into.
    test::write_text(dir / "instance.fifo", "stale");
    StandIn first = start_stand_in(dir);
    ASSERT_EQ(first.line(), "first");
    // The folder was made above with default permissions, so the start itself must have narrowed
    // them to the owner.
    EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "instance.fifo"));
    // A second start proves that the replaced channel carries requests and does not merely have
    // the right file type.
    StandIn second = start_stand_in(dir);
    EXPECT_EQ(second.line(), "second reached");
    EXPECT_EQ(first.line(), "shown");
    first.in.reset();
    (void)first.process.wait();
    (void)second.process.wait();
}
