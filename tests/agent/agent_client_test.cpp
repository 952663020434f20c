/*
 * Drives the agent client against a scripted fake agent and checks both ends: what the client
 * returns or streams, and what the fake recorded of its start and of the lines it received. A test
 * writes the scenario (what the fake does on each method), starts a client, and opens a session
 * before it runs a turn. The client counts its request ids from 1, so initialize is 1, session/new
 * is 2 and the first prompt is 3; many scripted lines rely on that. The slot is shared with the
 * client: it holds the agent's pid and is empty once that agent is gone.
 */
#include "agent/agent_client.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent_error.h"
#include "agent/agent_launch.h"
#include "agent/agent_program.h"
#include "common/utf8.h"
#include "tests/agent/agent_test_support.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::act;
using test::fake_agent_path;
using test::line;
using test::process_gone;
using test::wait_until;

// Collects what a turn streams, in order of arrival. The callbacks capture this, so a Stream must
// stay where it was made: the callbacks of a copy would still fill the original.
struct Stream {
    std::vector<std::string> texts, tools;
    std::function<void(const std::string&)> on_text = [this](const std::string& t) { texts.push_back(t); };
    std::function<void(const std::string&)> on_tool = [this](const std::string& t) { tools.push_back(t); };
};

class AgentClientTest : public test::AgentFixture {
protected:
    // Hands over the fixture's timing as it stands at this moment, so a test sets its limits
    // before calling this.
    Result<AgentClient> start(const std::string& workspace) {
        return AgentClient::start(fake_agent_path(), workspace, "gw-key", slot, timing);
    }
    Result<TurnResult> turn(AgentClient& client, Stream& stream, const std::string& prompt = "do it") {
        return client.prompt_stream(prompt, stream.on_text, stream.on_tool);
    }
};

// Starts the fake with a session or fails the test.
#define START_WITH_SESSION(client)                      \
    auto client##_r = start(ws);                        \
    ASSERT_TRUE(client##_r.ok()) << client##_r.error(); \
    AgentClient client = std::move(client##_r).value(); \
    {                                                   \
        auto sid = client.new_session(ws);              \
        ASSERT_TRUE(sid.ok()) << sid.error();           \
    }

TEST_F(AgentClientTest, the_first_line_to_every_agent_is_the_initialize_request_byte_for_byte) {
    scenario();
    for (int i = 0; i < 2; ++i) {
        // The client is dropped at the end of each round, while received() holds the lines of both
        // runs. Two equal entries show that the ids start again at 1 with every new client.
        auto client = start(ws);
        ASSERT_TRUE(client.ok()) << client.error();
    }
    const std::string init =
        R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true}},"protocolVersion":1}})";
    EXPECT_EQ(received(), (std::vector<std::string>{init, init}));
}

TEST_F(AgentClientTest, the_agent_starts_in_the_workspace_with_its_three_variables_over_the_inherited_ones) {
    ::setenv("ZEPH_MODEL", "someone/else", 1);
    ::setenv("AI_GATEWAY_API_KEY", "inherited", 1);
    ::setenv("VELTO_TEST_MARK", "kept", 1);
    scenario();
    auto client = start(ws);
    ASSERT_TRUE(client.ok()) << client.error();
    const Json start = record().start;
    EXPECT_EQ(start["argv"], Json::array({fake_agent_path().string(), "acp"}));
    EXPECT_EQ(start["cwd"], ws);
    EXPECT_EQ(start["env"]["GIT_CEILING_DIRECTORIES"], git_ceiling_for(ws));
    EXPECT_EQ(start["env"]["AI_GATEWAY_API_KEY"], "gw-key");
    EXPECT_EQ(start["env"]["ZEPH_MODEL"], "zai/glm-5.3-flash");
    EXPECT_EQ(start["env"]["VELTO_TEST_MARK"], "kept");
    // The pid in the slot must be the one the fake recorded for itself, so the slot names the
    // agent and not some process in between.
    EXPECT_EQ(slot->get(), std::optional<std::uint32_t>(static_cast<std::uint32_t>(recorded_pid())));
}

TEST_F(AgentClientTest, an_empty_key_leaves_an_inherited_one_and_a_chosen_model_replaces_the_default) {
    ::setenv("AI_GATEWAY_API_KEY", "inherited", 1);
    test::write_text(home.path() / ".zeph" / "settings.json", R"({"model": " llama3.2 ", "permission_mode": "auto"})");
    scenario();
    auto client = AgentClient::start(fake_agent_path(), ws, "", slot, timing);
    ASSERT_TRUE(client.ok()) << client.error();
    EXPECT_EQ(record().start["env"]["AI_GATEWAY_API_KEY"], "inherited");
    // The model from the settings file is used with the spaces around it removed.
    EXPECT_EQ(record().start["env"]["ZEPH_MODEL"], "llama3.2");
    // The key is compared as it was given to start, not as the agent sees it: "" matches here
    // although the agent runs with an inherited key.
    EXPECT_TRUE(client->started_for(ws, ""));
    EXPECT_FALSE(client->started_for(ws, "new-key"));
    EXPECT_FALSE(client->started_for("/elsewhere", ""));
}

TEST_F(AgentClientTest, an_empty_workspace_starts_no_agent) {
    scenario();
    auto client = start("");
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error(), kNoWorkspace);
    EXPECT_FALSE(slot->get().has_value());
}

