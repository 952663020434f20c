// The agent protocol's wire, byte for byte: the lines both ends write, how a stream is cut into
// lines, and how one line is read back.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_wire/agent_protocol.h"
#include "agent_wire/json_rpc.h"
#include "agent_wire/line_framing.h"

namespace velto {
namespace {

using rpc::ErrorCode;

// Runs a LineSplitter over the feeds, one feed per simulated read, and returns the lines it handed
// out. When overlong is given, the heads of dropped lines are appended to it; it is not cleared
// first, so a caller that reuses the list sees the earlier entries too.
std::vector<std::string> split(const std::vector<std::string>& feeds, std::size_t max_line,
                               std::vector<std::string>* overlong = nullptr) {
    std::vector<std::string> lines;
    // Stays empty when the caller passes no list, so the splitter also has to work without this
    // callback.
    rpc::LineSplitter::OnOverlong on_overlong;
    if (overlong) on_overlong = [overlong](std::string_view head) { overlong->emplace_back(head); };
    rpc::LineSplitter splitter(
        max_line,
        [&](std::string_view line) {
            // Copied into a string, because the view is not to be relied on after the handler
            // returns.
            lines.emplace_back(line);
            // Returning true asks for the next line; false would end the feed.
            return true;
        },
        on_overlong);
    for (const auto& f : feeds) splitter.feed(f);
    // Without this call the text after the last line feed would never be handed out.
    splitter.finish();
    return lines;
}

TEST(LineSplitter, lines_split_across_reads_are_joined_and_the_last_one_needs_no_line_feed) {
    // "ab" and "c" join to "abc", "de" and "f" to "def", the two line feeds in a row give an empty
    // line, and "g" with "h" comes out as "gh" only at finish.
    EXPECT_EQ(split({"ab", "c\nde", "f\n\ng", "h"}, 100), (std::vector<std::string>{"abc", "def", "", "gh"}));
}

TEST(LineSplitter, a_line_longer_than_the_limit_is_dropped_whole_and_the_next_line_still_comes) {
    EXPECT_EQ(split({"0123456789ABC\nok\n"}, 10), (std::vector<std::string>{"ok"}));
    // The limit of 10 is passed at "ABC", in the middle of the line. "DEF" still belongs to the
    // dropped line, so the splitter has to remember that it is skipping until the line feed
    // arrives.
    EXPECT_EQ(split({"01234", "56789", "ABC", "DEF\nok\n"}, 10), (std::vector<std::string>{"ok"}));
    // Here the read that passes the limit, at 12 bytes, also holds the line's end, and the "ok"
    // after it has no line feed of its own.
    EXPECT_EQ(split({"012345", "6789AB\nok"}, 10), (std::vector<std::string>{"ok"}));
    // Exactly 10 bytes still pass: the limit is inclusive and the line feed is not counted.
    EXPECT_EQ(split({"0123456789\n"}, 10), (std::vector<std::string>{"0123456789"}));
}

TEST(LineSplitter, a_dropped_line_is_named_by_its_first_bytes_once_it_ends_however_it_arrived) {
    const std::string line = std::string(70, 'a') + "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
    const std::string head = line.substr(0, rpc::LineSplitter::kOverlongHeadBytes);
    // The same line in one read, in three reads, and in two where the first stops at 99 bytes,
    // just under the limit of 100. The reported head must not depend on how much was held back
    // when the limit was passed. In the last case "ok" comes out through finish.
    const std::vector<std::vector<std::string>> arrivals = {
        {line + "\nok\n"},
        {line.substr(0, 30), line.substr(30, 60), line.substr(90) + "\nok\n"},
        {line.substr(0, 99), line.substr(99) + "\n", "ok"},
    };
    for (const auto& feeds : arrivals) {
        std::vector<std::string> overlong;
        EXPECT_EQ(split(feeds, 100, &overlong), (std::vector<std::string>{"ok"}));
        EXPECT_EQ(overlong, (std::vector<std::string>{head}));
    }
    // One still unfinished when the stream ends is dropped without a word.
    std::vector<std::string> overlong;
    // The report is made at the line feed, which never comes here, so the list stays empty.
    EXPECT_EQ(split({"ok\n" + line}, 100, &overlong), (std::vector<std::string>{"ok"}));
    EXPECT_TRUE(overlong.empty());
    // A short one is named whole.
    EXPECT_EQ(split({"0123456789AB\n"}, 10, &overlong), (std::vector<std::string>{}));
    // One entry is expected because the list was still empty before this call; split only appends.
    EXPECT_EQ(overlong, (std::vector<std::string>{"0123456789AB"}));
}

TEST(LineSplitter, the_handler_can_stop_the_feed) {
    int seen = 0;
    // The handler returns true for "a" (seen is 1) and false for "b" (seen is 2), so "c" is never
    // handed out and feed reports the stop by returning false.
    rpc::LineSplitter splitter(100, [&](std::string_view) { return ++seen < 2; });
    EXPECT_FALSE(splitter.feed("a\nb\nc\n"));
    EXPECT_EQ(seen, 2);
}

TEST(ReadLine, lines_are_trimmed_and_only_json_texts_are_messages) {
    using Kind = rpc::ReadLine::Kind;
    struct Case {
        std::string line;
        Kind kind;
        Json value;
    };
    const Json obj = {{"a", 1}};
    // Any complete JSON text counts as a message, even the bare number 42; whether it is a usable
    // request or answer is decided later. Text after the value makes the whole line malformed. For
    // blank and malformed lines the message stays null.
    const std::vector<Case> cases = {
        {R"({"a":1})", Kind::Message, obj},
        {"  {\"a\":1}\t\r", Kind::Message, obj},
        {"\xC2\xA0{\"a\":1}\xE2\x80\x83", Kind::Message, obj},  // Unicode spaces at the ends
        {"", Kind::Blank, nullptr},
        {" \r", Kind::Blank, nullptr},
        {"\xC2\xA0", Kind::Blank, nullptr},
        {"not json", Kind::Malformed, nullptr},
        {R"({"a":1} trailing)", Kind::Malformed, nullptr},
        {"{\"a\":\"\xff\xfe\"}", Kind::Malformed, nullptr},  // not UTF-8
        {"42", Kind::Message, Json(42)},
    };
    for (const auto& c : cases) {
        const rpc::ReadLine read = rpc::read_line(c.line);
        EXPECT_EQ(read.kind, c.kind) << c.line;
        EXPECT_EQ(read.message, c.value) << c.line;
    }
}

// The lines each end writes, as bytes: keys sorted, compact, one line feed.
TEST(AgentWireBytes, requests_notifications_answers_and_errors_are_written_byte_for_byte) {
    struct Case {
        const char* what;
        Json message;
        std::string line;
    };
    // The line feed inside the prompt is written as an escape, so the one raw line feed is the one
    // that ends the line; framing by lines depends on that. Ids keep their type, "7" as a string
    // and 4 as a number. A line that could not be parsed has no known id, so its error carries
    // null.
    const std::vector<Case> cases = {
        {"the client's first request", rpc::request(1, agent_wire::kInitialize, agent_wire::initialize_params()),
         R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true}},"protocolVersion":1}})"
         "\n"},
        {"a prompt", rpc::request(3, agent_wire::kSessionPrompt, agent_wire::prompt_params("s-1", "hi\n\"you\"")),
         R"({"id":3,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"hi\n\"you\"","type":"text"}],"sessionId":"s-1"}})"
         "\n"},
        {"a cancel notification", rpc::notification(agent_wire::kSessionCancel, agent_wire::cancel_params("s-1")),
         R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s-1"}})"
         "\n"},
        {"a message chunk",
         rpc::notification(agent_wire::kSessionUpdate, agent_wire::update_params("s", agent_wire::message_chunk("ok"))),
         R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"content":{"text":"ok","type":"text"},"sessionUpdate":"agent_message_chunk"}}})"
         "\n"},
        {"a tool call", agent_wire::tool_call("c1", "Read a.txt", "read"),
         R"({"kind":"read","sessionUpdate":"tool_call","status":"in_progress","title":"Read a.txt","toolCallId":"c1"})"
         "\n"},
        {"a failed tool call", agent_wire::tool_call_update("c1", false),
         R"({"sessionUpdate":"tool_call_update","status":"failed","toolCallId":"c1"})"
         "\n"},
        {"a turn's end", rpc::result("7", agent_wire::prompt_result(agent_wire::kEndTurn, {{"used", 3}})),
         R"({"id":"7","jsonrpc":"2.0","result":{"stopReason":"end_turn","usage":{"used":3}}})"
         "\n"},
        {"a permission", rpc::result(4, agent_wire::permission_selected("allow")),
         R"({"id":4,"jsonrpc":"2.0","result":{"outcome":{"optionId":"allow","outcome":"selected"}}})"
         "\n"},
        {"an unknown method", rpc::error(12, ErrorCode::MethodNotFound, "method not found"),
         R"({"error":{"code":-32601,"message":"method not found"},"id":12,"jsonrpc":"2.0"})"
         "\n"},
        {"a malformed line's answer", rpc::error(nullptr, ErrorCode::ParseError, "Parse error: the line is not JSON."),
         R"({"error":{"code":-32700,"message":"Parse error: the line is not JSON."},"id":null,"jsonrpc":"2.0"})"
         "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(rpc::line_of(c.message), c.line) << c.what;
}

