/*
 * Starts real system programs and checks what comes back: arguments, environment, exit status,
 * pipes and reaping. Short runs go through run_capture, which gives the status and both output
 * streams at once. Process::start is used where a test has to act while the child lives, such as
 * killing it or feeding its input. Pipe ends are taken out of the Process and closed by scope, and
 * that closing is what tells a child its input is over.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "platform/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using namespace velto;
using namespace velto::platform;

namespace {
// True while a process with this id exists, zombie or not.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }
// In the stat line the state letter stands two characters after the parenthesis that closes the
// program name. The name may hold parentheses itself, as in "12 (a) b) Z 1", so the last one is
// searched for. A process that is gone gives an empty line and so false.
bool is_zombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}
}  // namespace

TEST(Process, arguments_reach_the_program_one_by_one_never_through_a_shell) {
    auto out =
        run_capture({.program = "/bin/sh", .args = {"-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME", "; ls", "'q'"}});
    ASSERT_TRUE(out);
    // The argument "sh" only fills $0, so "$@" begins at "a b". printf repeats its format, closing
    // each argument with one bar.
    EXPECT_EQ(out->out, "a b|$HOME|; ls|'q'|");
}

TEST(Process, working_folder_and_environment_overrides_apply) {
    test::TempDir dir;
    ::setenv("VELTO_TEST_INHERITED", "kept", 1);
    ::setenv("VELTO_TEST_REPLACED", "old", 1);
    auto out = run_capture({.program = "/bin/sh",
                            .args = {"-c", "pwd; echo $VELTO_TEST_INHERITED $VELTO_TEST_REPLACED \"[$VELTO_EMPTY]\""},
                            .cwd = dir.path(),
                            .env = {{"VELTO_TEST_REPLACED", "new"}, {"VELTO_EMPTY", ""}}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, std::filesystem::canonical(dir.path()).string() + "\nkept new []\n");
}

TEST(Process, start_failures_carry_the_system_text) {
    struct Case {
        ProcessSpec spec;
        std::string fragment;
    } cases[] = {
        {{.program = "velto-no-such-program"}, "os error 2"},
        {{.program = "/nonexistent/bin/tool"}, "os error 2"},
        {{.program = "/bin/true", .cwd = "/nonexistent-folder"}, "os error 2"},
    };
    for (auto& c : cases) {
        auto p = Process::start(c.spec);
        ASSERT_FALSE(p) << c.spec.program;
        EXPECT_NE(p.error().find(c.fragment), std::string::npos) << p.error();
    }
}

TEST(Process, exit_status_signal_death_and_nonblocking_check) {
    auto out = run_capture({.program = "/bin/sh", .args = {"-c", "echo err >&2; exit 3"}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 3);
    EXPECT_EQ(out->err, "err\n");

    auto sleeper = Process::start({.program = "sleep", .args = {"100"}});
    ASSERT_TRUE(sleeper);
    // Two layers: the outer result says whether the check worked, the inner optional stays empty
    // while the child runs.
    auto early = sleeper->try_wait();
    ASSERT_TRUE(early);
    EXPECT_FALSE(early->has_value());
    ASSERT_TRUE(sleeper->kill());
    auto status = sleeper->wait();
    ASSERT_TRUE(status);
    // Death by a signal is reported the way a shell does it: 128 + 9 gives 137 for SIGKILL.
    EXPECT_EQ(*status, 128 + SIGKILL);
    EXPECT_FALSE(sleeper->kill()) << "a reaped child cannot be signalled";
}

TEST(Process, a_flooding_program_does_not_block_on_full_pipes) {
    // 4 MiB on each stream: far beyond a pipe's buffer.
    auto out =
        run_capture({.program = "/bin/sh", .args = {"-c", "head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2"}});
    // The child fills its output before it touches its error stream. A parent that read the error
    // stream to its end first would wait forever, with the child stuck on a full pipe.
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out.size(), 4194304u);
    EXPECT_EQ(out->err.size(), 4194304u);
}

TEST(Process, piped_stdin_reaches_the_child_and_closing_it_ends_the_input) {
    auto p = Process::start({.program = "cat", .in = Stdio::Pipe, .out = Stdio::Pipe});
    ASSERT_TRUE(p);
    {
        // The scope closes the write end. While it stayed open, cat would wait for more and
        // read_to_end below would not return.
        UniqueFd in = p->take_stdin();
        ASSERT_TRUE(in.write_all("line one\nline two\n"));
    }
    UniqueFd out = p->take_stdout();
    EXPECT_EQ(out.read_to_end(), "line one\nline two\n");
    EXPECT_EQ(*p->wait(), 0);
}

TEST(Process, a_dropped_child_is_reaped_and_leaves_no_zombie) {
    pid_t pid;
    {
        auto p = Process::start({.program = "/bin/true"});
        ASSERT_TRUE(p);
        pid = p->pid();
    }
    // Signal 0 also succeeds for a zombie, so this turns true only once the child has been reaped,
    // though the test never called wait.
    EXPECT_TRUE(test::wait_until([&] { return !process_exists(pid); })) << "zombie: " << is_zombie(pid);

    pid_t killed;
    {
        auto p = Process::start({.program = "sleep", .args = {"100"}});
        ASSERT_TRUE(p);
        killed = p->pid();
        ASSERT_TRUE(p->kill());
    }
    EXPECT_TRUE(test::wait_until([&] { return !process_exists(killed); }));
}

TEST(Process, writing_to_a_child_that_closed_its_input_fails_instead_of_ending_the_app) {
    auto p = Process::start({.program = "/bin/true", .in = Stdio::Pipe});
    ASSERT_TRUE(p);
    UniqueFd in = p->take_stdin();
    // Once the child is gone nobody holds the read end, so the write must fail. By default such a
    // write raises SIGPIPE, which would end the test program.
    ASSERT_TRUE(p->wait());
    auto status = in.write_all(std::string(1 << 20, 'x'));
    EXPECT_FALSE(status);
}