TEST_F(AgentClientTest, an_agent_that_cannot_start_fails_with_the_spawn_text) {
    scenario();
    auto missing = AgentClient::start(dir / "no-such-zeph", ws, "", slot, timing);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "zeph acp spawn failed: No such file or directory (os error 2)");
    auto no_folder = start((dir / "no-such-folder").string());
    ASSERT_FALSE(no_folder.ok());
    // rfind with position 0 can match only at the start, so this is a prefix check. The program
    // exists here and the folder does not, and the failure still reads as a spawn failure.
    EXPECT_EQ(no_folder.error().rfind("zeph acp spawn failed: ", 0), 0u) << no_folder.error();
    EXPECT_FALSE(slot->get().has_value());
}

TEST_F(AgentClientTest, an_unanswered_initialize_times_out_and_the_agent_is_killed_and_reaped) {
    timing.init_limit = 1s;
    // An empty action list leaves initialize unanswered, and "hang" keeps the fake alive, so only
    // the client's own limit can end the call.
    scenario({{"on", {{"initialize", Json::array()}}}, {"at_end", "hang"}});
    // start() returns only after the timeout, when the slot is empty again. It runs on another
    // thread so that this one can catch the pid while the agent still lives.
    auto starting = std::async(std::launch::async, [&] { return start(ws); });
    std::optional<std::uint32_t> pid;
    ASSERT_TRUE(wait_until([&] { return (pid = slot->get()).has_value(); }));
    auto client = starting.get();
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error(), "zeph acp 'initialize' timed out");
    EXPECT_FALSE(slot->get().has_value());
    EXPECT_TRUE(wait_until([&] { return process_gone(*pid); }));
}

TEST_F(AgentClientTest, an_error_answer_reports_the_agent_message_as_one_line_cut_to_200_bytes) {
    std::string long_message, cut_message;
    // Each é takes two bytes: 120 of them make 240 bytes, and a cut at 200 leaves 100 whole
    // characters.
    for (int i = 0; i < 120; ++i) long_message += "\xC3\xA9";  // é
    for (int i = 0; i < 100; ++i) cut_message += "\xC3\xA9";
    // In JSON the opening {"data":" takes 9 bytes, so a cut at 200 keeps 191 of these 250 letters
    // and loses the closing quote and brace.
    const std::string long_data(250, 'd');
    struct Case {
        const char* name;
        Json error;
        std::string reported;
    };
    // A message with more than white space in it is reported, each line break and the spaces
    // around it folded into one space. Otherwise the JSON of the whole error takes its place,
    // under the same limit of 200 bytes.
    const Case cases[] = {
        {"the message, cut on a character boundary", {{"code", 1}, {"message", long_message}}, cut_message},
        {"the message without its line breaks",
         {{"code", -32000}, {"message", "The AI gateway failed.\n  Try later.\n"}},
         "The AI gateway failed. Try later."},
        {"no message: the JSON", {{"code", 5}}, R"({"code":5})"},
        {"a blank message: the JSON", {{"code", 5}, {"message", " \n"}}, R"({"code":5,"message":" \n"})"},
        {"a long error without a message: its JSON cut",
         {{"data", long_data}},
         cut_bytes(R"({"data":")" + long_data + "\"}", 200)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scenario({{"on", {{"initialize", {act("error", {{"error", c.error}})}}}}});
        auto client = start(ws);
        ASSERT_FALSE(client.ok());
        EXPECT_EQ(client.error(), "zeph acp 'initialize' error: " + c.reported);
    }
}

TEST_F(AgentClientTest, an_agent_that_exits_during_a_call_ends_it_at_once) {
    // With an hour's limit, a result within 60 seconds can only come from noticing the agent's
    // exit.
    timing.init_limit = std::chrono::hours(1);
    scenario({{"on", {{"initialize", {act("exit", {{"status", 3}})}}}}});
    const auto began = std::chrono::steady_clock::now();
    auto client = start(ws);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error(), "zeph acp died (channel closed)");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
}

TEST_F(AgentClientTest, noise_on_the_agent_output_is_skipped_and_what_follows_still_counts) {
    // Blank lines, plain text, bytes that are not UTF-8, JSON that is no object and one overlong
    // line all come before the real answer. That answer has spaces around it and ends in \r\n,
    // which must not spoil it.
    scenario({{"on",
               {{"initialize",
                 {act("send", {{"line", ""}}), act("send", {{"line", "   \t"}}), act("send", {{"line", "not json"}}),
                  act("send", {{"hex", "7b 22 61 22 3a 22 ff fe 22 7d 0a"}}),  // {"a":"\xff\xfe"} not UTF-8
                  act("send", {{"line", "[1,2,3]"}}), act("send", {{"line", "17"}}),
                  act("bulk", {{"byte", "z"}, {"count", 3 << 20}}),  // a 3 MiB line of garbage
                  act("send", {{"raw", "  {\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}  \r\n"}})}},
                {"session/new", {line(R"({"id":"x","result":{}})"), act("answer")}}}}});
    auto client = start(ws);
    ASSERT_TRUE(client.ok()) << client.error();
    auto sid = client->new_session(ws);
    ASSERT_TRUE(sid.ok()) << sid.error();
    // The object with the text id "x" was sent first. Had it been taken for the answer, its empty
    // result would have given no sessionId and the call would have failed.
    EXPECT_EQ(*sid, "fake-session");
}

TEST_F(AgentClientTest, a_late_answer_is_set_aside_and_never_taken_for_a_newer_call) {
    scenario({{"on",
               {{"x/slow", Json::array()},
                {"x/next",
                 {line(R"({"id":2,"jsonrpc":"2.0","result":{"late":true}})"),
                  act("answer", {{"result", {{"fresh", true}}}})}}}}});
    auto client = start(ws);
    ASSERT_TRUE(client.ok()) << client.error();
    // Initialize took id 1, so this call is 2 and the next is 3. The script sends the answer to 2
    // only once 3 is being waited for; it must be dropped by its id, not handed to whichever call
    // is open.
    auto slow = client->call("x/slow", Json::object(), 100ms);
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error(), "zeph acp 'x/slow' timed out");
    auto next = client->call("x/next", {{"n", 1}}, 3s);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(*next, Json({{"fresh", true}}));
}