TEST(AgentWireBytes, an_answer_is_matched_by_its_numeric_id_and_nothing_else_is) {
    struct Case {
        std::string line;
        std::optional<std::uint64_t> id;
        bool request;
    };
    // Both ends number their own requests, so an id of 5 next to a method is the agent's request
    // and must not be matched to the client's call 5. The string "5" and -1 are no ids the client
    // could have given out, and the notification is neither answer nor request.
    const std::vector<Case> cases = {
        {R"({"id":5,"jsonrpc":"2.0","result":{}})", 5, false},
        {R"({"error":{"code":-32000,"message":"no"},"id":6,"jsonrpc":"2.0"})", 6, false},
        {R"({"id":"5","jsonrpc":"2.0","result":{}})", std::nullopt, false},  // the client numbers its calls
        {R"({"id":-1,"jsonrpc":"2.0","result":{}})", std::nullopt, false},
        {R"({"id":5,"jsonrpc":"2.0","method":"fs/read_text_file","params":{}})", std::nullopt, true},
        {R"({"jsonrpc":"2.0","method":"session/update","params":{}})", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const rpc::ReadLine read = rpc::read_line(c.line);
        // Stops here on a wrong kind, since the message has no meaning for the checks below unless
        // the line was parsed.
        ASSERT_EQ(read.kind, rpc::ReadLine::Kind::Message) << c.line;
        EXPECT_EQ(rpc::answer_id(read.message), c.id) << c.line;
        EXPECT_EQ(rpc::is_request(read.message), c.request) << c.line;
    }
    // A malformed line is no message at all: nothing to match and nothing to answer.
    EXPECT_EQ(rpc::read_line(R"({"id":5,"result":)").kind, rpc::ReadLine::Kind::Malformed);
}

TEST(CallIds, ids_count_from_one_and_an_answer_kept_aside_is_never_taken_for_a_later_call) {
    rpc::CallIds ids;
    EXPECT_EQ(ids.next(), 1u);
    ids.set_aside(1, Json{{"id", 1}, {"result", "late"}});
    ids.set_aside(2, Json{{"id", 2}, {"result", "early"}});  // came before request 2 was sent
    EXPECT_EQ(ids.set_aside_count(), 2u);
    // Handing out id 2 discards the answer already kept for 2, so the count falls from 2 to 1 and
    // the new call cannot be given that early answer. The late answer to 1 stays.
    EXPECT_EQ(ids.next(), 2u);
    EXPECT_EQ(ids.set_aside_count(), 1u);
    // Offers twice as many distinct ids as may be kept, so the count has to stop at the bound
    // instead of growing with what the agent sends.
    for (std::uint64_t id = 100; id < 100 + 2 * rpc::CallIds::kMaxSetAside; ++id) ids.set_aside(id, Json::object());
    EXPECT_EQ(ids.set_aside_count(), rpc::CallIds::kMaxSetAside);
}

TEST(AgentWireShapes, what_one_end_writes_the_other_reads_back) {
    EXPECT_EQ(agent_wire::session_id_of(agent_wire::new_session_result("zeph-1")), "zeph-1");
    // A session id of the wrong type gives no value rather than a converted one.
    EXPECT_EQ(agent_wire::session_id_of(Json{{"sessionId", 3}}), std::nullopt);
    EXPECT_EQ(agent_wire::prompt_text(agent_wire::prompt_params("s", "do it")["prompt"]), "do it");
    // Text blocks are joined by a blank line and the image block is skipped without leaving a gap,
    // so "a" and "b" give "a\n\nb".
    EXPECT_EQ(agent_wire::prompt_text(Json::array({Json{{"type", "text"}, {"text", "a"}}, Json{{"type", "image"}},
                                                   Json{{"type", "text"}, {"text", "b"}}})),
              "a\n\nb");
    EXPECT_EQ(agent_wire::prompt_text(Json("not a list")), std::nullopt);
}

}  // namespace
}  // namespace velto
