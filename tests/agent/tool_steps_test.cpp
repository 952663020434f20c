/*
 * Checks how tool call messages from the agent become the entries that are shown for a turn.
 * ToolSteps keeps the state of the calls by id: fold merges a message into its call and returns
 * the whole entry, or nothing when there is nothing new to send. The other tests cover the bounds
 * on what an agent can put into an entry and the text form of an edit.
 */
#include "agent/tool_steps.h"

#include <gtest/gtest.h>

#include "common/utf8.h"

namespace velto {
namespace {

// Adds the sessionUpdate field by which fold tells a new call from an update; the tests give just
// the remaining fields.
Json call(Json extra) {
    extra["sessionUpdate"] = "tool_call";
    return extra;
}
Json update(Json extra) {
    extra["sessionUpdate"] = "tool_call_update";
    return extra;
}

TEST(ToolSteps, a_call_and_its_updates_fold_into_one_entry_and_an_update_that_changes_nothing_is_not_sent) {
    ToolSteps steps;
    auto first =
        steps.fold(call({{"toolCallId", "c1"}, {"title", "Run tests"}, {"kind", "execute"}, {"status", "pending"}}));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (Json{{"id", "c1"}, {"kind", "execute"}, {"status", "pending"}, {"title", "Run tests"}}));
    auto running = steps.fold(update({{"toolCallId", "c1"}, {"status", "in_progress"}}));
    ASSERT_TRUE(running);
    // The update carried only an id and a status, so the title has to come from the kept entry.
    EXPECT_EQ((*running)["title"], "Run tests");
    EXPECT_EQ((*running)["status"], "in_progress");
    // The same status a second time changes nothing, so no entry is returned.
    EXPECT_FALSE(steps.fold(update({{"toolCallId", "c1"}, {"status", "in_progress"}})));
    auto done = steps.fold(update(
        {{"toolCallId", "c1"},
         {"status", "completed"},
         {"content", Json::array({{{"type", "content"}, {"content", {{"type", "text"}, {"text", "3 passed"}}}}})}}));
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["detail"], "3 passed");
    EXPECT_EQ((*done)["detail_kind"], "output");
    // An update of a call never announced names no known call and is not taken without an id.
    EXPECT_FALSE(steps.fold(update({{"status", "completed"}})));
    EXPECT_FALSE(steps.fold(Json{{"sessionUpdate", "agent_message_chunk"}}));
}

TEST(ToolSteps, what_a_hostile_agent_sends_is_cut_to_an_inert_bounded_entry) {
    ToolSteps steps;
    const std::string hostile_title = "<img src=x onerror=alert(1)>\n\x1b[31mred\r" + std::string(5000, 'A');
    auto entry = steps.fold(call(
        {{"toolCallId", std::string(1000, 'i')},
         {"title", hostile_title},
         {"kind", "<script>"},
         {"status", "exploded"},
         {"content",
          Json::array(
              {{{"type", "diff"}, {"path", "a.txt"}, {"oldText", ""}, {"newText", std::string(1 << 20, 'x')}}})}}));
    ASSERT_TRUE(entry);
    const std::string title = (*entry)["title"];
    EXPECT_LE(title.size(), kMaxToolTitleBytes);
    EXPECT_EQ(title.find_first_of("\n\r\x1b"), std::string::npos) << "a title is one line";
    // Unknown values are replaced by known ones, "other" and "pending", rather than passed on.
    EXPECT_EQ((*entry)["kind"], "other");
    EXPECT_EQ((*entry)["status"], "pending");
    EXPECT_LE((*entry)["id"].get<std::string>().size(), 128u);
    EXPECT_LE((*entry)["detail"].get<std::string>().size(), kMaxToolDetailBytes);
    // The "(cut)" mark counts towards kMaxToolDetailBytes, so the text itself is cut shorter to
    // make room for it.
    EXPECT_TRUE((*entry)["detail"].get<std::string>().ends_with("(cut)"));
    EXPECT_TRUE(is_valid_utf8((*entry)["detail"].get<std::string>()));

    // A title of invalid bytes is still valid text; a flood of calls stops at the bound.
    auto bad = steps.fold(call({{"toolCallId", "b"}, {"title", std::string("\xff\xfe ok")}}));
    ASSERT_TRUE(bad);
    EXPECT_TRUE(is_valid_utf8((*bad)["title"].get<std::string>()));
    // Starts at 2 for the two calls this object has already taken. Each call in the loop has a new
    // id, so it adds 1 until the bound is reached.
    std::size_t taken = 2;
    for (int i = 0; i < 2000; ++i) taken += steps.fold(call({{"toolCallId", "n" + std::to_string(i)}})).has_value();
    EXPECT_EQ(taken, kMaxToolSteps);
}

TEST(ToolSteps, an_edit_shows_the_changed_lines_with_three_lines_around_them) {
    const std::string old_text = "1\n2\n3\n4\n5\n6\n7\n8\n9\n";
    const std::string new_text = "1\n2\n3\n4\n5\nsix\n7\n8\n9\n";
    EXPECT_EQ(diff_text("n.txt", old_text, new_text, 10000), "n.txt\n 3\n 4\n 5\n-6\n+six\n 7\n 8\n 9");
    EXPECT_EQ(diff_text("new.txt", "", "a\nb", 10000), "new.txt\n+a\n+b");
    // Equal texts leave no lines to show, and an empty path is replaced by "(a file)".
    EXPECT_EQ(diff_text("", "same", "same", 10000), "(a file)");
}

}  // namespace
}  // namespace velto
