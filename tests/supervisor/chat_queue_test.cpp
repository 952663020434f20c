#include <gtest/gtest.h>

#include "events/activity_log.h"
#include "events/founder_words.h"
#include "supervisor/chat_queue.h"

using namespace velto;

TEST(SendMessage, a_blank_message_is_not_queued_noted_or_logged) {
    drain_events();
    for (const char* blank : {"", "   ", "\n\t \r\n"}) EXPECT_FALSE(queue_chat_message(blank));
    EXPECT_TRUE(take_chat_messages().empty());
    EXPECT_TRUE(founder_words_copy().empty());
    EXPECT_TRUE(drain_events().empty());
}

TEST(SendMessage, queues_the_trimmed_text_whole_and_notes_a_cut_founder_word) {
    drain_events();
    std::string long_text(2999, 'x');
    long_text += "\xC3\xA9";  // 3001 bytes; byte 1000 falls inside no character here
    EXPECT_TRUE(queue_chat_message("  hello  "));
    EXPECT_TRUE(queue_chat_message(long_text));
    EXPECT_EQ(take_chat_messages(), (std::vector<std::string>{"hello", long_text}));
    EXPECT_TRUE(take_chat_messages().empty());
    auto words = founder_words_copy();
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0]["text"], "hello");
    EXPECT_EQ(words[1]["text"].get<std::string>().size(), 1000u);
    auto events = drain_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (Json{{"kind", "founder-spoke"}, {"summary", "hello"}, {"payload", ""}, {"content", ""}}));
    EXPECT_EQ(events[1]["summary"].get<std::string>().size(), 1900u);
}

TEST(SendMessage, the_51st_founder_word_pushes_out_the_oldest) {
    for (int i = 0; i < 51; ++i) queue_chat_message("word " + std::to_string(i));
    auto words = founder_words_copy();
    ASSERT_EQ(words.size(), 50u);
    EXPECT_EQ(words.front()["text"], "word 1");
    EXPECT_EQ(words.back()["text"], "word 50");
}
