/*
 * Checks how queue_chat_message turns one message into three records: the trimmed text in the chat
 * queue, a founder word cut to a limit, and a log event. The tests call it directly with no loop
 * running, then read the results. take_all and drain_events empty what they read, whereas
 * words.copy leaves the words in place.
 */
#include <gtest/gtest.h>

#include "supervisor/chat_queue.h"

using namespace velto;

namespace {
// A queue of its own for each case, on a wake nobody waits on.
struct Queue {
    LoopWake wake;
    // Built from wake, which therefore has to be declared above it.
    ChatQueue chat{wake};
    Activity activity;
};
}  // namespace

TEST(SendMessage, a_blank_message_is_not_queued_noted_or_logged) {
    Queue state;
    for (const char* blank : {"", "   ", "\n\t \r\n"})
        EXPECT_FALSE(queue_chat_message(state.activity, state.chat, blank));
    EXPECT_TRUE(state.chat.take_all().empty());
    EXPECT_TRUE(state.activity.words.copy().empty());
    EXPECT_TRUE(state.activity.log.drain_events().empty());
}

TEST(SendMessage, queues_the_trimmed_text_whole_and_notes_a_cut_founder_word) {
    Queue state;
    std::string long_text(2999, 'x');
    long_text += "\xC3\xA9";  // 3001 bytes; byte 1000 falls inside no character here
    EXPECT_TRUE(queue_chat_message(state.activity, state.chat, "  hello  "));
    EXPECT_TRUE(queue_chat_message(state.activity, state.chat, long_text));
    EXPECT_EQ(state.chat.take_all(), (std::vector<std::string>{"hello", long_text}));
    EXPECT_TRUE(state.chat.take_all().empty());
    auto words = state.activity.words.copy();
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0]["text"], "hello");
    // One text of 3001 bytes ends up in three lengths: whole in the queue, 1000 bytes as a founder
    // word and 1900 as the log summary.
    EXPECT_EQ(words[1]["text"].get<std::string>().size(), 1000u);
    auto events = state.activity.log.drain_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (Json{{"kind", "founder-spoke"}, {"summary", "hello"}, {"payload", ""}, {"content", ""}}));
    EXPECT_EQ(events[1]["summary"].get<std::string>().size(), 1900u);
}

TEST(SendMessage, the_51st_founder_word_pushes_out_the_oldest) {
    Queue state;
    for (int i = 0; i < 51; ++i) queue_chat_message(state.activity, state.chat, "word " + std::to_string(i));
    auto words = state.activity.words.copy();
    // Words 0 to 50 make 51 notes; the limit of 50 drops "word 0", so the list begins at "word 1".
    ASSERT_EQ(words.size(), 50u);
    EXPECT_EQ(words.front()["text"], "word 1");
    EXPECT_EQ(words.back()["text"], "word 50");
}
