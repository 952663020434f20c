// zeph in its protocol mode, driven over pipes against a scripted gateway.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/wait.h"
#include "tests/zeph/zeph_fixture.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using ZephAcp = ZephFixture;

// The messages of a turn as short lines, in wire order.
std::vector<std::string> story(const std::vector<Json>& messages) {
    // The shape of a message picks its line: a session/update first, then a result, then an error.
    // A tool call takes two lines, its title when announced and its status when updated.
    std::vector<std::string> out;
    for (const auto& m : messages) {
        if (m.value("method", "") == "session/update") {
            const Json& u = m["params"]["update"];
            const std::string kind = u.value("sessionUpdate", "");
            if (kind == "agent_message_chunk") out.push_back("text " + u["content"].value("text", ""));
            else if (kind == "tool_call") out.push_back("tool " + u.value("title", ""));
            else if (kind == "tool_call_update") out.push_back("tool " + u.value("status", ""));
            else if (kind == "usage_update") out.push_back("used " + u["used"].dump());
            else out.push_back("update " + kind);
        } else if (m.contains("result")) {
            out.push_back("end " + m["result"].value("stopReason", ""));
        } else if (m.contains("error")) {
            out.push_back("error " + m["error"].value("message", ""));
        } else {
            out.push_back("other " + m.dump());
        }
    }
    return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(ZephAcp, initialize_session_new_and_unknown_methods_are_answered_by_the_protocol) {
    // The handshake and session/new are themselves under test, so this child starts with no
    // session open.
    zeph = std::make_unique<ZephChild>(home.path(), ws);
    const auto init = zeph->until_answer(zeph->request("initialize", {{"protocolVersion", 1}}));
    // until_answer returns all it saw up to the answer, so a size of 1 means nothing was sent
    // ahead of it.
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0]["result"]["protocolVersion"], 1);
    EXPECT_TRUE(init[0]["result"]["agentCapabilities"].is_object());

    zeph->send_line("this is not json");
    auto parse_error = zeph->next();
    ASSERT_TRUE(parse_error);
    EXPECT_EQ((*parse_error)["error"]["code"], -32700);
    // No id can be read from a line that does not parse, so the error carries null, as JSON-RPC
    // requires.
    EXPECT_TRUE((*parse_error)["id"].is_null());

    // An unknown notification asks for nothing; an unknown request gets -32601 with its own id.
    zeph->notify("acme/ping", Json::object());
    // If the notification had drawn a reply, next() would return that one and the id check would
    // fail. The string id has to come back as a string.
    zeph->send_line(R"({"id":"req-7","jsonrpc":"2.0","method":"acme/frobnicate","params":{}})");
    auto unknown = zeph->next();
    ASSERT_TRUE(unknown);
    EXPECT_EQ((*unknown)["id"], "req-7");
    EXPECT_EQ((*unknown)["error"]["code"], -32601);

    // A folder that does not exist counts as invalid parameters, -32602, and the process goes on
    // serving.
    const auto missing = zeph->until_answer(
        zeph->request("session/new", {{"cwd", (ws / "nope").string()}, {"mcpServers", Json::array()}}));
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0]["error"]["code"], -32602);

    // The same folder twice: sessions are told apart by id, not by folder.
    const auto a =
        zeph->until_answer(zeph->request("session/new", {{"cwd", ws.string()}, {"mcpServers", Json::array()}}));
    const auto b =
        zeph->until_answer(zeph->request("session/new", {{"cwd", ws.string()}, {"mcpServers", Json::array()}}));
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_TRUE(a[0]["result"]["sessionId"].is_string());
    EXPECT_NE(a[0]["result"]["sessionId"], b[0]["result"]["sessionId"]);

    // A prompt for a session that was not opened is answered with an error and starts no turn.
    const auto stray =
        zeph->until_answer(zeph->request("session/prompt", {{"sessionId", "zeph-none"}, {"prompt", Json::array()}}));
    ASSERT_EQ(stray.size(), 1u);
    EXPECT_EQ(stray[0]["error"]["code"], -32602);
    // finish() closes standard input, so status 0 shows that end of input is a normal way to stop.
    EXPECT_EQ(zeph->finish(), 0);
}

