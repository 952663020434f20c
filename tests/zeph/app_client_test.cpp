// The app's own agent client driving our zeph: the same program the app ships, over the same pipes.
#include <gtest/gtest.h>

#include "agent/agent_client.h"
#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"
#include "tests/zeph/scripted_gateway.h"
#include "tests/zeph/zeph_fixture.h"

using namespace velto;
using namespace velto::test;

// One prompt is followed from end to end: the callbacks show what the client passes on, the file
// shows that the tool ran, and the recorded request shows what the gateway got.
TEST(AppClientWithZeph, a_streamed_turn_that_writes_a_file_reaches_the_callbacks_in_order) {
    TempHome home;
    TempDir root;
    // Symbolic links are resolved once here, so starting the agent, opening the session and
    // reading the file back all use the same real path.
    const auto ws = std::filesystem::canonical(root.path());
    ScriptedGateway gateway;
    // The gateway picks its port at run time, so the settings are written after it is up and
    // before the client starts zeph. Outside "auto" mode the policy allows only reading, and
    // write_file would be refused.
    write_text(home.path() / ".zeph/settings.json", dump_pretty(Json{{"gateway_url", gateway.base_url()},
                                                                     {"permission_mode", "auto"},
                                                                     {"permission", permission_policy()}}));
    // The single turn takes two model requests: the first is answered with the tool call, and the
    // second, made after the tool has run, with the text that ends the turn.
    gateway.push(call_tools({{"write_file", {{"path", "notes.txt"}, {"content", "from zeph"}}}}));
    gateway.push(answer({"Wrote ", "the notes."}, 42, 0.0123));

    auto pid_slot = std::make_shared<PidSlot>();
    auto client = velto::AgentClient::start(ZEPH_PROGRAM, ws.string(), "test-key", pid_slot, fast_timing());
    ASSERT_TRUE(client) << client.error();
    EXPECT_TRUE(pid_slot->get().has_value());
    ASSERT_TRUE(client->new_session(ws.string()));

    std::vector<std::string> seen;
    auto turn = client->prompt_stream(
        "write the notes", [&](const std::string& chunk) { seen.push_back("text:" + chunk); },
        [&](const std::string& title) { seen.push_back("tool:" + title); });
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ(turn->text, "Wrote the notes.");
    // One tool title and two text pieces make three entries. This is an ASSERT because the lines
    // below index into the vector.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].starts_with("tool:")) << seen[0];
    EXPECT_EQ(seen[1], "text:Wrote ");
    EXPECT_EQ(seen[2], "text:the notes.");
    // The tool-call reply was scripted without a cost, so the turn's amount is that of the second
    // reply alone.
    EXPECT_DOUBLE_EQ(turn->usage["cost"]["amount"].get<double>(), 0.0123);
    EXPECT_EQ(read_text(ws / "notes.txt"), "from zeph");
    // The key handed to start() has to arrive at the gateway as a bearer token.
    EXPECT_EQ(gateway.requests().at(0).authorization, "Bearer test-key");
}

// After a restart the app's client loads the session zeph kept: the replay of the earlier turns
// does not reach the callbacks again, and the next prompt reaches the model with them.
TEST(AppClientWithZeph, a_new_client_loads_the_kept_session_and_the_model_sees_the_earlier_turns) {
    TempHome home;
    TempDir root;
    const auto ws = std::filesystem::canonical(root.path());
    ScriptedGateway gateway;
    write_text(home.path() / ".zeph/settings.json", dump_pretty(Json{{"gateway_url", gateway.base_url()},
                                                                     {"permission_mode", "auto"},
                                                                     {"permission", permission_policy()}}));
    gateway.push(answer({"The sky is blue."}));
    gateway.push(answer({"Still blue."}));
    // Declared outside the block because the id must outlive the first client, which is destroyed
    // at the closing brace before the second one starts.
    std::string session;
    {
        auto first = velto::AgentClient::start(ZEPH_PROGRAM, ws.string(), "test-key", nullptr, fast_timing());
        ASSERT_TRUE(first) << first.error();
        EXPECT_TRUE(first->can_load_session());
        auto opened = first->new_session(ws.string());
        ASSERT_TRUE(opened) << opened.error();
        session = *opened;
        ASSERT_TRUE(first->prompt_stream(
            "what colour is the sky?", [](const std::string&) {}, [](const std::string&) {}));
    }
    auto second = velto::AgentClient::start(ZEPH_PROGRAM, ws.string(), "test-key", nullptr, fast_timing());
    ASSERT_TRUE(second) << second.error();
    auto loaded = second->load_session(session, ws.string());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(second->session_id(), session);
    std::vector<std::string> seen;
    auto turn = second->prompt_stream(
        "and now?", [&](const std::string& chunk) { seen.push_back(chunk); }, [](const std::string&) {});
    ASSERT_TRUE(turn) << turn.error();
    // An exact comparison: had the replay reached this callback, "The sky is blue." would be in
    // the list too.
    EXPECT_EQ(seen, std::vector<std::string>{"Still blue."}) << "the replay is not shown again";
    const auto requests = gateway.requests();
    // Two prompts, two requests: loading the session asks the model nothing.
    ASSERT_EQ(requests.size(), 2u);
    std::vector<std::string> asked;
    // Content that is not a string becomes empty text, so such a message still counts in the list
    // instead of making get() throw.
    for (const auto& m : requests[1].body["messages"])
        asked.push_back(m.value("role", "") + ":" + (m["content"].is_string() ? m["content"].get<std::string>() : ""));
    // The message at index 0 comes before the conversation and its text is left unchecked. The
    // other three are the kept question, the kept answer and the new prompt.
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[1], "user:what colour is the sky?");
    EXPECT_EQ(asked[2], "assistant:The sky is blue.");
    EXPECT_EQ(asked[3], "user:and now?");

    // A session it never kept: the load fails with the agent's sentence, and nothing is open.
    auto third = velto::AgentClient::start(ZEPH_PROGRAM, ws.string(), "test-key", nullptr, fast_timing());
    ASSERT_TRUE(third) << third.error();
    EXPECT_FALSE(third->load_session("zeph-ffffffffffffffff", ws.string()));
    EXPECT_FALSE(third->has_session());
}
