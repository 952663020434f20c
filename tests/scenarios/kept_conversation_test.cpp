// The chat kept across restarts, through the real work loop with the fake agent: the live agent
// loads the kept session when it says it can, else starts a new one and the conversation says so;
// each turn is kept as it ends, with the session it ran in; New conversation clears it and the
// agent goes on in a new session.
#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "state/conversation.h"
#include "supervisor/chat_queue.h"
#include "supervisor/kept_conversation.h"
#include "tests/supervisor/loop_fixture.h"

namespace velto::test {
namespace {

// Scripts the fake agent, seeds or clears the kept conversation, and compares three views of the
// same turns: the requests the agent recorded, the events sent to the window and the records read
// back. The scenario and the earlier turn are put in place before start(), so that the loop finds
// them when it opens its session. Each chat() then runs one turn to its end, after which the
// conversation is read. The session id in the last record shows which path was taken: "fake-old"
// for a loaded session, "fake-session" for a new one.
class KeptConversation : public LoopFixture {
protected:
    void SetUp() override {
        LoopFixture::SetUp();
        // The mode goes into both the live config and the saved file, so the two copies agree
        // before the loop starts.
        state.config->with([](Config& c) { c.mode = "foreground"; });
        ASSERT_TRUE(test::save_config(state.config->get()));
    }
    // A conversation kept by an earlier run: one turn in session "fake-old" of this agent.
    void keep_earlier_turn() {
        // The session carries the workspace of the current config, so the record describes a
        // session of this same agent in this same folder.
        ConversationRecord earlier{.kind = ConversationRecord::Kind::Turn,
                                   .at = 1700000000,
                                   .user = "what was it?",
                                   .parts = Json::array({{{"text", "It was blue."}}}),
                                   .session = AgentSession{"fake-old", "zeph", state.config->get().workspace}};
        ASSERT_TRUE(app.activity().conversation.record(earlier));
    }
    // The methods of the requests the agent received, in order.
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        // Lines that do not parse and messages without a method, such as plain answers, are
        // skipped. The record is read again on every call, which lets the helpers below serve as
        // wait conditions.
        for (const auto& line : read_fake_record(agent.record).received)
            if (auto m = parse_json(line); m && m->contains("method")) out.push_back((*m)["method"].get<std::string>());
        return out;
    }
    bool received(const std::string& method) const {
        const auto all = methods();
        return std::find(all.begin(), all.end(), method) != all.end();
    }
    std::size_t count(const std::string& method) const {
        const auto all = methods();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), method));
    }
    // Returns once the loop reports IDLE, so a read of the conversation right after it sees the
    // finished turn.
    void chat(const std::string& text) {
        ASSERT_TRUE(queue_chat_message(app.activity(), state.chat, text));
        ASSERT_TRUE(app.wait_for_status("IDLE", "turn done")) << dump();
    }
};