TEST_F(AgentClientTest, an_answer_that_comes_before_its_request_is_not_taken_for_it) {
    // The line with id 2 comes while initialize (id 1) is waiting, before session/new has taken
    // that id. If the client kept answers for later, new_session would pick up {"early":true} and
    // find no sessionId in it.
    scenario({{"on", {{"initialize", {line(R"({"id":2,"jsonrpc":"2.0","result":{"early":true}})"), act("answer")}}}}});
    auto client = start(ws);
    ASSERT_TRUE(client.ok()) << client.error();
    auto sid = client->new_session(ws);
    ASSERT_TRUE(sid.ok()) << sid.error();
    EXPECT_EQ(*sid, "fake-session");
}

TEST_F(AgentClientTest, notifications_while_a_call_waits_are_discarded_not_kept_for_the_next_turn) {
    scenario({{"on", {{"session/new", {act("chunk", {{"text", "early"}}), act("answer")}}}}});
    START_WITH_SESSION(client);
    Stream stream;
    auto result = turn(client, stream);
    ASSERT_TRUE(result.ok()) << result.error();
    // The chunk was sent during session/new. If it were queued, it would appear here as the first
    // text of the turn.
    EXPECT_EQ(result->text, "");
    EXPECT_TRUE(stream.texts.empty());
}

TEST_F(AgentClientTest, sessions_open_in_the_given_folder_and_a_failed_open_keeps_the_old_one) {
    // A "#2" after the method scripts the second request of that kind. The first session/new has
    // no script here and gets the fake's usual answer, so the client already holds a session when
    // the two failures come.
    scenario({{"on",
               {{"session/new#2", {act("answer", {{"result", {{"sessionId", 5}}}})}},
                {"session/new#3", {act("error", {{"error", {{"code", -32000}, {"message", "no"}}}})}}}}});
    auto started = start(ws);
    ASSERT_TRUE(started.ok()) << started.error();
    AgentClient client = std::move(started).value();
    EXPECT_FALSE(client.has_session());
    auto sid = client.new_session(ws);
    ASSERT_TRUE(sid.ok()) << sid.error();
    EXPECT_TRUE(client.has_session());
    EXPECT_EQ(received().at(1),
              R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":")" + ws + R"(","mcpServers":[]}})");

    struct Case {
        const char* error;
    };
    // The order follows the script: the second open answers with a number as sessionId, which
    // counts as none, and the third with an error.
    const Case failures[] = {{"session/new returned no sessionId"}, {"zeph acp 'session/new' error: no"}};
    for (const auto& c : failures) {
        auto again = client.new_session("");
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error(), c.error);
        // The old session must survive, or one failed open would leave the client unable to run
        // another turn.
        EXPECT_TRUE(client.has_session());
    }
}

TEST_F(AgentClientTest, an_unanswered_session_open_times_out) {
    timing.session_limit = 150ms;
    scenario({{"on", {{"session/new", Json::array()}}}});
    auto client = start(ws);
    ASSERT_TRUE(client.ok()) << client.error();
    auto sid = client->new_session(ws);
    ASSERT_FALSE(sid.ok());
    EXPECT_EQ(sid.error(), "zeph acp 'session/new' timed out");
    EXPECT_FALSE(client->has_session());
}

TEST_F(AgentClientTest, a_turn_without_a_session_fails_at_once_and_uses_no_id) {
    scenario();
    auto started = start(ws);
    ASSERT_TRUE(started.ok()) << started.error();
    Stream stream;
    auto result = turn(*started, stream);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "no active session (call new_session first)");
    ASSERT_TRUE(started->new_session(ws).ok());
    // The refused turn wrote no line and took no id, so session/new is both the second line
    // received and id 2.
    EXPECT_EQ(parse_json(received().at(1)).value()["id"], 2);
}

TEST_F(AgentClientTest, the_prompt_line_is_written_byte_for_byte_with_the_text_unchanged) {
    scenario();
    START_WITH_SESSION(client);
    Stream stream;
    ASSERT_TRUE(turn(client, stream, " hello \"q\"\n\xC3\xA9 ").ok());
    ASSERT_TRUE(turn(client, stream, "").ok());
    const auto lines = received();
    // Two lines come from the macro (initialize and session/new) and two from the turns, so the
    // prompts are at index 2 and 3. The empty prompt is sent like any other.
    ASSERT_EQ(lines.size(), 4u);
    // In this raw string \n is the two characters of the JSON escape, which keeps the request on
    // one line. The é goes out as UTF-8 bytes, and the spaces at both ends are kept.
    EXPECT_EQ(
        lines[2],
        R"({"id":3,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":" hello \"q\"\né ","type":"text"}],"sessionId":"fake-session"}})");
    EXPECT_EQ(
        lines[3],
        R"({"id":4,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"","type":"text"}],"sessionId":"fake-session"}})");
}