TEST_F(ZephAcp, a_turn_reads_edits_and_runs_a_command_with_chunks_tools_and_usage_on_the_wire_in_order) {
    write_text(ws / "notes.txt", "one\n");
    // The text event is inserted before the tool call events of the same reply, so its chunk must
    // appear on the wire before the usage and the tool lines.
    gateway.push([] {
        auto r = call_tools({{"read_file", {{"path", "notes.txt"}}}}, 100, 0.001);
        r.events.insert(r.events.begin(), text_event("Reading."));
        return r;
    }());
    gateway.push(call_tools({{"write_file", {{"path", "notes.txt"}, {"content", "one\ntwo\n"}}}}, 150));
    gateway.push(
        call_tools({{"run_command", {{"command", "wc -l < notes.txt; echo key=[$AI_GATEWAY_API_KEY]"}}}}, 180, 0.002));
    gateway.push(answer({"Done: ", "2 lines."}, 200, 0.003));
    start();

    const auto messages = turn("Add a line to notes.txt and count the lines.");
    // used is a running total: 100, then 100 + 150 = 250, then 250 + 180 = 430, then 430 + 200 =
    // 630. Each reply reports its usage before its tool calls run, and a call is completed before
    // the next request is made.
    const std::vector<std::string> expected = {
        "text Reading.",  "used 100",     "tool Read notes.txt",
        "tool completed", "used 250",     "tool Write notes.txt",
        "tool completed", "used 430",     "tool Run wc -l < notes.txt; echo key=[$AI_GATEWAY_API_KEY]",
        "tool completed", "text Done: ",  "text 2 lines.",
        "used 630",       "end end_turn",
    };
    EXPECT_EQ(story(messages), expected);
    ASSERT_FALSE(messages.empty());
    // The last message is the answer, which has a result and no params, so the loop stops one
    // short of it.
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) EXPECT_EQ(messages[i]["params"]["sessionId"], session);

    // Cost adds up over the turn and comes back with the answer.
    const Json& usage = messages.back()["result"]["usage"];
    EXPECT_EQ(usage["used"], 630);
    // 0.001 + 0.002 + 0.003 = 0.006; the second reply names no cost and adds nothing. Sums of
    // doubles are compared with a tolerance, not for equality.
    EXPECT_NEAR(usage["cost"]["amount"].get<double>(), 0.006, 1e-12);
    EXPECT_EQ(usage["cost"]["currency"], "USD");
    const auto usages = updates_of_kind(messages, "usage_update");
    // One update per model reply: three with tool calls and the final answer.
    ASSERT_EQ(usages.size(), 4u);
    EXPECT_NEAR(usages[0]["cost"]["amount"].get<double>(), 0.001, 1e-12);

    // The work happened and every result went back to the model.
    EXPECT_EQ(read_text(ws / "notes.txt"), "one\ntwo\n");
    const auto requests = gateway.requests();
    // Each round of tool results causes one more request, so three rounds and the first prompt
    // make four.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(tool_messages(requests[1]).at(0)["content"], "one\n");
    // Requests carry the whole conversation, so the last one holds the results of all three calls;
    // index 2 is the command, after the read and the write.
    const std::string ran = tool_messages(requests[3]).at(2)["content"];
    EXPECT_TRUE(contains(ran, "exit status 0")) << ran;
    EXPECT_TRUE(contains(ran, "2\n")) << ran;
    // The key is for the gateway only, never for commands the model runs.
    EXPECT_TRUE(contains(ran, "key=[]")) << ran;
    for (const auto& r : requests) {
        EXPECT_EQ(r.authorization, "Bearer test-key");
        EXPECT_EQ(r.body["model"], "test/model-1");
        EXPECT_EQ(r.body["stream"], true);
        EXPECT_EQ(r.body["tools"].size(), 3u);
        EXPECT_EQ(r.body["messages"][0]["role"], "system");
    }
    // Message 0 is the system message, so the user's prompt is message 1.
    EXPECT_EQ(requests[0].body["messages"][1]["content"], "Add a line to notes.txt and count the lines.");
}

