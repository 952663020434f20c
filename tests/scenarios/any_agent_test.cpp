// Whole-loop scenarios with an agent the user set: a quiet task as one session turn, Stop in chat,
// and the agent's steps in the conversation.
#include <gtest/gtest.h>

#include "agent/agent_launch.h"
#include "state/app_state.h"
#include "supervisor/chat_queue.h"
#include "tests/agent/agent_test_support.h"
#include "tests/supervisor/loop_fixture.h"
#include "tests/support/settings_file.h"

using namespace velto;
using namespace velto::test;

namespace {

// Adds a user-set agent to the loop fixture. Tests choose the agent and mode first, then script
// the fake agent, then start the loop. Afterwards they compare two views: what the agent recorded
// as received, and which events the app was sent.
class AnyAgent : public LoopFixture {
protected:
    // The fake agent as the user's own command line: it gets exactly the arguments given.
    void use_own_agent(std::vector<std::string> args = {"acp"},
                       std::vector<std::pair<std::string, std::string>> env = {}) {
        state.config->with([&](Config& c) { c.agent = {fake_agent_path().string(), std::move(args), std::move(env)}; });
        // A failed ASSERT in a helper leaves only the helper. The test body goes on, with the
        // failure recorded.
        ASSERT_TRUE(test::save_config(state.config->get()));
    }
    void foreground() {
        state.config->with([](Config& c) { c.mode = "foreground"; });
        ASSERT_TRUE(test::save_config(state.config->get()));
    }
    std::vector<std::string> received() const { return read_fake_record(agent.record).received; }
    // Matches part of the raw JSON line, so the patterns in the tests depend on key order and on
    // there being no spaces.
    bool received_line(const std::string& part) const {
        for (auto& l : received())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    // The names of the chat's events in order ("chunk:<text>", "tool:<title>:<status>", "usage").
    std::vector<std::string> chat_events() const {
        // Other events are skipped, so an exact comparison with this list also proves that no
        // further chunk, tool or usage event was sent.
        std::vector<std::string> out;
        for (auto& e : app.events()) {
            if (e.name == "velto-chat-chunk") out.push_back("chunk:" + e.payload["text"].get<std::string>());
            if (e.name == "velto-chat-tool")
                out.push_back("tool:" + e.payload["title"].get<std::string>() + ":" +
                              e.payload["status"].get<std::string>());
            if (e.name == "velto-chat-usage") out.push_back("usage");
        }
        return out;
    }
};

// Passes a session update through as written, for tests that need exact fields such as the
// toolCallId.
Json tool_update(Json update) { return act("update", {{"update", std::move(update)}}); }

}  // namespace

TEST_F(AnyAgent, a_quiet_task_for_another_agent_is_one_session_turn_in_the_workspace_and_its_text_the_outcome) {
    use_own_agent({"acp"}, {{"AGENT_TOKEN", "t0k"}});
    scenario({{"on",
               {{"session/prompt",
                 {act("chunk", {{"text", "I'll tidy "}}), act("chunk", {{"text", "the notes."}}),
                  act("tool", {{"title", "Edit notes.md"}}), act("chunk", {{"text", "Tidied."}}),
                  act("answer", {{"result", {{"stopReason", "end_turn"}}}})}}}}});
    // The spaces around the prompt are there to be checked: the agent must receive them untrimmed.
    answer_plans({{{"type", "prompt"}, {"channel", "background"}, {"title", "Tidy"}, {"prompt", " tidy up "}}});
    start();
    expect_status("DONE", "done: Tidy");
    expect_status("WORKING", "done quietly \u2014 nothing needed from you");

    const auto stored = read_app_state();
    ASSERT_TRUE(stored.last_outcome);
    EXPECT_TRUE(stored.last_outcome->ok);
    // The words before and after the agent's step stay apart.
    EXPECT_TRUE(stored.last_outcome->summary.starts_with("I'll tidy the notes.\n\nTidied.\nbefore: "))
        << stored.last_outcome->summary;

    // Started as the user set it: their arguments only, their variable, no gateway key of ours.
    const auto record = read_fake_record(agent.record);
    // Compared as a whole array, so a single argument added to the user's own would fail here.
    EXPECT_EQ(record.start["argv"], Json::array({fake_agent_path().string(), "acp"}));
    EXPECT_EQ(record.start["env"]["AGENT_TOKEN"], "t0k");
    // Git reads this variable as a limit on how far up it looks for a repository, so the agent's
    // git commands do not pick up one above the workspace.
    EXPECT_EQ(record.start["env"]["GIT_CEILING_DIRECTORIES"], git_ceiling_for(state.config->get().workspace));
    EXPECT_TRUE(received_line(R"("method":"session/new","params":{"cwd":")" + state.config->get().workspace + "\""));
    // The prompt goes as it came; a quiet task shows nothing in the chat.
    EXPECT_TRUE(received_line(R"("prompt":[{"text":" tidy up ","type":"text"}])"));
    EXPECT_TRUE(app.events_named("velto-chat-chunk").empty());
    EXPECT_TRUE(app.events_named("velto-chat-clear").empty());
    // The agent goes with the task.
    ASSERT_TRUE(wait_until([&] { return process_gone(record.start["pid"].get<long>()); }));
}

