/*
 * Runs real shell commands through run_command and checks how each one ends: by itself, at the
 * time limit, by too much output, by a cancel, or by failing to start. A failed start is an error
 * result, while the other endings come back as a value with a CommandEnd and the kept output.
 * describe_outcome then turns that value and the same limits into text. The elapsed-time checks
 * matter as much as the values, since a runner that waits for a leftover process would still
 * return the right output.
 */
#include "zeph/command_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace velto::zeph {
namespace {

using namespace std::chrono_literals;

// Small limits so that a test can reach them quickly: 100 bytes are kept, while a command is
// stopped as a flood at about 1 MiB. Output between the two is cut but does not end the command.
CommandLimits quick(std::chrono::milliseconds timeout = 5000ms) {
    CommandLimits l;
    l.timeout = timeout;
    l.keep_bytes = 100;
    l.flood_bytes = 1 << 20;
    return l;
}

// Signal 0 delivers nothing and only checks that the process exists. Other errors, such as EPERM,
// mean it is still there, so ESRCH is required.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ZephCommandRunner, a_command_runs_in_its_folder_with_its_status_and_both_streams) {
    test::TempDir dir;
    const auto r = run_command("pwd; echo oops >&2; exit 4", dir.path(), quick(), CancelToken{});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->end, CommandEnd::Exited);
    EXPECT_EQ(r->status, 4);
    EXPECT_EQ(r->out, std::filesystem::canonical(dir.path()).string() + "\n");
    EXPECT_EQ(r->err, "oops\n");
    // The output keeps its own line break and the next heading brings another, hence the blank
    // line before the stderr part.
    EXPECT_EQ(describe_outcome(*r, quick()), "exit status 4\n--- stdout ---\n" + r->out + "\n--- stderr ---\noops\n");
}

TEST(ZephCommandRunner, long_output_is_kept_in_part_and_counted) {
    test::TempDir dir;
    const auto r = run_command("seq 1 1000", dir.path(), quick(), CancelToken{});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out.size(), 100u);
    // seq prints 9 numbers of 2 bytes, 90 of 3, 900 of 4 and one of 5, line breaks included: 18 +
    // 270 + 3600 + 5 = 3893. The first 100 are kept, which leaves 3793.
    EXPECT_EQ(r->out_dropped, 3893u - 100u);
    EXPECT_NE(describe_outcome(*r, quick()).find("[3793 more bytes not shown]"), std::string::npos);
}

TEST(ZephCommandRunner, the_time_limit_ends_the_command_and_everything_it_started) {
    test::TempDir dir;
    const auto pid_file = dir.path() / "bg.pid";
    const auto started = std::chrono::steady_clock::now();
    // The shell writes down the pid of its background sleep, then blocks in a second one. Killing
    // the shell alone would leave the first sleep running.
    const auto r = run_command("sleep 30 & echo $! > bg.pid; sleep 30", dir.path(), quick(300ms), CancelToken{});
    ASSERT_TRUE(r.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(r->end, CommandEnd::TimedOut);
    const pid_t background = std::stoi(test::read_text(pid_file));
    // A killed process keeps its pid until it is reaped, so the check is repeated for a while.
    EXPECT_TRUE(test::wait_until([&] { return process_gone(background); }, 5000ms));
    EXPECT_EQ(describe_outcome(*r, quick(300ms)),
              "stopped: the command was still running after its time limit of 300 ms\n(no output)");
}

TEST(ZephCommandRunner, a_command_that_ends_but_leaves_a_process_behind_does_not_hold_the_turn) {
    test::TempDir dir;
    const auto started = std::chrono::steady_clock::now();
    // The background sleep inherits stdout and holds the pipe open after the shell exits, so
    // waiting for end of file would take 30 seconds. The 3-second bound also lies below the
    // 5-second limit, which rules out a timeout as the way out.
    const auto r = run_command("sleep 30 & echo left", dir.path(), quick(), CancelToken{});
    ASSERT_TRUE(r.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(r->end, CommandEnd::Exited);
    EXPECT_EQ(r->out, "left\n");
}

TEST(ZephCommandRunner, a_flood_of_output_is_stopped) {
    test::TempDir dir;
    const auto r = run_command("yes", dir.path(), quick(), CancelToken{});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->end, CommandEnd::Flooded);
    EXPECT_EQ(r->out.size(), 100u);
}

TEST(ZephCommandRunner, a_cancel_from_another_thread_stops_the_command) {
    test::TempDir dir;
    CancelToken cancel;
    std::thread canceller([&] {
        // Waiting for the file makes the cancel hit a command that is already running.
        test::wait_until([&] { return std::filesystem::exists(dir.path() / "started"); });
        cancel.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto r = run_command("touch started; sleep 30", dir.path(), quick(30000ms), cancel);
    // Joined before the first ASSERT, which returns on failure: destroying a thread that is still
    // joinable would end the whole test program.
    canceller.join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->end, CommandEnd::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(ZephCommandRunner, a_folder_that_does_not_exist_fails_to_start) {
    const auto r = run_command("true", "/nonexistent/folder", quick(), CancelToken{});
    EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace velto::zeph