TEST_F(AgentClientTest,
       chunks_and_tool_titles_stream_in_order_and_the_agent_diagnostics_are_dropped_and_steps_part_the_kept_reply) {
    // Three chunks carry the agent's own diagnostics and must not reach the reply. Also passed
    // over are a text that is a number, an update kind that is a number or only begins like a
    // known one, and an update that is no object. The last chunk comes under another method name
    // and still counts, because its params.update has the right shape.
    const Json actions = {
        act("chunk", {{"text", "Hello"}}),
        act("chunk", {{"text", "…skill discovery warning…"}}),
        act("tool", {{"title", "Read file"}}),
        act("chunk", {{"text", ", "}}),
        act("chunk", {{"text", "12 diagnostics omitted"}}),
        act("chunk", {{"text", "ZEPH_TRACE step"}}),
        act("tool"),
        act("update", {{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"text", 7}}}}}}),
        act("update", {{"update", {{"sessionUpdate", "tool_call_update"}, {"title", "ignored"}}}}),
        act("update", {{"update", {{"sessionUpdate", "agent_message_chunk_more"}, {"content", {{"text", "no"}}}}}}),
        act("update", {{"update", {{"sessionUpdate", 3}}}}),
        line(R"({"method":"session/update","params":{"update":"odd"}})"),
        line(
            R"({"jsonrpc":"2.0","method":"other/method","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"world"}}}})"),
        act("answer"),
    };
    scenario({{"on", {{"session/prompt", actions}}}});
    START_WITH_SESSION(client);
    Stream stream;
    auto result = turn(client, stream);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(stream.texts, (std::vector<std::string>{"Hello", ", ", "world"}));
    // The tool call scripted without a title comes through as "working", so each call is shown
    // with some text. The tool_call_update is not a new call and adds nothing.
    EXPECT_EQ(stream.tools, (std::vector<std::string>{"Read file", "working"}));
    // The kept reply starts a paragraph after each tool call; the streamed chunks stay as they came.
    EXPECT_EQ(result->text, "Hello\n\n, \n\nworld");
    // No usage came, neither in an update nor in the answer, and that gives an empty object, not
    // null.
    EXPECT_EQ(result->usage, Json::object());
}

TEST_F(AgentClientTest, the_usage_of_a_turn_follows_the_answer_and_the_last_update) {
    const Json used1 = {{"input", 10}}, used2 = {{"input", 20}};
    const Json cost1 = {{"amount", 0.5}}, cost2 = {{"amount", 0.0123}};
    struct Case {
        const char* name;
        Json actions;
        Json usage;
    };
    // An update replaces the one before it as a whole: after used 10 with cost 0.5, an update with
    // only used 20 gives a null cost, not 0.5. A usage in the answer is taken just as it is, with
    // no missing member filled in, unless it is null.
    const std::vector<Case> cases = {
        {"nothing", {act("answer")}, Json::object()},
        {"one update",
         {act("usage", {{"used", used1}, {"cost", cost1}}), act("answer")},
         {{"cost", cost1}, {"used", used1}}},
        {"only the second update counts, a missing member is null",
         {act("usage", {{"used", used1}, {"cost", cost1}}), act("usage", {{"used", used2}}), act("answer")},
         {{"cost", nullptr}, {"used", used2}}},
        {"the answer's usage wins",
         {act("usage", {{"used", used1}}), act("answer", {{"result", {{"usage", {{"cost", cost2}}}}}})},
         {{"cost", cost2}}},
        {"a null usage in the answer falls back to the update",
         {act("usage", {{"cost", cost2}}), act("answer", {{"result", {{"usage", nullptr}}}})},
         {{"cost", cost2}, {"used", nullptr}}},
        {"an answer that is not an object", {act("answer", {{"result", 5}})}, Json::object()},
    };
    Json on = Json::object();
    // The cases run as successive turns of one session, and the fake counts prompts from 1, so
    // case 0 is scripted as "session/prompt#1". Sharing the client also shows that usage is not
    // carried over: the fifth case ends with a cost, and the sixth must still give {}.
    for (std::size_t i = 0; i < cases.size(); ++i) on["session/prompt#" + std::to_string(i + 1)] = cases[i].actions;
    scenario({{"on", on}});
    START_WITH_SESSION(client);
    for (const auto& c : cases) {
        Stream stream;
        auto result = turn(client, stream);
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
        EXPECT_EQ(result->usage, c.usage) << c.name;
    }
}

TEST_F(AgentClientTest, an_error_answer_ends_the_turn_even_with_a_result) {
    // The final line carries the prompt's id 3 with both an error and a result; the error decides.
    scenario({{"on",
               {{"session/prompt",
                 {act("chunk", {{"text", "shown"}}), line(R"({"error":{"code":5},"id":3,"result":{}})")}}}}});
    START_WITH_SESSION(client);
    Stream stream;
    auto result = turn(client, stream);
    ASSERT_FALSE(result.ok());
    // This error has no message, so its JSON is shown. A turn's failure has its own prefix, unlike
    // the "zeph acp '<method>' error" that other calls use.
    EXPECT_EQ(result.error(), R"(zeph prompt error: {"code":5})");
    // What was streamed before the error has already reached the callback and is not taken back.
    EXPECT_EQ(stream.texts, std::vector<std::string>{"shown"});
}

TEST_F(AgentClientTest, answers_to_other_ids_do_not_end_the_turn) {
    // The prompt's id is the number 3. Passed over are another id, the text "3", -3, 3.5, a bare
    // id with neither result nor error, and an id with a method, which is the agent's own request.
    // If one of them ended the turn, the chunk after them would be missing from the reply.
    scenario({{"on",
               {{"session/prompt",
                 {line(R"({"id":2,"result":{"x":1}})"), line(R"({"id":"3","result":{}})"),
                  line(R"({"id":-3,"error":{}})"), line(R"({"id":3.5,"result":{}})"), line(R"({"id":3})"),
                  line(R"({"id":3,"method":"x/ask"})"), act("chunk", {{"text", "still here"}}), act("answer")}}}}});
    START_WITH_SESSION(client);
    Stream stream;
    auto result = turn(client, stream);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->text, "still here");
}

