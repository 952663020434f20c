/*
 * Runs children to their end through run_child and checks how each run is said to have ended:
 * exited, timed out, stopped or flooded. A ChildRun carries the command, its input, a time limit,
 * caps on the kept output and optional callbacks, and is moved into the call. The call blocks
 * until the run is over and returns the kept output, the count of dropped bytes and a sentence for
 * the user. An error comes back instead when the program cannot be started at all.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/process.h"
#include "tests/support/process_ended.h"
#include "tests/support/wait.h"

using namespace velto;
using namespace velto::platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The default limit of ten seconds keeps a test that expects a normal exit from hanging. The
// ending texts call the program "sh", the last part of its path.
ChildRun shell(const std::string& script, std::chrono::milliseconds limit = 10s) {
    return ChildRun{.spec = {.program = "/bin/sh", .args = {"-c", script}}, .limit = limit};
}

// The first line of the output as a process id.
pid_t first_pid(const std::string& out) { return static_cast<pid_t>(std::stol(out.substr(0, out.find('\n')))); }

}  // namespace

TEST(RunChild, a_child_that_never_ends_is_killed_at_its_deadline_with_its_whole_group) {
    // The shell's background child prints its id at once, then both wait forever.
    ChildRun run = shell("sleep 1000 & echo $!; exec sleep 1000", 300ms);
    // The background sleep is not the direct child, so killing that child alone would leave it
    // running. A group of its own lets one signal reach both.
    run.spec.own_group = true;
    const auto started = Clock::now();
    auto done = run_child(std::move(run));
    const auto took = Clock::now() - started;
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->end, RunEnd::TimedOut);
    EXPECT_TRUE(done->signalled);
    EXPECT_EQ(done->ending, "sh did not finish within 300 ms and was stopped");
    // The lower bound shows that the child was not cut off early. The upper one is loose for slow
    // machines, yet far below the 1000 seconds of the sleep.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    const pid_t left_behind = first_pid(done->out);
    EXPECT_TRUE(test::wait_until([&] { return test::process_ended(left_behind); })) << "the group was not ended";
}

TEST(RunChild, a_stop_ends_the_run_at_once_and_a_child_that_ends_by_itself_is_not_called_stopped) {
    const auto asked = Clock::now() + 200ms;
    ChildRun run = shell("exec sleep 1000");
    // The callbacks refer to locals of this test, which is sound because run_child returns before
    // those go out of scope.
    run.stop = [&] { return Clock::now() >= asked; };
    pid_t pid = -1;
    run.started = [&](pid_t child) { pid = child; };
    auto done = run_child(std::move(run));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->end, RunEnd::Stopped);
    EXPECT_EQ(done->ending, "sh was stopped before it finished");
    EXPECT_LT(Clock::now() - asked, 2s);
    EXPECT_GT(pid, 0);
    // Checked without waiting: the child must already be gone when run_child returns.
    EXPECT_TRUE(test::process_ended(pid));

    auto quick = run_child(shell("echo hi; exit 4"));
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->end, RunEnd::Exited);
    EXPECT_EQ(quick->status, 4);
    EXPECT_EQ(quick->out, "hi\n");
    EXPECT_EQ(quick->ending, "");
}

TEST(RunChild, output_past_the_cap_is_read_and_dropped_and_the_result_says_it_was_cut) {
    struct Case {
        const char* what;
        OutputCap cap;
        std::string kept_start, kept_end;
    } cases[] = {
        {"the start kept", {1000, Keep::Start}, "1\n2\n3\n", ""},
        {"the end kept", {1000, Keep::End}, "", "199999\n200000\n"},
    };
    for (const auto& c : cases) {
        // About 1.3 MB in all, far beyond a pipe's buffer: the child must never block on it.
        ChildRun run = shell("seq 1 200000; seq 1 200000 >&2");
        run.out_cap = c.cap;
        // The error stream has a cap of its own. Ten bytes hold exactly the five lines from 1 to
        // 5, two bytes each.
        run.err_cap = {10};
        auto done = run_child(std::move(run));
        ASSERT_TRUE(done) << c.what;
        EXPECT_EQ(done->end, RunEnd::Exited) << c.what;
        EXPECT_EQ(done->status, 0) << c.what;
        EXPECT_TRUE(done->cut()) << c.what;
        EXPECT_EQ(done->out.size(), 1000u) << c.what;
        // Kept and dropped bytes together must equal what seq prints: 9 lines of 2 bytes, 90 of 3,
        // 900 of 4, 9000 of 5, 90000 of 6 and 100001 of 7 make 1288895.
        EXPECT_EQ(done->out.size() + done->out_dropped, 1288895u) << c.what;
        EXPECT_TRUE(done->out.starts_with(c.kept_start)) << c.what;
        EXPECT_TRUE(done->out.ends_with(c.kept_end)) << c.what;
        EXPECT_EQ(done->err, "1\n2\n3\n4\n5\n") << c.what;
    }
}

TEST(RunChild, a_child_printing_without_end_is_cut_and_the_call_returns_with_bounded_memory) {
    // Stopped by the flood limit...
    ChildRun flood = shell("exec yes");
    flood.out_cap = {4096};
    flood.flood_bytes = 32u << 20;
    auto flooded = run_child(std::move(flood));
    ASSERT_TRUE(flooded) << flooded.error();
    EXPECT_EQ(flooded->end, RunEnd::Flooded);
    EXPECT_EQ(flooded->ending, "sh wrote more than 33554432 bytes of output and was stopped");
    EXPECT_EQ(flooded->out.size(), 4096u);
    // Dropped bytes count towards the flood limit as well. Only 4096 are kept here, so a limit on
    // kept output would never be reached.
    EXPECT_GT(flooded->out.size() + flooded->out_dropped, 32u << 20);

    // ...or, without one, by its deadline, having kept no more than its cap.
    ChildRun endless = shell("exec yes", 500ms);
    endless.out_cap = {4096, Keep::End};
    auto timed_out = run_child(std::move(endless));
    ASSERT_TRUE(timed_out) << timed_out.error();
    EXPECT_EQ(timed_out->end, RunEnd::TimedOut);
    EXPECT_EQ(timed_out->out.size(), 4096u);
    EXPECT_TRUE(timed_out->cut());
}

TEST(RunChild, standard_input_is_given_as_bytes_or_closed) {
    // 1 MiB each way: more than either pipe holds, so writing and reading must take turns.
    std::string input;
    // Numbered lines make a lost, doubled or swapped block show up in the comparison, which a run
    // of equal bytes would hide.
    for (int i = 0; input.size() < (1u << 20); ++i) input += "line " + std::to_string(i) + "\n";
    ChildRun echo{.spec = {.program = "cat"}, .input = input, .limit = 10s};
    // The cap is about twice the input, so the echo comes back uncut.
    echo.out_cap = {2u << 20};
    auto echoed = run_child(std::move(echo));
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(echoed->end, RunEnd::Exited);
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not a megabyte of text.
    EXPECT_TRUE(echoed->out == input) << "got " << echoed->out.size() << " of " << input.size() << " bytes";

    // A child that never reads its input still ends the run normally.
    auto unread = run_child({.spec = {.program = "/bin/true"}, .input = input, .limit = 10s});
    // The child exits with input still unwritten, so the broken pipe must not turn the run into an
    // error.
    ASSERT_TRUE(unread) << unread.error();
    EXPECT_EQ(unread->end, RunEnd::Exited);
    EXPECT_EQ(unread->status, 0);

    // Without input, a reader sees the end of its input at once.
    auto closed = run_child({.spec = {.program = "cat"}, .limit = 10s});
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(closed->end, RunEnd::Exited);
    EXPECT_EQ(closed->out, "");
}

TEST(RunChild, a_program_that_cannot_start_is_an_error_with_the_system_text) {
    auto missing = run_child({.spec = {.program = "velto-no-such-program"}, .limit = 10s});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("os error 2"), std::string::npos) << missing.error();
}