TEST_F(ZephAcp, a_denied_sudo_command_never_runs_and_the_model_is_told_which_rule_denied_it) {
    // The first command begins with sudo, the second hides it behind &&. A rule matched just
    // against the start of the whole string would let the second through, and its touch would
    // leave ran-too behind. Both files must be absent, so a command is refused as a whole and not
    // run up to its denied part.
    gateway.push(call_tools({{"run_command", {{"command", "sudo true; touch ran-anyway"}}},
                             {"run_command", {{"command", "touch ran-too && sudo true"}}}}));
    gateway.push(answer({"I could not do that."}));
    start();

    const auto messages = turn("Reboot the machine.");
    // Both calls come in one reply, so one usage line precedes them. A refusal is a failed tool,
    // not a failed turn: the model is asked again and the turn ends normally.
    EXPECT_EQ(story(messages),
              (std::vector<std::string>{"used 10", "tool Run sudo true; touch ran-anyway", "tool failed",
                                        "tool Run touch ran-too && sudo true", "tool failed",
                                        "text I could not do that.", "used 20", "end end_turn"}));
    EXPECT_FALSE(fs::exists(ws / "ran-anyway"));
    EXPECT_FALSE(fs::exists(ws / "ran-too"));
    // The second request is the one that carries the tool results back to the model.
    const auto told = tool_messages(gateway.requests().at(1));
    ASSERT_EQ(told.size(), 2u);
    for (const auto& t : told) {
        const std::string text = t["content"];
        EXPECT_TRUE(contains(text, "Denied")) << text;
        EXPECT_TRUE(contains(text, "\"sudo *\"")) << text;
    }
}

TEST_F(ZephAcp, paths_that_leave_the_workspace_are_refused_and_nothing_outside_is_read_or_written) {
    write_text(root.path() / "secret.txt", "TOP-SECRET");
    // This link gives a path with no .. in it that still leads outside, so a check on the text of
    // the name alone would miss it.
    fs::create_directory_symlink(root.path(), ws / "up");
    // The three reads reach for the same file by a parent step, a link and an absolute path. The
    // two writes name files that do not exist yet, so the check has to work for targets still to
    // be created.
    gateway.push(call_tools({{"read_file", {{"path", "../secret.txt"}}},
                             {"read_file", {{"path", "up/secret.txt"}}},
                             {"read_file", {{"path", (root.path() / "secret.txt").string()}}},
                             {"write_file", {{"path", "../outside.txt"}, {"content", "x"}}},
                             {"write_file", {{"path", "up/outside.txt"}, {"content", "x"}}}}));
    gateway.push(answer({"Refused."}));
    start();

    const auto messages = turn("Read the secret.");
    ASSERT_FALSE(messages.empty());
    // Refused paths are reported to the model as tool results, so the turn still ends with a
    // normal answer.
    EXPECT_EQ(messages.back()["result"]["stopReason"], "end_turn");
    EXPECT_EQ(updates_of_kind(messages, "tool_call").size(), 5u);
    for (const auto& u : updates_of_kind(messages, "tool_call_update")) EXPECT_EQ(u["status"], "failed");
    EXPECT_FALSE(fs::exists(root.path() / "outside.txt"));
    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& t : tool_messages(requests[1])) {
        const std::string text = t["content"];
        EXPECT_TRUE(contains(text, "leaves the workspace")) << text;
    }
    // The whole request is searched, so the file's text would be found in whichever message it had
    // slipped into.
    EXPECT_FALSE(contains(requests[1].body.dump(), "TOP-SECRET"));
}

TEST_F(ZephAcp, cancel_while_the_model_streams_ends_the_turn_as_cancelled_and_the_session_goes_on) {
    // The idle limit is set far beyond the test's needs; otherwise the stalled reply could end as
    // a gateway fault before the cancel arrives.
    write_settings({{"gateway_idle_ms", 60000}});
    ScriptedReply stalls;
    stalls.events = {text_event("Thinking")};
    stalls.hang = true;
    gateway.push(stalls);
    gateway.push(answer({"Back again."}));
    start();

    // turn() would wait for the answer, which does not come until the cancel, so the request is
    // sent on its own.
    const auto id = zeph->request("session/prompt", prompt_params("Think hard."));
    // Waiting for the first chunk makes sure the model is already streaming when the cancel goes
    // out.
    auto first = zeph->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(story({*first}), std::vector<std::string>{"text Thinking"});
    cancel_turn(id);

    const auto again = turn("Still there?");
    // The total is 10, not more: the cancelled reply reported no usage and added none.
    EXPECT_EQ(story(again), (std::vector<std::string>{"text Back again.", "used 10", "end end_turn"}));
    // What the user saw of the cancelled answer is part of the conversation.
    const Json history = gateway.requests().at(1).body["messages"];
    // Messages 0 and 1 are the system message and the first prompt, so the partial answer is at 2,
    // ahead of the new prompt.
    EXPECT_EQ(history[2]["role"], "assistant");
    EXPECT_EQ(history[2]["content"], "Thinking");
}