TEST_F(AnyAgent, a_quiet_task_that_the_agent_answers_without_a_word_or_that_outlives_the_deadline_fails) {
    use_own_agent();
    // Two of the cases send text and must fail all the same: words alone are no success. The
    // refusal fails by its stop reason, the hung turn because no answer comes.
    struct Case {
        const char* name;
        Json prompt_actions;
        std::string failure;
    } cases[] = {
        {"no word", Json::array({act("answer", {{"result", {{"stopReason", "end_turn"}}}})}),
         "fake_agent ended its turn without a word"},
        {"refusal",
         Json::array({act("chunk", {{"text", "no"}}), act("answer", {{"result", {{"stopReason", "refusal"}}}})}),
         "fake_agent refused the task"},
        {"hung", Json::array({act("chunk", {{"text", "working on it"}}), act("hang")}),
         "fake_agent killed after the 900s deadline (hung job)"},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        scenario({{"on", {{"session/prompt", c.prompt_actions}}}});
        // The titles run T1, T2, T3, so the closing status of one case cannot be mistaken for that
        // of an earlier one.
        const std::string title = "T" + std::to_string(++n);
        answer_plans({{{"type", "prompt"}, {"channel", "background"}, {"title", title}, {"prompt", "go"}}});
        // The loop is started once. Later cases put the new scenario and plan in place and then
        // wake the running loop.
        if (n == 1) start();
        else state.ask_now.ask();
        // A failed run gives two error lines in this order: first the reason, then the closing
        // line with the task's title.
        expect_status("ERROR", "background run failed: " + c.failure);
        expect_status("ERROR", "done: " + title);
    }
}

TEST_F(AnyAgent, stop_in_chat_cancels_the_turn_and_its_late_chunks_never_show) {
    foreground();
    // The first turn waits for the cancel and only then sends a chunk, a tool step and its answer,
    // so these are certain to come late. The entry with #2 scripts the second prompt, which must
    // not suffer from the cancelled one.
    scenario(
        {{"on",
          {{"session/prompt",
            {act("chunk", {{"text", "I'll start"}}), act("await_cancel"), act("chunk", {{"text", "late words"}}),
             act("tool", {{"title", "late tool"}}), act("answer", {{"result", {{"stopReason", "cancelled"}}}})}},
           {"session/prompt#2",
            {act("chunk", {{"text", "fresh answer"}}), act("answer", {{"result", {{"stopReason", "end_turn"}}}})}}}}});
    start();
    ASSERT_TRUE(queue_chat_message(app.activity(), state.chat, "a long job"));
    // The chunk proves that the turn is running. A stop sent earlier might find no turn to cancel.
    ASSERT_TRUE(app.wait_for_event([](const RecordedEvent& e) { return e.name == "velto-chat-chunk"; }));
    ASSERT_TRUE(queue_chat_message(app.activity(), state.chat, "queued before stop"));
    state.chat.stop_turn();
    expect_status("IDLE", "stopped \u2014 your agent left the rest of that answer");
    EXPECT_TRUE(received_line(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"fake-session"}})"));

    // The same agent answers the next message; what was queued before the stop is not answered.
    ASSERT_TRUE(queue_chat_message(app.activity(), state.chat, "next"));
    expect_status("IDLE", "turn done");
    EXPECT_EQ(chat_events(), (std::vector<std::string>{"chunk:I'll start", "chunk:fresh answer"})) << dump();
    // One start for both turns: a cancel that the agent obeys leaves its process and session in
    // use.
    EXPECT_EQ(agent_starts(), 1);
    int prompts = 0;
    for (auto& l : received()) prompts += l.find("\"session/prompt\"") != std::string::npos;
    // Three messages were queued but two prompts went out, "a long job" and "next". The one
    // waiting at the time of the stop was discarded.
    EXPECT_EQ(prompts, 2);
    // The cancelled turn ends with the "stopped" status alone, so only the second turn may report
    // being done.
    EXPECT_EQ(count_of("IDLE: turn done"), 1) << dump();
}