TEST_F(KeptConversation, the_live_agent_loads_the_kept_session_or_starts_fresh_and_says_so) {
    // Sent as the answer to initialize. Without this capability the loop must not send
    // session/load, which is the first case.
    const Json can_load = {{"agentCapabilities", {{"loadSession", true}}}, {"protocolVersion", 1}};
    struct Case {
        const char* what;
        Json on;
        bool loads;
        std::string session_after;
    };
    // Under "on", each method maps to a list of steps for the fake agent to play. The third case
    // announces loading but answers session/load with an error, so both requests are expected
    // there.
    const std::vector<Case> cases = {
        {"an agent without session loading", Json::object(), false, "fake-session"},
        {"an agent that loads it",
         {{"initialize", {{{"do", "answer"}, {"result", can_load}}}},
          {"session/load", {{{"do", "answer"}, {"result", nullptr}}}}},
         true,
         "fake-old"},
        {"an agent that no longer has it",
         {{"initialize", {{{"do", "answer"}, {"result", can_load}}}},
          {"session/load", {{{"do", "error"}, {"error", {{"code", -32002}, {"message", "no such session"}}}}}}},
         false,
         "fake-session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one fixture. Records, requests or events left by the case before would
        // upset the counts below.
        std::filesystem::remove(conversation_path());
        std::filesystem::remove(agent.record);
        app.clear_events();
        Json on = c.on;
        on["session/prompt"] = {{{"do", "chunk"}, {"text", "Still blue."}}, {{"do", "answer"}}};
        scenario({{"on", on}});
        keep_earlier_turn();
        start();
        // Only the loading case may stop waiting at session/load. In the refused case that request
        // comes first and session/new follows, so the wait has to last until the second one.
        ASSERT_TRUE(wait_until([&] { return received("session/new") || (c.loads && received("session/load")); }))
            << dump();
        chat("and now?");
        EXPECT_EQ(received("session/load"), c.on.contains("session/load"));
        EXPECT_EQ(received("session/new"), !c.loads);

        const auto notes = app.events_named("velto-chat-note");
        const auto kept = app.activity().conversation.read();
        if (c.loads) {
            EXPECT_TRUE(notes.empty());
            ASSERT_EQ(kept.size(), 2u);
        } else {
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_EQ(notes[0].payload["text"], kStartsFreshLine);
            // Three records: the earlier turn, the note, then the new turn. A loaded session has
            // no note and so keeps two.
            ASSERT_EQ(kept.size(), 3u);
            EXPECT_EQ(kept[1].kind, ConversationRecord::Kind::Note);
            EXPECT_EQ(kept[1].sentence, kStartsFreshLine);
        }
        // The new turn as the window showed it, with the session it ran in.
        const ConversationRecord& last = kept.back();
        EXPECT_EQ(last.user, "and now?");
        EXPECT_EQ(last.parts, Json::array({{{"text", "Still blue."}}}));
        EXPECT_EQ(last.outcome, "done");
        ASSERT_TRUE(last.session);
        EXPECT_EQ(last.session->id, c.session_after);
        EXPECT_EQ(last.session->agent, "zeph");
        // Ends this case's loop so the next one can start its own on the same fixture.
        stop_backend(app, state);
    }
}

TEST_F(KeptConversation, new_conversation_clears_it_and_the_agent_goes_on_in_a_new_session) {
    scenario({{"on",
               {{"session/prompt",
                 {{{"do", "tool"}, {"title", "Read notes"}},
                  {{"do", "chunk"}, {"text", "Done."}},
                  {{"do", "usage"}, {"used", 27}},
                  {{"do", "answer"}}}}}}});
    Dispatcher commands(app, state);
    register_all_commands(commands);
    start();
    ASSERT_TRUE(wait_until([&] { return received("session/new"); })) << dump();
    chat("first words");
    auto kept = app.activity().conversation.read();
    ASSERT_EQ(kept.size(), 1u);
    // The tool step and the text are separate parts, in the order the agent sent them. The
    // scripted usage of 27 is kept under "tokens".
    ASSERT_EQ(kept[0].parts.size(), 2u);
    EXPECT_EQ(kept[0].parts[0]["step"]["title"], "Read notes");
    EXPECT_EQ(kept[0].parts[1]["text"], "Done.");
    EXPECT_EQ(kept[0].usage, (Json{{"tokens", 27}}));
    auto shown = commands.dispatch("get_conversation", Json::object());
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(parse_json(*shown).value()["entries"][0]["user"], "first words");

    auto cleared = commands.dispatch("new_conversation", Json::object());
    ASSERT_TRUE(cleared && *cleared == R"({"ok":true})") << (cleared ? *cleared : cleared.error());
    EXPECT_TRUE(app.activity().conversation.read().empty());
    EXPECT_FALSE(app.events_named("velto-chat-clear").empty());
    // Counted, because received("session/new") has been true since the first session opened.
    ASSERT_TRUE(wait_until([&] { return count("session/new") == 2; })) << dump();
    EXPECT_EQ(agent_starts(), 1) << "the same agent goes on";
    EXPECT_TRUE(app.events_named("velto-chat-note").empty())
        << "a cleared conversation has nothing to start fresh from";

    // Drops the first turn's events before chat() waits for IDLE a second time.
    app.clear_events();
    chat("second words");
    kept = app.activity().conversation.read();
    // One record, not two: the second turn starts the conversation anew instead of joining the
    // cleared one.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].user, "second words");
}

}  // namespace
}  // namespace velto::test