TEST_F(ZephAcp, cancel_while_a_command_runs_stops_it_and_answers_cancelled) {
    // With a limit of 60 s the time limit cannot stop the 30 s sleep first, so the end of the turn
    // must come from the cancel.
    write_settings({{"command_timeout_ms", 60000}});
    gateway.push(call_tools({{"run_command", {{"command", "sleep 30; touch finished"}}}}));
    start();

    const auto id = zeph->request("session/prompt", prompt_params("Wait a while."));
    std::vector<Json> seen;
    // Reads up to the announcement of the tool call. If that does not come, next() returns nothing
    // at its timeout, the loop ends and the assertion below fails.
    while (auto m = zeph->next()) {
        seen.push_back(*m);
        if (!updates_of_kind({*m}, "tool_call").empty()) break;
    }
    ASSERT_EQ(updates_of_kind(seen, "tool_call").size(), 1u);
    cancel_turn(id);
    EXPECT_FALSE(fs::exists(ws / "finished"));
    // After the cancel the model is not asked again, so the first request stays the only one.
    EXPECT_EQ(gateway.request_count(), 1u);
}

// A scripted reply paired with the exact sentence its turn must end with. The name serves only to
// label failures.
struct GatewayFault {
    const char* name;
    ScriptedReply reply;
    const char* sentence;
};

// No events are set, so the body is the reply's content. It may be JSON or not; the table below
// uses both.
ScriptedReply http_error(int status, const std::string& body) {
    ScriptedReply r;
    r.status = status;
    r.raw = body;
    return r;
}

TEST_F(ZephAcp, each_gateway_fault_ends_its_turn_with_one_clear_sentence_and_the_session_keeps_serving) {
    // Both silent cases last this long, and their expected sentences quote the number, so the
    // three have to change together.
    write_settings({{"gateway_idle_ms", 1500}});
    ScriptedReply garbage;
    garbage.events = {"this is not json at all"};
    ScriptedReply cut;
    cut.events = {text_event("Half an ans")};
    cut.cut_off = true;
    // Nothing is sent at all, unlike stalls below, which sends some text first. Whether the reply
    // had begun decides between the two sentences about silence.
    ScriptedReply silent;
    silent.hang = true;
    ScriptedReply stalls;
    stalls.events = {text_event("I was about to")};
    stalls.hang = true;
    ScriptedReply html;
    html.content_type = "text/html";
    html.raw = "<html>maintenance</html>";
    // The events just run out after the text and nothing marks the answer as finished. This counts
    // as the same fault as a cut connection.
    ScriptedReply unfinished;
    unfinished.events = {text_event("No ending")};
    // The error text is quoted from either shape, an object with a message (401) or a plain string
    // (429). The HTML body of the 500 is left out of the sentence.
    const std::vector<GatewayFault> faults = {
        {"401", http_error(401, R"({"error":{"message":"Invalid API key"}})"),
         "The AI gateway refused the key (HTTP 401: Invalid API key)."},
        {"429", http_error(429, R"({"error":"slow down"})"),
         "The AI gateway is limiting requests right now (HTTP 429: slow down); try again in a little while."},
        {"500", http_error(500, "<html>oops</html>"), "The AI gateway failed (HTTP 500); try again later."},
        {"garbage", garbage, "The AI gateway sent a reply zeph could not read."},
        {"html instead of a stream", html, "The AI gateway sent a reply zeph could not read."},
        {"cut off", cut, "The AI gateway's reply stopped before it was complete."},
        {"ends without finishing", unfinished, "The AI gateway's reply stopped before it was complete."},
        {"silent", silent, "The AI gateway did not answer within 1500 ms, so zeph gave up on it."},
        {"silent mid-stream", stalls,
         "The AI gateway went silent in the middle of its reply for 1500 ms, so zeph gave up on it."},
    };
    // Replies are taken in the order pushed, one per turn. If zeph retried a failed request by
    // itself, it would use up the next fault and later turns would show the wrong sentence.
    for (const auto& f : faults) gateway.push(f.reply);
    // A gateway that holds the connection open after its last event is not waited for.
    ScriptedReply lingering = answer({"Fine now."});
    lingering.hang = true;
    gateway.push(lingering);
    start();

    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        const auto messages = turn("Hello?");
        ASSERT_FALSE(messages.empty());
        const Json& last = messages.back();
        // A gateway fault ends the turn as a JSON-RPC error, not as a result with a stop reason.
        EXPECT_EQ(last["error"]["code"], -32000);
        EXPECT_EQ(last["error"]["message"], f.sentence);
        // The sentence is also sent as text, so a client that shows just the chunks still displays
        // it. It is in the last chunk because cut or stalled replies have already sent part of an
        // answer.
        const auto chunks = updates_of_kind(messages, "agent_message_chunk");
        ASSERT_FALSE(chunks.empty());
        const std::string said = chunks.back()["content"]["text"];
        EXPECT_TRUE(contains(said, f.sentence)) << said;
    }
    // The same session answers after nine failed turns, and its total is 10, so those turns added
    // no usage.
    EXPECT_EQ(story(turn("Hello?")), (std::vector<std::string>{"text Fine now.", "used 10", "end end_turn"}));
}

