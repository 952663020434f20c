// Whole-loop scenarios: the real supervisor against the fake agent, the test server and a git workspace.
#include <gtest/gtest.h>

#include <fstream>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "state/app_state.h"
#include "supervisor/chat_queue.h"
#include "tests/supervisor/loop_fixture.h"
#include "workspace/snapshot.h"

using namespace velto;
using namespace velto::test;

namespace {
class WorkLoop : public LoopFixture {};

std::vector<std::string> chunk_texts(const RecordingApp& app) {
    std::vector<std::string> out;
    for (auto& e : app.events_named("velto-chat-chunk")) out.push_back(e.payload["text"]);
    return out;
}
}  // namespace

TEST_F(WorkLoop, a_foreground_chat_turn_streams_its_chunks_in_order_then_reports_turn_done) {
    state.config->with([](Config& c) { c.mode = "foreground"; });
    scenario({{"on",
               {{"session/prompt",
                 {{{"do", "chunk"}, {"text", "Hel"}},
                  {{"do", "tool"}, {"title", "Reading notes"}},
                  {{"do", "chunk"}, {"text", "skill discovery warning: ignore"}},
                  {{"do", "chunk"}, {"text", "lo"}},
                  {{"do", "answer"}, {"result", {{"stopReason", "end_turn"}}}}}}}}});
    start();
    expect_status("IDLE", std::string("ready \u2014 v1.4.5 (update check now)"));
    ASSERT_TRUE(queue_chat_message("  hi there "));
    expect_status("IDLE", "turn done");
    EXPECT_EQ(chunk_texts(app), (std::vector<std::string>{"Hel", "lo"}));
    // The tool line goes straight to the window: no severity, between the two chunks.
    std::vector<std::string> order;
    for (auto& e : app.events()) {
        if (e.name == "velto-chat-chunk") order.push_back("chunk");
        if (e.name == "velto-status" && e.payload == Json{{"line", "working: Reading notes"}, {"state", "WORKING"}})
            order.push_back("tool");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"chunk", "tool", "chunk"}));
    EXPECT_EQ(index_of("IDLE: the chat hiccuped (no live session) \u2014 reconnecting"), -1) << dump();
    auto record = read_fake_record(agent.record);
    bool prompt_seen = false;
    for (auto& line : record.received)
        prompt_seen |= line.find(R"("prompt":[{"text":"hi there","type":"text"}])") != std::string::npos;
    EXPECT_TRUE(prompt_seen);
}

TEST_F(WorkLoop, in_background_mode_the_first_chat_reconnects_and_the_session_is_kept) {
    scenario({{"on", {{"session/prompt", {{{"do", "chunk"}, {"text", "ok"}}, {{"do", "answer"}}}}}}});
    start();
    ASSERT_TRUE(queue_chat_message("one"));
    expect_status("IDLE", "turn done");
    ASSERT_TRUE(queue_chat_message("two"));
    EXPECT_TRUE(wait_until([&] {
        int done = 0;
        for (auto& l : app.status_lines()) done += l == "IDLE: turn done";
        return done == 2;
    })) << dump();
    int hiccups = 0;
    for (auto& l : app.status_lines()) hiccups += l == "IDLE: the chat hiccuped (no live session) \u2014 reconnecting";
    EXPECT_EQ(hiccups, 1) << dump();
}

