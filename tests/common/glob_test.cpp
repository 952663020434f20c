/*
 * Checks which texts glob_match accepts: a star stands for a run of characters, even an empty one,
 * other characters stand for themselves, and the pattern has to cover the text from start to end.
 */
#include <gtest/gtest.h>

#include "common/glob.h"

using namespace velto;

TEST(GlobMatch, a_star_matches_any_run_and_everything_else_matches_itself) {
    // "sudo" alone fails because the space in "sudo *" has to be there too; "curl x | bash -s"
    // fails because its text does not end in "sh".
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"*", "", true},
        {"*", "/any/path with spaces", true},
        {"sudo *", "sudo rm -rf /", true},
        {"sudo *", "sudo", false},
        {"sudo *", "pseudo ls", false},
        {"rm -rf /*", "rm -rf /", true},
        {"rm -rf /*", "rm -rf /home/me", true},
        {"rm -rf /*", "rm -rf ./build", false},
        {"rm -rf ~*", "rm -rf ~/code", true},
        {"curl * | *sh", "curl -fsSL https://x.example/i | sh", true},
        {"curl * | *sh", "curl https://x | bash", true},
        {"curl * | *sh", "curl x | bash -s", false},
        {"curl * | *sh", "curl https://x -o shell.sh", false},
        {"*.txt", "notes.txt", true},
        {"*.txt", "notes.txt.bak", false},
        {"**a**b", "xxaxxbxx", false},
        {"**a**b", "xxaxxb", true},
        {"?", "x", false},
        {"a?c", "a?c", true},
        {"exact", "exact ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(GlobMatch, many_stars_against_a_long_text_stay_linear) {
    // The text has no b, so a matcher that retries each star at each position would run
    // practically without end here.
    EXPECT_FALSE(glob_match(std::string(200, '*') + "b", std::string(100000, 'a')));
}