TEST_F(AgentClientTest, an_agent_that_dies_mid_turn_ends_it_and_its_exit_can_be_seen) {
    // The long budget leaves the agent's death as the only thing that can end this turn in good
    // time.
    timing.turn_budget = std::chrono::hours(1);
    scenario({{"on", {{"session/prompt", {act("chunk", {{"text", "partial"}}), act("exit", {{"status", 7}})}}}}});
    START_WITH_SESSION(client);
    Stream stream;
    auto result = turn(client, stream);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "zeph acp died mid-turn");
    EXPECT_EQ(stream.texts, std::vector<std::string>{"partial"});
    std::optional<int> status;
    // The end of the agent's output may be noticed before its exit status can be collected, so the
    // status is polled for and not expected at the first try.
    EXPECT_TRUE(wait_until([&] {
        auto exited = client.try_exit();
        if (exited.ok()) status = *exited;
        return status.has_value();
    }));
    EXPECT_EQ(status, 7);
    EXPECT_FALSE(slot->get().has_value()) << "a reaped id may soon name another process";
}

TEST_F(AgentClientTest, an_agent_that_dies_leaving_its_output_open_still_ends_the_wait) {
    timing.turn_budget = std::chrono::hours(1);
    timing.init_limit = std::chrono::hours(1);
    // The child left behind keeps the agent's output open, so the agent's death brings no end of
    // file. The client has to notice the exit itself, in a turn and in a plain call alike.
    scenario({{"on",
               {{"session/prompt", {act("leave_child", {{"seconds", 60}}), act("exit")}},
                {"x/die", {act("leave_child", {{"seconds", 60}}), act("exit")}}}}});
    // Each round starts a fresh agent, since the one before has died. The first round waits in a
    // turn, the second in call(), and the two report the death in different words.
    for (int round = 0; round < 2; ++round) {
        START_WITH_SESSION(client);
        const auto began = std::chrono::steady_clock::now();
        std::string error;
        if (round == 0) {
            Stream stream;
            auto result = turn(client, stream);
            ASSERT_FALSE(result.ok());
            error = result.error();
        } else {
            auto result = client.call("x/die", Json::object(), std::chrono::hours(1));
            ASSERT_FALSE(result.ok());
            error = result.error();
        }
        EXPECT_EQ(error, round == 0 ? "zeph acp died mid-turn" : "zeph acp died (channel closed)");
        // The child was told to stay for 60 seconds, so a shorter wait shows that neither its end
        // nor the hour's limit let the client go.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
    }
    // The children may outlive their agents, so their pids are read back from the record and
    // killed here, to leave no process behind after the test.
    std::ifstream in(files.record);
    std::string entry;
    while (std::getline(in, entry)) {
        auto v = parse_json(entry);
        if (v && v->contains("child")) ::kill((*v)["child"].get<pid_t>(), SIGKILL);
    }
}

TEST_F(AgentClientTest, the_turn_budget_is_fixed_when_the_prompt_is_sent) {
    timing.turn_budget = 300ms;
    timing.turn_slice = 40ms;
    // The first prompt gets silence. The second gets 900 chunks, 1000 microseconds apart, or about
    // 900 ms against a budget of 300 ms: if each chunk renewed the budget, the turn would reach
    // its answer and succeed.
    scenario({{"on",
               {{"session/prompt#1", Json::array()},
                // Chunks keep coming for about three budgets before the answer.
                {"session/prompt#2", {act("chunks", {{"count", 900}, {"interval_us", 1000}}), act("answer")}}}}});
    START_WITH_SESSION(client);
    for (int i = 0; i < 2; ++i) {
        Stream stream;
        auto result = turn(client, stream);
        ASSERT_FALSE(result.ok());
        // The sentence is fixed text: it says 1800s although the budget here is 300 ms, so a
        // change of timing does not change it.
        EXPECT_EQ(result.error(), "zeph turn exceeded the 1800s budget");
    }
    EXPECT_FALSE(client.try_exit().value().has_value()) << "the agent is left running";
}

TEST_F(AgentClientTest, a_request_carrying_the_prompt_id_is_answered_and_does_not_end_the_turn) {
    test::write_text(home.path() / ".zeph" / "settings.json",
                     R"({"permission_mode":"auto","permission":{"bash":{"*":"allow","sudo *":"deny"}}})");
    const Json permission = {
        {"sessionId", "fake-session"},
        {"toolCall", {{"kind", "execute"}, {"rawInput", {{"command", "ls"}}}, {"toolCallId", "t1"}}},
        {"options",
         {{{"kind", "allow_once"}, {"name", "Allow"}, {"optionId", "yes"}},
          {{"kind", "reject_once"}, {"name", "Reject"}, {"optionId", "no"}}}}};
    // The agent numbers its own requests, so its id 3 may equal that of the prompt in progress.
    // The method is what marks the line as a request: it must be answered under the same id while
    // the turn goes on.
    scenario({{"on",
               {{"session/prompt",
                 {act("request", {{"id", 3}, {"method", "session/request_permission"}, {"params", permission}}),
                  act("request", {{"id", 0}, {"method", "x/unknown"}}), act("chunk", {{"text", "after"}}),
                  act("answer")}}}}});
    START_WITH_SESSION(client);
    Stream stream;
    auto result = turn(client, stream);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->text, "after");
    const auto lines = received();
    // Three lines are the client's own requests (initialize, session/new, the prompt), and the
    // last two are its answers to the agent.
    ASSERT_EQ(lines.size(), 5u);
    // The settings allow bash commands other than sudo ones, so "ls" gets the option whose kind is
    // allow_once. What goes back is that option's optionId, "yes", not its kind or name.
    EXPECT_EQ(lines[3], R"({"id":3,"jsonrpc":"2.0","result":{"outcome":{"optionId":"yes","outcome":"selected"}}})");
    EXPECT_EQ(lines[4], R"({"error":{"code":-32601,"message":"method not found"},"id":0,"jsonrpc":"2.0"})");
}