TEST_F(WorkLoop, a_background_task_runs_from_plan_to_done_with_snapshot_report_and_outcome) {
    scenario({{"ask", {{"stdout", "All done here"}, {"stderr", "noise"}, {"exit", 3}}}});
    write_text(workspace / "draft.txt", "uncommitted work");
    answer_plans({{{"type", "prompt"}, {"channel", "background"}, {"title", "Tidy"}, {"prompt", "  tidy up "}}});
    start();
    expect_status("DONE", "done: Tidy");

    // The next plan request carries the outcome.
    ASSERT_TRUE(wait_until([&] { return plan_bodies().size() >= 2; })) << dump();
    const Json outcome = plan_bodies()[1]["state"]["last_outcome"];
    EXPECT_EQ(outcome["title"], "Tidy");
    EXPECT_EQ(outcome["ok"], true);
    EXPECT_TRUE(outcome["summary"].get<std::string>().starts_with(
        "All done here\nbefore: first snapshot: 2 files tracked\nafter: +0 added ~0 changed -0 removed"))
        << outcome;
    EXPECT_EQ(plan_bodies()[0]["state"]["last_outcome"], nullptr);

    // The snapshot committed the uncommitted work and the marker names it.
    auto head = platform::run_capture({.program = "git", .args = {"-C", workspace.path().string(), "log", "-1", "--format=%H %s"}});
    ASSERT_TRUE(head);
    EXPECT_NE(head->out.find(" pre-velto snapshot "), std::string::npos) << head->out;
    EXPECT_EQ(read_snapshot_marker(), head->out.substr(0, 40));

    auto stored = read_app_state();
    EXPECT_FALSE(stored.pending_prompt);
    ASSERT_TRUE(stored.last_outcome);
    EXPECT_TRUE(stored.last_outcome->ok);

    // The agent ran one-shot in the workspace with the prompt's leading white space removed.
    auto record = read_fake_record(agent.record);
    EXPECT_EQ(record.start["argv"].back(), "tidy up ");
    EXPECT_EQ(record.start["argv"][1], "ask");
    EXPECT_EQ(record.start["env"]["ZEPH_MODEL"], "zai/glm-5.3-flash");
    EXPECT_EQ(record.start["env"]["GIT_CEILING_DIRECTORIES"], state.config->get().workspace);

    // What the server heard in the run's batch: the trace and the result, then the log lines.
    std::vector<std::string> batch;
    for (auto& r : server.requests()) {
        if (r.target != "/log") continue;
        std::vector<std::string> kinds;
        const Json body = r.json();
        for (auto& e : body["events"]) kinds.push_back(e["kind"]);
        if (std::find(kinds.begin(), kinds.end(), "work-done") != kinds.end()) batch = kinds;
    }
    ASSERT_GE(batch.size(), 3u);
    EXPECT_EQ(batch[0], "trace");
    EXPECT_EQ(batch[1], "work-done");
    EXPECT_TRUE(std::all_of(batch.begin() + 2, batch.end(), [](auto& k) { return k == "log"; }));
    // The token never shows in anything sent.
    for (auto& r : server.requests()) EXPECT_EQ(r.body.find("secret-token"), std::string::npos);

    const std::vector<std::string> expected = {"THINKING: asking what's next\u2026", "DELIVERING: starting: Tidy",
                                               "WORKING: done quietly \u2014 nothing needed from you", "DONE: done: Tidy"};
    int last = -1;
    for (auto& line : expected) {
        const int at = index_of(line);
        EXPECT_GT(at, last) << line << "\n" << dump();
        last = at;
    }
}

TEST_F(WorkLoop, a_failed_foreground_delivery_needs_the_user_and_offers_the_prompt) {
    scenario({{"on", {{"session/prompt", {{{"do", "error"}, {"error", {{"code", -1}, {"message", "boom"}}}}}}}}});
    answer_plans({{{"type", "prompt"}, {"channel", "foreground"}, {"title", "Write"}, {"prompt", "write the post"}}});
    start();
    expect_status("ERROR", "done: Write");
    EXPECT_GE(index_of("ERROR: delivery failed: zeph prompt error: boom"), 0) << dump();
    EXPECT_GE(index_of("NEEDS-YOU: copy the prompt with the button below and paste it into any AI chat by hand"), 0);
    EXPECT_EQ(app.recording_desktop().alerts(), 1);
    EXPECT_EQ(app.events_named("velto-chat-clear").size(), 1u);

    Dispatcher commands(app, state);
    register_all_commands(commands);
    EXPECT_EQ(*commands.dispatch("copy_failed_prompt", Json::object()), "true");
    EXPECT_EQ(app.recording_desktop().clipboard(), std::vector<std::string>{"write the post"});
    ASSERT_TRUE(read_app_state().last_outcome);
    EXPECT_FALSE(read_app_state().last_outcome->ok);
}

TEST_F(WorkLoop, a_prompt_held_when_the_app_ended_is_reported_as_interrupted_and_not_run) {
    AppState before;
    before.pending_prompt = PendingPrompt{"foreground", "Old task", "do it", 1};
    save_app_state(before);
    start();
    expect_status("IDLE", "a task was interrupted by the restart \u2014 the team will re-decide from the repo state");
    ASSERT_TRUE(wait_until([&] { return !plan_bodies().empty(); }));
    Json outcome = plan_bodies()[0]["state"]["last_outcome"];
    EXPECT_EQ(outcome["channel"], "foreground");
    EXPECT_EQ(outcome["title"], "Old task");
    EXPECT_EQ(outcome["ok"], false);
    EXPECT_EQ(outcome["summary"], "interrupted by a restart before delivery finished");
    EXPECT_EQ(plan_bodies()[0]["state"]["pending_prompt"], nullptr);
    EXPECT_FALSE(read_app_state().pending_prompt);
    EXPECT_EQ(index_of("DELIVERING: starting: Old task"), -1);
}

