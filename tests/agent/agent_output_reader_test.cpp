/*
 * Tests the two steps between an agent's raw bytes and a JSON value. A LineSplitter takes pieces
 * cut anywhere and passes complete lines within its limit to a handler; parse_agent_line trims one
 * line and gives its JSON value, or nothing. Each step is tested on its own with literal input,
 * without a process or pipe.
 */
#include "agent/agent_output_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velto {
namespace {

// finish has to follow the last feed: it delivers a tail without a line feed, such as "gh".
std::vector<std::string> split(const std::vector<std::string>& feeds, std::size_t max_line) {
    std::vector<std::string> lines;
    LineSplitter splitter(max_line, [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    });
    for (const auto& f : feeds) splitter.feed(f);
    splitter.finish();
    return lines;
}

TEST(LineSplitter, lines_split_across_reads_are_joined_and_the_last_one_needs_no_line_feed) {
    EXPECT_EQ(split({"ab", "c\nde", "f\n\ng", "h"}, 100), (std::vector<std::string>{"abc", "def", "", "gh"}));
}

TEST(LineSplitter, a_line_longer_than_the_limit_is_dropped_whole_and_the_next_line_still_comes) {
    EXPECT_EQ(split({"0123456789ABC\nok\n"}, 10), (std::vector<std::string>{"ok"}));
    // The limit is passed in the third piece (5 + 5 + 3 bytes); the rest, "DEF", must not appear
    // as a line.
    EXPECT_EQ(split({"01234", "56789", "ABC", "DEF\nok\n"}, 10), (std::vector<std::string>{"ok"}));
    EXPECT_EQ(split({"012345", "6789AB\nok"}, 10), (std::vector<std::string>{"ok"}));
    EXPECT_EQ(split({"0123456789\n"}, 10), (std::vector<std::string>{"0123456789"}));
}

TEST(LineSplitter, the_handler_can_stop_the_feed) {
    int seen = 0;
    // False on the second line ends the feed, so "c" is never delivered.
    LineSplitter splitter(100, [&](std::string_view) { return ++seen < 2; });
    EXPECT_FALSE(splitter.feed("a\nb\nc\n"));
    EXPECT_EQ(seen, 2);
}

TEST(ParseAgentLine, lines_are_trimmed_and_only_json_texts_pass) {
    struct Case {
        std::string line;
        std::optional<Json> value;
    };
    const Json obj = {{"a", 1}};
    const std::vector<Case> cases = {
        {R"({"a":1})", obj},
        {"  {\"a\":1}\t\r", obj},
        {"\xC2\xA0{\"a\":1}\xE2\x80\x83", obj},  // Unicode spaces at the ends
        {"", std::nullopt},
        {" \r", std::nullopt},
        {"\xC2\xA0", std::nullopt},
        {"not json", std::nullopt},
        {R"({"a":1} trailing)", std::nullopt},
        {"{\"a\":\"\xff\xfe\"}", std::nullopt},  // not UTF-8
        {"42", Json(42)},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_agent_line(c.line), c.value) << c.line;
}

}  // namespace
}  // namespace velto