TEST_F(AgentClientTest, the_agent_requests_are_answered_while_a_turn_waits_and_notifications_are_not) {
    test::write_text(home.path() / ".zeph" / "settings.json",
                     R"({"permission_mode":"auto","permission":{"bash":{"*":"allow","sudo *":"deny"}}})");
    test::write_text(std::filesystem::path(ws) / "in.txt", "inside\n");
    // A second folder that is not under the workspace, to show that reading is limited to the
    // workspace.
    test::TempDir outside;
    test::write_text(outside / "secret.txt", "secret");
    // This call has no rawInput; the command stands in its title alone.
    const Json sudo = {{"sessionId", "fake-session"},
                       {"toolCall", {{"kind", "execute"}, {"title", "sudo reboot"}, {"toolCallId", "t1"}}},
                       {"options",
                        {{{"kind", "allow_once"}, {"name", "Allow"}, {"optionId", "yes"}},
                         {{"kind", "reject_once"}, {"name", "Reject"}, {"optionId", "no"}}}}};
    // The agent's ids 1 and 2 repeat ids the client has used for its own requests, and each must
    // still be answered. The last line has a method but no id, so it is a notification and gets no
    // answer.
    scenario(
        {{"on",
          {{"session/prompt",
            {act("request", {{"id", 0}, {"method", "session/request_permission"}, {"params", sudo}}),
             act("request", {{"id", 1},
                             {"method", "fs/read_text_file"},
                             {"params", {{"sessionId", "fake-session"}, {"path", ws + "/in.txt"}}}}),
             act("request", {{"id", 2},
                             {"method", "fs/read_text_file"},
                             {"params", {{"sessionId", "fake-session"}, {"path", (outside / "secret.txt").string()}}}}),
             act("request",
                 {{"id", 4},
                  {"method", "fs/write_text_file"},
                  {"params", {{"sessionId", "fake-session"}, {"path", ws + "/out.txt"}, {"content", "made"}}}}),
             line(R"({"jsonrpc":"2.0","method":"x/notice","params":{}})"), act("answer")}}}}});
    START_WITH_SESSION(client);
    Stream stream;
    auto result = turn(client, stream);
    ASSERT_TRUE(result.ok()) << result.error();

    const auto lines = received();
    ASSERT_EQ(lines.size(), 7u) << "four answers, none for the notification";
    // "sudo reboot" fits both "*" (allow) and "sudo *" (deny). The deny must win, so the reject
    // option goes back.
    EXPECT_EQ(parse_json(lines[3]).value()["result"]["outcome"]["optionId"], "no");
    EXPECT_EQ(parse_json(lines[4]).value()["result"], Json({{"content", "inside\n"}}));
    const Json refused = parse_json(lines[5]).value();
    EXPECT_EQ(refused["id"], 2);
    // In JSON-RPC -32602 means invalid params: the method is known, but this path is not accepted.
    // The refusal goes to the agent as an error answer, and the turn still ends well.
    EXPECT_EQ(refused["error"]["code"], -32602);
    EXPECT_EQ(lines[6], R"({"id":4,"jsonrpc":"2.0","result":{}})");
    // The empty result above says only that the request was accepted; this checks that the client
    // wrote the file itself.
    EXPECT_EQ(test::read_text(std::filesystem::path(ws) / "out.txt"), "made");
}

TEST_F(AgentClientTest, requests_while_initialize_waits_are_answered_too) {
    // The request arrives before the answer to initialize. An agent that waits for its reply
    // before going on would otherwise block the start until the limit. The method is not one the
    // client knows, so the reply is an error.
    scenario({{"on", {{"initialize", {act("request", {{"id", 0}, {"method", "terminal/create"}}), act("answer")}}}}});
    auto client = start(ws);
    ASSERT_TRUE(client.ok()) << client.error();
    EXPECT_EQ(received().at(1), R"({"error":{"code":-32601,"message":"method not found"},"id":0,"jsonrpc":"2.0"})");
}

TEST_F(AgentClientTest, a_chunk_of_megabytes_arrives_whole) {
    // 3 << 20 is 3,145,728 bytes, far more than one read from a pipe brings. The line must be put
    // together in full before it is parsed, and must reach the callback as a single chunk.
    const std::size_t big = 3 << 20;
    scenario({{"on", {{"session/prompt", {act("chunk", {{"text", "m"}, {"repeat", big}}), act("answer")}}}}});
    START_WITH_SESSION(client);
    Stream stream;
    auto result = turn(client, stream);
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_EQ(stream.texts.size(), 1u);
    EXPECT_EQ(stream.texts[0], std::string(big, 'm'));
    EXPECT_EQ(result->text.size(), big);
}

TEST_F(AgentClientTest, dropping_the_client_kills_the_agent_empties_the_slot_and_reaps_it) {
    // "hang" keeps the agent from leaving by itself when its input closes, so its end below must
    // come from the client's kill.
    scenario({{"at_end", "hang"}});
    auto started = start(ws);
    ASSERT_TRUE(started.ok()) << started.error();
    AgentClient moved = std::move(started).value();  // a moved client still owns the agent
    const long pid = recorded_pid();
    EXPECT_EQ(moved.pid(), static_cast<std::uint32_t>(pid));
    EXPECT_EQ(slot->get(), std::optional<std::uint32_t>(static_cast<std::uint32_t>(pid)));
    // Moving the client must not have ended the agent: it still runs here, so what follows is the
    // doing of the drop alone.
    EXPECT_FALSE(moved.try_exit().value().has_value());
    { AgentClient gone = std::move(moved); }
    EXPECT_FALSE(slot->get().has_value());
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); }));
}

