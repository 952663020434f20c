// A third-party ACP agent (the npm package the build installed, pinned) thinking through a small
// fake model server of ours that speaks the Responses API, driven by the app's real work loop:
// a chat turn with an edit and its permission, a cancelled turn, and a quiet task.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>

#include "agent/agent_client.h"
#include "agent/agent_program.h"
#include "state/app_state.h"
#include "supervisor/chat_queue.h"
#include "supervisor/kept_conversation.h"
#include "tests/supervisor/loop_fixture.h"
#include "tests/support/settings_file.h"

using namespace velto;
using namespace velto::test;

namespace {

namespace fs = std::filesystem;

// The agent's program: the prebuilt binary the package brings for this machine.
std::optional<fs::path> installed_agent() {
    std::error_code ec;
    const fs::path scope = fs::path(THIRD_PARTY_AGENT_DIR) / "node_modules" / "@zed-industries";
    for (const auto& entry : fs::directory_iterator(scope, ec)) {
        const fs::path bin = entry.path() / "bin" / "codex-acp";
        if (entry.path().filename().string().starts_with("codex-acp-") && fs::is_regular_file(bin, ec)) return bin;
    }
    return std::nullopt;
}

std::string why_unavailable() {
    std::ifstream in(fs::path(THIRD_PARTY_AGENT_DIR) / "unavailable.txt");
    std::string reason((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return reason.empty() ? std::string(THIRD_PARTY_AGENT_PACKAGE " is not installed in the build tree") : reason;
}

std::string sse(const std::vector<Json>& events) {
    std::string out;
    for (const Json& e : events)
        out += "event: " + e["type"].get<std::string>() + "\ndata: " + dump_compact(e) + "\n\n";
    return out;
}

Json usage() { return {{"input_tokens", 20}, {"output_tokens", 7}, {"total_tokens", 27}}; }

// One streamed answer of the model: a message of `text`.
std::string message_answer(const std::string& id, const std::string& text) {
    const Json item = {
        {"type", "message"},
        {"id", "msg_" + id},
        {"role", "assistant"},
        {"status", "completed"},
        {"content", Json::array({{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}})}};
    return sse(
        {{{"type", "response.created"},
          {"response", {{"id", id}, {"status", "in_progress"}, {"output", Json::array()}}}},
         {{"type", "response.output_item.added"},
          {"output_index", 0},
          {"item", {{"type", "message"}, {"id", "msg_" + id}, {"role", "assistant"}, {"content", Json::array()}}}},
         {{"type", "response.output_text.delta"},
          {"item_id", "msg_" + id},
          {"output_index", 0},
          {"content_index", 0},
          {"delta", text}},
         {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}},
         {{"type", "response.completed"},
          {"response", {{"id", id}, {"status", "completed"}, {"output", Json::array({item})}, {"usage", usage()}}}}});
}

// One streamed answer of the model: a call of the agent's command tool that writes a file and asks
// to run outside the agent's read-only sandbox, so the agent must ask for permission.
std::string command_answer(const std::string& id, const std::string& command) {
    const Json args = {{"cmd", command},
                       {"sandbox_permissions", "require_escalated"},
                       {"justification", "May I create the file?"},
                       {"yield_time_ms", 500}};
    const Json item = {{"type", "function_call"},         {"id", "fc_" + id},
                       {"call_id", "call_" + id},         {"name", "exec_command"},
                       {"arguments", dump_compact(args)}, {"status", "completed"}};
    Json added = item;
    added["arguments"] = "";
    return sse(
        {{{"type", "response.created"},
          {"response", {{"id", id}, {"status", "in_progress"}, {"output", Json::array()}}}},
         {{"type", "response.output_item.added"}, {"output_index", 0}, {"item", added}},
         {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}},
         {{"type", "response.completed"},
          {"response", {{"id", id}, {"status", "completed"}, {"output", Json::array({item})}, {"usage", usage()}}}}});
}

// The text of the last thing the model is asked about: the user's words, or a tool's result.
std::string last_input(const Json& body) {
    if (!body.is_object() || !body.contains("input") || !body["input"].is_array() || body["input"].empty()) return {};
    const Json& last = body["input"].back();
    if (text_or(last, "type") == "function_call_output") return "<tool result>";
    std::string text;
    if (last.contains("content") && last["content"].is_array())
        for (const Json& part : last["content"]) text += text_or(part, "text");
    return text;
}

// Processes whose program is `exe`.
std::vector<int> processes_of(const fs::path& exe) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const fs::path target = fs::read_symlink(entry.path() / "exe", ec);
        if (!ec && target == exe) out.push_back(std::stoi(name));
    }
    return out;
}