TEST_F(AnyAgent, an_agent_that_ignores_the_cancel_is_ended_with_all_it_started_after_the_grace) {
    foreground();
    // The child is left before the chunk is sent, so its id is in the record by the time the test
    // sees the chunk. The hang then leaves the cancel unanswered.
    scenario({{"on",
               {{"session/prompt",
                 {act("leave_child", {{"seconds", 300}}), act("chunk", {{"text", "busy"}}), act("hang")}}}}});
    start();
    ASSERT_TRUE(queue_chat_message(app.activity(), state.chat, "go"));
    ASSERT_TRUE(app.wait_for_event([](const RecordedEvent& e) { return e.name == "velto-chat-chunk"; }));
    const long pid = read_fake_record(agent.record).start["pid"].get<long>();
    long child = -1;
    {
        // Goes through the record line by line and takes the id from a line that has a "child"
        // entry. Other lines, and any that do not parse, are passed over.
        std::ifstream in(agent.record);
        for (std::string l; std::getline(in, l);)
            if (auto j = parse_json(l); j && j->contains("child")) child = (*j)["child"].get<long>();
    }
    // Without a real id the check on the child further down would prove nothing.
    ASSERT_GT(child, 0);
    const auto began = std::chrono::steady_clock::now();
    state.chat.stop_turn();
    expect_status("IDLE", "stopped \u2014 your agent did not stop by itself and was ended");
    // The clock starts before the stop is sent, so the whole grace must have passed. The 50 ms
    // allow for small timing differences.
    EXPECT_GE(std::chrono::steady_clock::now() - began, app.timing().cancel_grace - std::chrono::milliseconds(50));
    // The child was started by the agent and not by the app, so its end shows that the whole group
    // was ended.
    EXPECT_TRUE(wait_until([&] { return process_gone(pid) && process_gone(child); })) << "the agent's group lives on";
    // Ending the agent by force was the user's wish, so it must not also be reported as a chat
    // error. An index of -1 means that the line never appeared.
    EXPECT_EQ(index_of("ERROR: the chat hit a snag"), -1);
}

TEST_F(AnyAgent, the_conversation_gets_each_tool_call_between_the_reply_parts_and_the_tokens_used) {
    foreground();
    // Three updates share the id c1. The second and third carry no title or kind, so those must be
    // remembered from the first. The third repeats "completed" with nothing new.
    scenario({{"on",
               {{"session/prompt",
                 {act("chunk", {{"text", "I'll create hello.txt now."}}),
                  tool_update({{"sessionUpdate", "tool_call"},
                               {"toolCallId", "c1"},
                               {"title", "Write hello.txt"},
                               {"kind", "edit"},
                               {"status", "pending"}}),
                  tool_update(
                      {{"sessionUpdate", "tool_call_update"},
                       {"toolCallId", "c1"},
                       {"status", "completed"},
                       {"content",
                        Json::array(
                            {{{"type", "diff"}, {"path", "hello.txt"}, {"oldText", nullptr}, {"newText", "hi\n"}}})}}),
                  tool_update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c1"}, {"status", "completed"}}),
                  act("chunk", {{"text", "Done."}}), act("usage", {{"used", 1234}}),
                  act("answer", {{"result", {{"stopReason", "end_turn"}}}})}}}}});
    start();
    ASSERT_TRUE(queue_chat_message(app.activity(), state.chat, "make hello.txt"));
    expect_status("IDLE", "turn done");
    // Three updates give two tool events: pending and completed. The repeated one changes nothing
    // and is not sent on.
    EXPECT_EQ(chat_events(),
              (std::vector<std::string>{"chunk:I'll create hello.txt now.", "tool:Write hello.txt:pending",
                                        "tool:Write hello.txt:completed", "chunk:Done.", "usage"}))
        << dump();
    const auto tools = app.events_named("velto-chat-tool");
    // The title and kind come from the first update, the detail from the diff in the second. With
    // oldText null there are no removed lines, so the path is followed only by the added line
    // "+hi".
    EXPECT_EQ(tools.back().payload, (Json{{"detail", "hello.txt\n+hi"},
                                          {"detail_kind", "diff"},
                                          {"id", "c1"},
                                          {"kind", "edit"},
                                          {"status", "completed"},
                                          {"title", "Write hello.txt"}}));
    EXPECT_EQ(app.events_named("velto-chat-usage").back().payload, (Json{{"tokens", 1234}}));
}