TEST_F(AgentClientTest, replacing_a_client_keeps_the_new_agent_in_the_slot) {
    scenario({{"at_end", "hang"}});
    auto first = start(ws);
    ASSERT_TRUE(first.ok()) << first.error();
    AgentClient live = std::move(first).value();
    const std::uint32_t old_pid = live.pid();
    auto second = start(ws);
    ASSERT_TRUE(second.ok()) << second.error();
    const std::uint32_t new_pid = second->pid();
    // By now the shared slot holds the new pid. Ending the old agent must therefore clear the slot
    // only if it still holds the old pid; clearing it regardless would leave the live agent
    // without an entry.
    live = std::move(second).value();  // the old agent goes
    EXPECT_EQ(slot->get(), std::optional<std::uint32_t>(new_pid));
    EXPECT_TRUE(wait_until([&] { return process_gone(old_pid); }));
    EXPECT_FALSE(live.try_exit().value().has_value());
}

TEST_F(AgentClientTest, an_agent_that_stops_reading_its_input_does_not_hold_a_call_past_its_limit) {
    // After its answer the fake stops reading, so whatever is sent next stays in the pipe.
    scenario({{"on", {{"initialize", {act("answer"), act("hang")}}}}});
    auto client = start(ws);
    ASSERT_TRUE(client.ok()) << client.error();
    // One MiB is more than a pipe holds by default, so the write stalls part of the way. The limit
    // of the call has to cover the writing as well as the wait for an answer.
    const Json big = {{"blob", std::string(1 << 20, 'b')}};
    auto result = client->call("x/big", big, 200ms);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "zeph acp write failed: the agent did not read its input in time");
    // Half a line went out, so the agent cannot be spoken to any more: it was killed.
    EXPECT_TRUE(wait_until([&] {
        auto exited = client->try_exit();
        return exited.ok() && exited->has_value();
    }));
}

TEST_F(AgentClientTest, writing_to_an_agent_that_has_gone_fails_with_the_write_text) {
    scenario({{"on", {{"initialize", {act("answer"), act("exit")}}}}});
    auto client = start(ws);
    ASSERT_TRUE(client.ok()) << client.error();
    // Waiting until the exit has been collected makes sure that the call below writes to a process
    // that is really gone.
    ASSERT_TRUE(wait_until([&] {
        auto exited = client->try_exit();
        return exited.ok() && exited->has_value();
    }));
    // A write to a closed pipe raises SIGPIPE, which by default ends the whole process. An error
    // can come back here only if that signal is kept from doing so.
    auto result = client->call("x/any", Json::object(), 1s);
    ASSERT_FALSE(result.ok());
    // The pipe is gone (write failed) or, should the write still slip in, the channel is closed.
    EXPECT_TRUE(result.error() == "zeph acp write failed: Broken pipe (os error 32)" ||
                result.error() == "zeph acp died (channel closed)")
        << result.error();
}

// The user's own command line: a shell that notes its arguments, then runs the fake as told.
AgentProgram own_agent(const std::filesystem::path& args_file, std::vector<std::string> extra_args,
                       std::vector<std::pair<std::string, std::string>> env = {}) {
    AgentCommand command;
    command.program = "/bin/sh";
    // After the script, sh -c takes the next argument as $0, so "agent" only fills that place and
    // "$@" holds just the extra arguments. exec puts the fake in the shell's place under the same
    // pid, so the process the client watches is the fake itself. The paths stand in single quotes
    // and must not contain one.
    command.args = {
        "-c", "printf '%s\\n' \"$@\" > '" + args_file.string() + "'; exec '" + fake_agent_path().string() + "' acp",
        "agent"};
    for (auto& a : extra_args) command.args.push_back(a);
    command.env = std::move(env);
    AgentProgram agent;
    agent.program = command.program;
    agent.command = command;
    agent.name = "sh";
    return agent;
}

TEST_F(AgentClientTest, another_agent_gets_exactly_its_own_arguments_and_variables_and_no_key_of_ours) {
    ::unsetenv("AI_GATEWAY_API_KEY");
    ::unsetenv("ZEPH_MODEL");
    scenario(
        {{"on",
          {{"initialize",
            {act("answer",
                 {{"result", {{"agentInfo", {{"name", "other"}, {"version", "2.0"}}}, {"protocolVersion", 1}}}})}}}}});
    const auto args_file = dir / "args.txt";
    const AgentProgram agent =
        own_agent(args_file, {"--flag", "two words"}, {{"AGENT_HOME", "/x"}, {"GIT_CEILING_DIRECTORIES", "/"}});
    auto client = AgentClient::start(agent, ws, "gw-key", slot, timing);
    ASSERT_TRUE(client.ok()) << client.error();
    // The shell prints one argument per line, so "two words" on a single line shows that it was
    // passed as one argument and not split at the space.
    EXPECT_EQ(test::read_text(args_file), "--flag\ntwo words\n");
    const Json env = record().start["env"];
    EXPECT_EQ(env["AGENT_HOME"], "/x");
    EXPECT_EQ(env["GIT_CEILING_DIRECTORIES"], git_ceiling_for(ws)) << "the workspace's ceiling is ours to set";
    // Both variables were unset at the top, so one found here could only have been added by the
    // client, which was given a key in the call.
    EXPECT_FALSE(env.contains("AI_GATEWAY_API_KEY"));
    EXPECT_FALSE(env.contains("ZEPH_MODEL"));
    EXPECT_EQ(client->agent_info(), (Json{{"name", "other"}, {"version", "2.0"}}));
    EXPECT_TRUE(client->started_for(ws, "gw-key", agent.command));
    // Workspace and key are the same as before; the command alone differs, and that is enough for
    // the client not to fit.
    EXPECT_FALSE(client->started_for(ws, "gw-key", AgentCommand{}));

    // Its failures carry its own name, not zeph's.
    auto missing = AgentClient::start(
        AgentProgram{.program = dir / "nope", .command = {(dir / "nope").string(), {}, {}}, .name = "nope"}, ws, "",
        slot, timing);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "nope spawn failed: No such file or directory (os error 2)");
}