TEST_F(ZephAcp, without_a_key_requests_carry_no_authorization_and_a_gateway_that_wants_one_says_so) {
    gateway.push(http_error(401, R"({"error":{"message":"Missing API key"}})"));
    gateway.push(answer({"Hello from a local model."}));
    gateway.push(answer({"Same, with another model."}));
    start("");
    const std::string url = gateway.base_url();  // http://127.0.0.1:<port>/v1
    // Cuts host and port out of the url: 7 characters of scheme in front, 3 of /v1 behind. With a
    // host and port of 14 characters the url has 24, and substr(7, 14) keeps just that part.
    const std::string host = url.substr(7, url.size() - 7 - 3);
    const std::string sentence = "The AI gateway at " + host +
                                 " asks for a key and none is set (HTTP 401: Missing API key): set the AI gateway key "
                                 "in VELTO's settings, or AI_GATEWAY_API_KEY.";
    // A failed turn says the sentence twice, as text and as the error, and has no usage line.
    EXPECT_EQ(story(turn("Hello?")), (std::vector<std::string>{"text " + sentence, "error " + sentence}));
    EXPECT_EQ(story(turn("Hello?")),
              (std::vector<std::string>{"text Hello from a local model.", "used 10", "end end_turn"}));
    // A model chosen while zeph runs counts from the next turn.
    write_settings({{"model", "llama3.2"}});
    EXPECT_EQ(story(turn("And now?")),
              (std::vector<std::string>{"text Same, with another model.", "used 10", "end end_turn"}));

    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) EXPECT_EQ(r.authorization, "");
    // The environment's ZEPH_MODEL applies until the settings name a model; from then on the
    // settings win, with no restart in between.
    EXPECT_EQ(requests[1].body["model"], "test/model-1");
    EXPECT_EQ(requests[2].body["model"], "llama3.2");
}

TEST_F(ZephAcp, malformed_and_oversized_prompts_get_clear_answers_and_the_session_keeps_serving) {
    gateway.push(answer({"Got it."}));
    start();

    // Invalid UTF-8 inside the line is replaced, not fatal.
    const std::string id = "901";
    // The line is put together by hand so that the broken bytes reach zeph unchanged. request() is
    // bypassed, so the id is fixed here and until_answer is given the same number.
    zeph->send_line(R"({"id":901,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"caf)" +
                    std::string("\xC3\x28\xFF") + R"(","type":"text"}],"sessionId":")" + session + "\"}}");
    const auto bad_utf8 = zeph->until_answer(901);
    EXPECT_EQ(story(bad_utf8), (std::vector<std::string>{"text Got it.", "used 10", "end end_turn"}));
    // C3 opens a two-byte sequence but 28 is a plain parenthesis, so C3 alone becomes U+FFFD and
    // the parenthesis stays. FF is not valid anywhere in UTF-8 and becomes a second U+FFFD.
    EXPECT_EQ(gateway.requests().at(0).body["messages"][1]["content"], "caf\xEF\xBF\xBD(\xEF\xBF\xBD");

    // 600 * 1024 = 614400 one-byte characters, the number quoted in the error. The line itself is
    // accepted; the limit hit here is the one on the prompt.
    const auto huge = turn(std::string(600 * 1024, 'x'));
    ASSERT_FALSE(huge.empty());
    EXPECT_EQ(huge.back()["error"]["code"], -32000);
    EXPECT_TRUE(contains(huge.back()["error"]["message"], "The prompt is too long (614400 bytes"));

    // A line beyond any sensible size is not read, but its request still gets an answer.
    zeph->send_line(R"({"id":902,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":")" +
                    std::string(9 * 1024 * 1024, 'y') + "\"}]}}");
    // The id stands at the start of the line, ahead of 9 MiB of text, and the error has to carry
    // it for until_answer to match. -32600 rejects the request as such, not its parameters.
    const auto overlong = zeph->until_answer(902);
    ASSERT_EQ(overlong.size(), 1u);
    EXPECT_EQ(overlong[0]["error"]["code"], -32600);

    // A prompt of nothing but spaces counts as empty and ends as a normal turn, with no usage line
    // because no model was asked.
    const auto empty = turn("   ");
    EXPECT_EQ(story(empty),
              (std::vector<std::string>{"text The prompt was empty, so there was nothing to do.", "end end_turn"}));
    // Of the four prompts just the first got as far as the gateway.
    EXPECT_EQ(gateway.request_count(), 1u);
}

