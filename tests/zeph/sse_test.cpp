/*
 * Feeds server-sent-event text to the parser and checks which data payloads reach the callback. A
 * helper replays one stream in fixed-size pieces, so the expected events can be compared across
 * splits; the other test covers feed returning false.
 */
#include "zeph/sse.h"

#include <gtest/gtest.h>

#include <vector>

namespace velto::zeph {
namespace {

std::vector<std::string> feed_in_pieces(const std::string& stream, std::size_t piece) {
    SseParser parser;
    std::vector<std::string> events;
    for (std::size_t i = 0; i < stream.size(); i += piece) {
        EXPECT_TRUE(parser.feed(std::string_view(stream).substr(i, piece), [&](std::string_view data) {
            events.emplace_back(data);
            return true;
        }));
    }
    return events;
}

TEST(ZephSseParser, events_come_out_whole_however_the_stream_is_split) {
    const std::string stream =
        ": keep-alive\n\n"
        "data: {\"a\":1}\n\n"
        "event: message\r\nid: 7\r\ndata:{\"b\":2}\r\n\r\n"
        "data: first\ndata: second\n\n"
        "retry: 10\n\n"
        "data: [DONE]\r\r"
        "data: unfinished";
    // The comment, the retry-only block and the last data line yield nothing; that last line has
    // no blank line after it.
    const std::vector<std::string> expected = {"{\"a\":1}", "{\"b\":2}", "first\nsecond", "[DONE]"};
    for (std::size_t piece : {1u, 2u, 3u, 7u, 1000u}) EXPECT_EQ(feed_in_pieces(stream, piece), expected) << piece;
}

TEST(ZephSseParser, a_line_past_the_limit_or_a_refused_event_stops_the_stream) {
    SseParser small(16);
    EXPECT_FALSE(small.feed("data: " + std::string(40, 'x'), [](std::string_view) { return true; }));
    SseParser parser;
    int seen = 0;
    // ++seen < 1 is already false at the first event, so the second one in the same buffer must
    // not be delivered.
    EXPECT_FALSE(parser.feed("data: 1\n\ndata: 2\n\n", [&](std::string_view) { return ++seen < 1; }));
    EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace velto::zeph