TEST_F(AgentClientTest, a_cancelled_turn_sends_session_cancel_drops_late_pieces_and_refuses_late_permissions) {
    // The script waits for the cancel before it sends anything more, so the chunk, the tool call
    // and the permission request after it are sure to be late. It then answers the prompt, which
    // lets the turn end without force.
    scenario({{"on",
               {{"session/prompt",
                 {act("chunk", {{"text", "early"}}), act("await_cancel"), act("chunk", {{"text", "late"}}),
                  act("tool", {{"title", "late tool"}}),
                  act("request", {{"id", "perm-1"},
                                  {"method", "session/request_permission"},
                                  {"params",
                                   {{"options", Json::array({{{"kind", "allow_once"}, {"optionId", "y"}}})},
                                    {"toolCall", {{"kind", "edit"}, {"title", "a.txt"}}}}}}),
                  act("answer", {{"result", {{"stopReason", "cancelled"}}}})}}}}});
    START_WITH_SESSION(client);
    auto cancel = std::make_shared<CancelToken>();
    std::vector<std::string> texts, tools;
    std::vector<Json> steps;
    // The cancel comes from inside the text callback, so "early" has been delivered and the pieces
    // the agent sends afterwards have not.
    const TurnHooks hooks{[&](const std::string& t) {
                              texts.push_back(t);
                              cancel->cancel();
                          },
                          [&](const std::string& t) { tools.push_back(t); },
                          [&](const Json& e) { steps.push_back(e); }};
    auto turn = client.prompt_stream("go", hooks, TurnOptions{.cancel = cancel});
    // A cancelled turn is a success with a flag, not an error, and it keeps the text that came
    // before the cancel.
    ASSERT_TRUE(turn.ok()) << turn.error();
    EXPECT_TRUE(turn->cancelled);
    EXPECT_FALSE(turn->ended_by_force);
    EXPECT_EQ(turn->stop_reason, "cancelled");
    EXPECT_EQ(turn->text, "early");
    EXPECT_EQ(texts, std::vector<std::string>{"early"});
    EXPECT_TRUE(tools.empty());
    EXPECT_TRUE(steps.empty());
    const auto lines = received();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"fake-session"}})"),
              lines.end());
    // The only option on offer would allow the edit, so the reply picks none and gives the outcome
    // "cancelled". The id is a text here and must go back as the same text.
    EXPECT_EQ(sent_with_id("perm-1"),
              (Json{{"id", "perm-1"}, {"jsonrpc", "2.0"}, {"result", {{"outcome", {{"outcome", "cancelled"}}}}}}));
    // The agent lives on for the next turn.
    auto exited = client.try_exit();
    ASSERT_TRUE(exited.ok());
    EXPECT_FALSE(exited->has_value());
}

TEST_F(AgentClientTest, an_agent_that_ignores_the_cancel_is_ended_with_its_group_once_the_grace_is_over) {
    timing.cancel_grace = 300ms;
    // The agent leaves a child for 300 seconds and then hangs, so neither process goes away by
    // itself while the test is watching.
    scenario(
        {{"on",
          {{"session/prompt", {act("leave_child", {{"seconds", 300}}), act("chunk", {{"text", "x"}}), act("hang")}}}}});
    START_WITH_SESSION(client);
    auto cancel = std::make_shared<CancelToken>();
    // Tool and step hooks may be left null; only the text hook is needed to set off the cancel.
    const TurnHooks hooks{[&](const std::string&) { cancel->cancel(); }, nullptr, nullptr};
    const auto began = std::chrono::steady_clock::now();
    auto turn = client.prompt_stream("go", hooks, TurnOptions{.cancel = cancel});
    ASSERT_TRUE(turn.ok()) << turn.error();
    EXPECT_TRUE(turn->cancelled);
    EXPECT_TRUE(turn->ended_by_force);
    // The agent must be given its whole grace, here 300 ms, to end the turn itself before force is
    // used.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
    EXPECT_FALSE(slot->get().has_value());
    // The child's pid is known only from the fake's record, and -1 stands for none found. The
    // check after the loop stops the test if the child was never started, since its absence later
    // would then prove nothing.
    long child = -1;
    std::ifstream in(files.record);
    for (std::string l; std::getline(in, l);)
        if (auto j = parse_json(l); j && j->contains("child")) child = (*j)["child"].get<long>();
    ASSERT_GT(child, 0);
    // A killed agent stays behind as a zombie until its status is collected, so each try calls
    // try_exit before it looks for the pid. The child must be gone too, which shows that the whole
    // group was ended and not the agent alone.
    EXPECT_TRUE(wait_until([&] {
        (void)client.try_exit();  // reaps it
        return process_gone(recorded_pid()) && process_gone(child);
    }));
}

}  // namespace
}  // namespace velto