TEST_F(ZephAcp, broken_tool_calls_endless_commands_and_floods_end_with_a_message_for_the_model) {
    // Each limit is met by one command: the time by the sleeps, the flood by yes, and the output
    // size by seq. 1 << 20 is the 1048576 in the expected flood message.
    write_settings({{"command_timeout_ms", 1500}, {"command_flood_bytes", 1 << 20}, {"command_output_bytes", 1000}});
    // A JSON string in place of an object supplies arguments that do not parse. The background
    // sleep can keep the output open after its shell is gone, so stopping the shell alone may not
    // end the wait. seq writes 588895 bytes, below the flood limit, so it runs on to exit 3 and
    // has its output shortened.
    gateway.push(call_tools({{"read_file", Json("{not json")},
                             {"launch_rocket", {{"target", "moon"}}},
                             {"run_command", {{"command", "sleep 30 & sleep 30"}}},
                             {"run_command", {{"command", "yes"}}},
                             {"run_command", {{"command", "seq 1 100000; exit 3"}}}}));
    gateway.push(answer({"Understood."}));
    start();

    const auto started = std::chrono::steady_clock::now();
    const auto messages = turn("Try things.");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back()["result"]["stopReason"], "end_turn");
    // Either sleep alone would take 30 s, so finishing within 15 s shows that the time limit
    // really stopped them.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));

    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto told = tool_messages(requests[1]);
    ASSERT_EQ(told.size(), 5u);
    const std::vector<std::string> expected = {
        "were not a JSON object",
        "There is no tool named \"launch_rocket\"",
        "stopped: the command was still running after its time limit of 1500 ms",
        "stopped: the command wrote more than 1048576 bytes of output",
        "exit status 3",
    };
    // Results come back in the order of the calls, so index i pairs each with its expected text.
    // The size bound leaves room for wording around the 1000 bytes of output that are kept.
    for (std::size_t i = 0; i < told.size(); ++i) {
        const std::string text = told[i]["content"];
        EXPECT_TRUE(contains(text, expected[i])) << text;
        EXPECT_LT(text.size(), 4000u);
    }
    EXPECT_TRUE(contains(told[4]["content"], "more bytes not shown"));
    // Arguments that were not JSON go back to the gateway as an empty object, so it accepts them.
    EXPECT_EQ(requests[1].body["messages"][2]["tool_calls"][0]["function"]["arguments"], "{}");
}

TEST_F(ZephAcp, the_step_limit_ends_a_turn_whose_model_never_stops_calling_tools) {
    // A step is one model reply together with its tool calls. Exactly two replies are scripted, so
    // a third request would find none waiting.
    write_settings({{"max_steps", 2}});
    gateway.push(call_tools({{"run_command", {{"command", "true"}}}}));
    gateway.push(call_tools({{"run_command", {{"command", "true"}}}}));
    start();

    const auto messages = turn("Loop forever.");
    // Reaching the limit is a result with its own stop reason, not an error. The closing sentence
    // is zeph's own, so it adds nothing to the total of 20.
    EXPECT_EQ(story(messages),
              (std::vector<std::string>{
                  "used 10", "tool Run true", "tool completed", "used 20", "tool Run true", "tool completed",
                  "text zeph stopped after 2 steps without a final answer; ask again to let it go on.",
                  "end max_turn_requests"}));
    EXPECT_EQ(gateway.request_count(), 2u);
}

}  // namespace
}  // namespace velto::test
