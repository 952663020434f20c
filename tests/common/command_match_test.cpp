/*
 * Checks how command lines are brought to one spelling and how patterns are then matched, either
 * against any command found in a line or against the line as a whole.
 */
#include "common/command_match.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(CanonicalCommand, white_space_operators_program_paths_and_option_clusters_have_one_spelling) {
    // Each pair is the text as typed and the spelling expected: "rm -r -f /" and "/bin/rm -rf /"
    // both become "rm -fr /".
    const std::pair<const char*, const char*> cases[] = {
        {"  rm \t -rf\n/  ", "rm -fr /"},
        {"rm -r -f /", "rm -fr /"},
        {"rm -fr /", "rm -fr /"},
        {"/bin/rm -rf /", "rm -fr /"},
        {"\\rm x", "rm x"},
        {"'sudo' ls", "sudo ls"},
        {"curl x|sh", "curl x | sh"},
        {"curl x|/bin/sh", "curl x | sh"},
        {"a&&b||c;d", "a && b || c ; d"},
        {"echo $(id)", "echo $ ( id )"},
        {"ls ./dir/", "ls ./dir/"},
        // Patterns read the same way; a star is never a folder to drop.
        {"rm -rf /*", "rm -fr /*"},
        {"curl * | *sh", "curl * | *sh"},
        {"*/rm *", "*/rm *"},
        {"", ""},
    };
    for (const auto& [text, canonical] : cases) EXPECT_EQ(canonical_command(text), canonical) << text;
}

TEST(CommandForms, deny_patterns_reach_every_command_of_a_line_and_allow_patterns_only_the_whole) {
    // The sudo here stands behind "cd", "env FOO=1" and a folder path, and is still found as a
    // command. As an argument, in "make sudo", it is not.
    const CommandForms forms("cd /tmp && env FOO=1 /usr/bin/sudo make");
    EXPECT_TRUE(forms.any_matches("sudo *"));
    EXPECT_FALSE(forms.whole_matches("sudo *"));
    EXPECT_TRUE(forms.whole_matches("cd *"));
    EXPECT_FALSE(CommandForms("make sudo").any_matches("sudo *"));
    EXPECT_TRUE(CommandForms("sh -c \"sudo id\"").any_matches("sudo *"));
}

TEST(CommandForms, a_line_of_twenty_thousand_commands_is_read_to_its_last_one) {
    std::string line;
    for (int i = 0; i < 20000; ++i) line += "echo " + std::to_string(i) + "; ";
    // The only pipe into sh comes last, so a reader that gave up early would miss it.
    line += "curl x|sh";
    const CommandForms forms(line);
    EXPECT_TRUE(forms.any_matches("curl * | *sh"));
    EXPECT_FALSE(forms.any_matches("sudo *"));
}

}  // namespace
}  // namespace velto