class ThirdPartyAgent : public LoopFixture {
protected:
    TestServer model;
    TempDir codex_home;
    fs::path program;

    void SetUp() override {
        LoopFixture::SetUp();
        auto found = installed_agent();
        if (!found) GTEST_SKIP() << why_unavailable();
        program = fs::canonical(*found);
        write_text(codex_home / "config.toml",
                   "model = \"gpt-5\"\nmodel_provider = \"fake\"\n\n[model_providers.fake]\nname = \"fake\"\n"
                   "base_url = \"" +
                       model.base_url() + "/v1\"\nenv_key = \"FAKE_MODEL_KEY\"\nwire_api = \"responses\"\n");
        model.route("POST", "/v1/responses", [](const RecordedRequest& r) {
            const std::string asked = last_input(r.json());
            Reply reply;
            reply.content_type = "text/event-stream";
            if (asked == "<tool result>") reply.body = message_answer("r-done", "Done, I created hello.txt.");
            else if (asked.find("create hello.txt") != std::string::npos)
                reply.body = command_answer("r-edit", "printf 'hi\\n' > hello.txt");
            else if (asked.find("take your time") != std::string::npos) {
                // The model thinks for as long as the test lasts: only a cancel ends this turn.
                reply.delay = std::chrono::minutes(5);
                reply.body = message_answer("r-slow", "far too late");
            } else if (asked.find("haiku") != std::string::npos)
                reply.body = message_answer("r-haiku",
                                            "Quiet tea at dawn, steam curls over the notebook, the task is now done.");
            else reply.body = message_answer("r-other", "ok");
            return reply;
        });
        Timing t = fast_timing();
        t.init_limit = std::chrono::seconds(60);
        t.session_limit = std::chrono::seconds(60);
        t.agent_start_wait = std::chrono::seconds(130);
        t.turn_budget = std::chrono::seconds(120);
        t.turn_slice = std::chrono::seconds(1);
        t.ask_deadline = std::chrono::seconds(120);
        t.cancel_grace = std::chrono::seconds(15);
        app.set_timing(t);
        state.config->with([&](Config& c) {
            c.mode = "foreground";
            c.agent = {program.string(), {}, {{"CODEX_HOME", codex_home.path().string()}, {"FAKE_MODEL_KEY", "k"}}};
        });
        ASSERT_TRUE(test::save_config(state.config->get()));
    }

    bool model_was_asked(const std::string& words) const {
        for (auto& r : model.requests())
            if (last_input(r.json()).find(words) != std::string::npos) return true;
        return false;
    }
    std::string chat_text() const {
        std::string out;
        for (auto& e : app.events_named("velto-chat-chunk")) out += e.payload["text"].get<std::string>();
        return out;
    }
};

}  // namespace