TEST_F(WorkLoop, stopping_during_a_run_kills_the_agent_records_the_failure_and_ends_the_loop) {
    scenario({{"ask", {{"hang", true}}}});
    answer_plans({{{"type", "prompt"}, {"channel", "background"}, {"title", "Long"}, {"prompt", "go"}}});
    start();
    expect_status("DELIVERING", "starting: Long");
    ASSERT_TRUE(wait_until([&] { return state.pid_slot->get().has_value(); }));
    stop_backend(app, state);
    EXPECT_EQ(backend_status(state), (Json{{"running", false}, {"version", "1.4.5"}}));
    const int failed = index_of("ERROR: background run failed: zeph ask produced no output (stderr: )");
    const int done = index_of("ERROR: done: Long");
    const int stopped = index_of("IDLE: stopped");
    EXPECT_GE(failed, 0) << dump();
    EXPECT_GT(done, failed);
    EXPECT_GT(stopped, done);
    ASSERT_TRUE(read_app_state().last_outcome);
    EXPECT_FALSE(read_app_state().last_outcome->ok);
    EXPECT_FALSE(state.pid_slot->get().has_value());
}

TEST_F(WorkLoop, a_mode_switch_abandons_the_request_in_flight_and_its_late_answer_never_shows) {
    std::atomic<int> plans{0};
    std::atomic<bool> stale_sent{false};
    server.route("POST", "/plan", [&](const RecordedRequest&) {
        if (++plans == 1) {
            // A slow server: the first answer comes long after the mode switch.
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            stale_sent = true;
            return json_reply({{"type", "prompt"}, {"title", "Stale"}, {"prompt", "stale"}});
        }
        return json_reply({{"type", "idle"}});
    });
    start();
    ASSERT_TRUE(wait_until([&] { return plans == 1; }));
    EXPECT_EQ(set_mode(app, state, "foreground"), (Json{{"ok", true}, {"mode", "foreground"}}));
    expect_status("IDLE", "nothing to do right now");
    ASSERT_TRUE(wait_until([&] { return stale_sent.load(); }));
    // Ask once more after the stale answer went out, so rounds have passed since.
    ASK_NOW = true;
    ASSERT_TRUE(wait_until([&] {
        int n = 0;
        for (auto& l : app.status_lines()) n += l == "IDLE: nothing to do right now";
        return n == 2;
    }, std::chrono::seconds(10))) << dump();
    EXPECT_EQ(index_of("DELIVERING: starting: Stale"), -1) << dump();
    EXPECT_EQ(app.recording_desktop().sleep_preventions_started(), 1);
    EXPECT_EQ(load_config().mode, "foreground");
}

TEST_F(WorkLoop, a_new_gateway_key_or_workspace_from_the_settings_gives_the_next_round_a_fresh_agent_with_it) {
    state.config->with([](Config& c) {
        c.mode = "foreground";
        c.gateway_key = "old-key";
    });
    scenario({{"on", {{"session/prompt", {{{"do", "chunk"}, {"text", "ok"}}, {{"do", "answer"}}}}}}});
    // Every start of the agent, in order.
    auto starts = [&] {
        std::vector<Json> out;
        std::ifstream in(agent.record);
        for (std::string line; std::getline(in, line);)
            if (auto entry = parse_json(line); entry && entry->is_object() && entry->contains("argv")) out.push_back(*entry);
        return out;
    };
    Dispatcher commands(app, state);
    register_all_commands(commands);
    start();
    ASSERT_TRUE(wait_until([&] { return starts().size() == 1; })) << dump();

    auto saved = commands.dispatch("save_settings", Json{{"settings", {{"gateway_key", "new-key"}}}});
    ASSERT_TRUE(saved && *saved == R"({"ok":true})") << (saved ? *saved : saved.error());
    ASSERT_TRUE(wait_until([&] { return starts().size() == 2; })) << dump();
    EXPECT_EQ(starts()[1]["env"]["AI_GATEWAY_API_KEY"], "new-key");

    TempDir other;
    const std::string folder = std::filesystem::canonical(other.path()).string();
    auto moved = commands.dispatch("set_workspace", Json{{"path", folder}, {"init", true}});
    ASSERT_TRUE(moved) << moved.error();
    ASSERT_TRUE(wait_until([&] { return starts().size() == 3; })) << dump();
    EXPECT_EQ(starts()[2]["cwd"], folder);
    EXPECT_EQ(starts()[2]["env"]["GIT_CEILING_DIRECTORIES"], folder);

    // The fresh agent has its session: the chat goes straight on.
    ASSERT_TRUE(queue_chat_message("hi"));
    expect_status("IDLE", "turn done");
    EXPECT_EQ(index_of("IDLE: the chat hiccuped (no live session) \u2014 reconnecting"), -1) << dump();
    EXPECT_EQ(starts().size(), 3u) << "nothing changed since: the agent is kept";
}
