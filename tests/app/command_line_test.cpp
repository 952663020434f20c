// The app's own command line, read in the program and run as the real program.
#include <gtest/gtest.h>

#include "app/command_line.h"
#include "common/version.h"
#include "platform/process.h"

using namespace velto;

TEST(AppCommandLine, help_and_version_answer_on_standard_output_without_opening_the_app) {
    for (const char* arg : {"--help", "-h"}) {
        // The reader only returns what is to be done: whether to open the app, the exit status and
        // the text for each stream. That lets the test look at an answer without a process having
        // to end.
        const auto answer = read_command_line({arg});
        EXPECT_FALSE(answer.run_app);
        EXPECT_EQ(answer.exit_status, 0);
        EXPECT_TRUE(answer.out.starts_with("usage: velto")) << answer.out;
        EXPECT_EQ(answer.err, "");
    }
    const auto version = read_command_line({"--version"});
    EXPECT_FALSE(version.run_app);
    EXPECT_EQ(version.out, std::string("velto ") + kAppVersion + "\n");
}

TEST(AppCommandLine, no_arguments_or_the_automation_switch_open_the_app_and_anything_else_is_a_usage_error) {
    EXPECT_TRUE(read_command_line({}).run_app);
    EXPECT_TRUE(read_command_line({"--automation"}).run_app);
    // A usage error has status 2 and leaves standard output empty, so whoever captures the output
    // cannot take the complaint for an answer.
    for (const auto& [arg, says] :
         std::vector<std::pair<std::string, std::string>>{{"--verbose", "velto: unknown option --verbose\n"},
                                                          {"notes.md", "velto: unexpected argument notes.md\n"}}) {
        const auto answer = read_command_line({arg});
        EXPECT_FALSE(answer.run_app);
        EXPECT_EQ(answer.exit_status, 2);
        EXPECT_EQ(answer.out, "");
        // Only the start is fixed; more text may follow the first line.
        EXPECT_TRUE(answer.err.starts_with(says)) << answer.err;
    }
}

#ifdef VELTO_APP_BIN
// Needs the path of the built program, so it exists only where the build defines VELTO_APP_BIN.
TEST(AppCommandLine, the_program_answers_version_and_help_with_no_display_to_open_a_window_on) {
    // With both variables empty, a program that opened its window before reading its arguments
    // could not give these answers.
    const std::vector<std::pair<std::string, std::string>> no_display{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    auto version = platform::run_capture({.program = VELTO_APP_BIN, .args = {"--version"}, .env = no_display});
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(version->status, 0) << version->err;
    EXPECT_EQ(version->out, std::string("velto ") + kAppVersion + "\n");
    auto help = platform::run_capture({.program = VELTO_APP_BIN, .args = {"--help"}, .env = no_display});
    ASSERT_TRUE(help);
    EXPECT_EQ(help->status, 0);
    EXPECT_TRUE(help->out.starts_with("usage: velto")) << help->out;
    auto bad = platform::run_capture({.program = VELTO_APP_BIN, .args = {"--frob"}, .env = no_display});
    ASSERT_TRUE(bad);
    // The status of a real process, so this also covers the program passing on what the reader
    // decided.
    EXPECT_EQ(bad->status, 2);
    EXPECT_EQ(bad->out, "");
}
#endif