TEST_F(ThirdPartyAgent, chats_with_an_edit_by_permission_cancels_a_turn_and_does_a_quiet_task) {
    const auto wait = std::chrono::seconds(120);
    start();

    // 1. A chat turn whose command needs the user's permission: the policy allows it, the file is written.
    ASSERT_TRUE(queue_chat_message(app.activity(), state.chat, "Please create hello.txt"));
    ASSERT_TRUE(app.wait_for_status("IDLE", "turn done", wait)) << dump();
    EXPECT_EQ(read_text(workspace / "hello.txt"), "hi\n");
    EXPECT_NE(chat_text().find("Done, I created hello.txt."), std::string::npos) << chat_text();
    bool tool_done = false;
    for (auto& e : app.events_named("velto-chat-tool"))
        tool_done |= e.payload["kind"] == "execute" && e.payload["status"] == "completed";
    EXPECT_TRUE(tool_done) << "the command shows as a finished step in the conversation";
    EXPECT_TRUE(model_was_asked("<tool result>"));

    // 2. A turn the user stops while the model thinks: the agent is told, and ends the turn.
    app.clear_events();
    ASSERT_TRUE(queue_chat_message(app.activity(), state.chat, "Now take your time"));
    ASSERT_TRUE(wait_until([&] { return model_was_asked("take your time"); }, wait));
    const auto stopped_at = std::chrono::steady_clock::now();
    state.chat.stop_turn();
    EXPECT_TRUE(app.wait_for_status("IDLE", "stopped \u2014 your agent left the rest of that answer", wait)) << dump();
    // For the record: how long the agent took to end its turn once told.
    RecordProperty("stop_to_turn_end_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               std::chrono::steady_clock::now() - stopped_at)
                                                               .count()));
    EXPECT_EQ(chat_text().find("far too late"), std::string::npos);

    // 3. A quiet task from the server: one session turn, its text the outcome.
    answer_plans({{{"type", "prompt"}, {"channel", "background"}, {"title", "Haiku"}, {"prompt", "Write a haiku"}}});
    state.ask_now.ask();
    ASSERT_TRUE(app.wait_for_status("DONE", "done: Haiku", wait)) << dump();
    const auto stored = read_app_state();
    ASSERT_TRUE(stored.last_outcome);
    EXPECT_NE(stored.last_outcome->summary.find("Quiet tea at dawn"), std::string::npos)
        << stored.last_outcome->summary;

    // Turning off leaves none of the agent's processes behind.
    stop_backend(app, state);
    EXPECT_TRUE(wait_until([&] { return processes_of(program).empty(); }, std::chrono::seconds(20)))
        << processes_of(program).size() << " left";
}

// After a restart of the loop the agent goes on with the kept conversation: it loads its session
// when it announces that it can (the model is then asked with the earlier words), and otherwise a
// new session starts and the conversation says that the agent starts fresh.
TEST_F(ThirdPartyAgent, after_a_restart_it_loads_its_session_or_the_conversation_says_it_starts_fresh) {
    const auto wait = std::chrono::seconds(120);
    start();
    ASSERT_TRUE(queue_chat_message(app.activity(), state.chat, "Remember the word haiku"));
    ASSERT_TRUE(app.wait_for_status("IDLE", "turn done", wait)) << dump();
    stop_backend(app, state);
    const auto kept = app.activity().conversation.read();
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_TRUE(kept[0].session);
    const std::size_t asked_before = model.requests().size();
    app.clear_events();

    // The agent's own answer to "initialize" says whether it can load a session.
    bool loads = false;
    {
        auto found = find_agent(app, state.config->get().agent);
        ASSERT_TRUE(found) << found.error();
        auto probe = AgentClient::start(*found, state.config->get().workspace, "", nullptr, app.timing());
        ASSERT_TRUE(probe) << probe.error();
        loads = probe->can_load_session();
    }
    RecordProperty("loads_sessions", loads ? "yes" : "no");

    start();
    ASSERT_TRUE(queue_chat_message(app.activity(), state.chat, "Which word was it?"));
    ASSERT_TRUE(app.wait_for_status("IDLE", "turn done", wait)) << dump();
    const auto now = app.activity().conversation.read();
    ASSERT_FALSE(now.empty());
    ASSERT_TRUE(now.back().session);
    const auto notes = app.events_named("velto-chat-note");
    if (loads) {
        EXPECT_TRUE(notes.empty());
        EXPECT_EQ(now.back().session->id, kept[0].session->id);
        // The model hears the earlier words again with the new question.
        const auto requests = model.requests();
        ASSERT_GT(requests.size(), asked_before);
        EXPECT_NE(dump_compact(requests.back().json()).find("Remember the word haiku"), std::string::npos);
    } else {
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].payload["text"], kStartsFreshLine);
        EXPECT_NE(now.back().session->id, kept[0].session->id);
    }
}
