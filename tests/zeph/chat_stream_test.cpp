/*
 * Feeds event payloads by hand to a ChatStream and checks what it makes of them, with no network
 * involved. Text goes straight to the callback given at construction, while tool calls, the full
 * text and usage gather inside until take() hands them over as one ModelReply. Each payload goes
 * through on_data, whose Status carries the sentence for a failure, and complete() tells whether
 * the answer has reached its end.
 */
#include "zeph/chat_stream.h"

#include <gtest/gtest.h>

namespace velto::zeph {
namespace {

TEST(ZephChatStream, text_pieces_pass_on_at_once_and_tool_calls_are_put_together_from_their_pieces) {
    std::vector<std::string> pieces;
    ChatStream stream([&](const std::string& p) { pieces.push_back(p); });
    // The pieces of two calls are interleaved, and later pieces carry no id or name, so index
    // alone ties them together. For index 0, {"pa and th":"a"} join into {"path":"a"}, and neither
    // half is valid JSON by itself.
    const char* events[] = {
        R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"Let me "}}]})",
        R"({"choices":[{"index":0,"delta":{"content":"look."}}]})",
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"read_file","arguments":"{\"pa"}}]}}]})",
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"c2","function":{"name":"run_command","arguments":""}}]}}]})",
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\":\"a\"}"}}]}}]})",
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{}"}}]}}]})",
        R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
        R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":5,"total_tokens":12,"cost":0.25}})",
    };
    for (const char* e : events) ASSERT_TRUE(stream.on_data(e).ok()) << e;
    // The finish reason has been seen, so the stream counts as complete before the closing [DONE]
    // arrives.
    EXPECT_TRUE(stream.complete());
    // The end marker is not JSON, yet it must be accepted and not reported as unreadable.
    ASSERT_TRUE(stream.on_data("[DONE]").ok());
    const ModelReply reply = stream.take();
    EXPECT_EQ(pieces, (std::vector<std::string>{"Let me ", "look."}));
    EXPECT_EQ(reply.text, "Let me look.");
    ASSERT_EQ(reply.tool_calls.size(), 2u);
    EXPECT_EQ(reply.tool_calls[0].id, "c1");
    EXPECT_EQ(reply.tool_calls[0].name, "read_file");
    EXPECT_EQ(reply.tool_calls[0].arguments, R"({"path":"a"})");
    EXPECT_EQ(reply.tool_calls[1].name, "run_command");
    EXPECT_EQ(reply.tool_calls[1].arguments, "{}");
    ASSERT_TRUE(reply.usage);
    EXPECT_EQ(reply.usage->tokens, 12u);
    EXPECT_EQ(reply.usage->cost, 0.25);
}

TEST(ZephChatStream, usage_cost_may_come_as_an_object_and_tokens_as_parts) {
    ChatStream stream([](const std::string&) {});
    ASSERT_TRUE(
        stream.on_data(R"({"usage":{"prompt_tokens":3,"completion_tokens":4,"cost":{"amount":0.5,"currency":"EUR"}}})")
            .ok());
    // Usage without a finish reason does not complete the stream.
    EXPECT_FALSE(stream.complete());
    const ModelReply reply = stream.take();
    ASSERT_TRUE(reply.usage);
    // With no total_tokens in the event, the parts are added: 3 + 4 = 7.
    EXPECT_EQ(reply.usage->tokens, 7u);
    EXPECT_EQ(reply.usage->cost, 0.5);
    EXPECT_EQ(reply.usage->currency, "EUR");
}

TEST(ZephChatStream, unreadable_data_and_error_events_fail_with_a_sentence) {
    struct Case {
        const char* data;
        const char* sentence;
    };
    // The third case has a line break inside the message: it becomes a space and a full stop is
    // added, so the result stays a one-line sentence. An error object without a message gets the
    // shorter sentence.
    const Case cases[] = {
        {"not json", "The AI gateway sent a reply zeph could not read."},
        {"[1,2]", "The AI gateway sent a reply zeph could not read."},
        {R"({"error":{"message":"model\noverloaded"}})",
         "The AI gateway reported an error while answering: model overloaded."},
        {R"({"error":{}})", "The AI gateway reported an error while answering."},
    };
    for (const auto& c : cases) {
        // A new stream for each case keeps one failure from affecting the next.
        ChatStream stream([](const std::string&) {});
        const Status st = stream.on_data(c.data);
        ASSERT_FALSE(st.ok()) << c.data;
        EXPECT_EQ(st.error(), c.sentence);
    }
}

}  // namespace
}  // namespace velto::zeph
