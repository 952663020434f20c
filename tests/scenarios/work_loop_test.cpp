// Whole-loop scenarios: the real supervisor against the fake agent, the test server and a git workspace.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/agent_launch.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "snapshots/reset.h"
#include "snapshots/snapshot.h"
#include "state/app_state.h"
#include "supervisor/chat_queue.h"
#include "tests/supervisor/loop_fixture.h"
#include "tests/support/settings_file.h"

using namespace velto;
using namespace velto::test;

namespace {
// Drives the whole work loop from outside and judges it by what it leaves: status lines and window
// events, the fake agent's record, the requests the server got and the state saved in HOME. A test
// writes the agent's scenario and the plan answers, sets timings before start(), and then waits
// for a status or a condition, because the loop runs beside it. Status lines are compared as
// "STATE: line", and order is checked by comparing their positions, where -1 stands for a line
// that was not said. Tests that stop the loop measure how long that takes, against limits set far
// longer than the time allowed.
class WorkLoop : public LoopFixture {};

// The reply goes on with a fresh agent, so the line does not end it in the window.
const std::string kNoSessionHiccup = "WORKING: the chat hiccuped (no live session) \u2014 reconnecting";

// Keeps the order in which the window got the pieces, so a comparison shows a lost or swapped
// piece as well as a wrong one.
std::vector<std::string> chunk_texts(const RecordingApp& app) {
    std::vector<std::string> out;
    for (auto& e : app.events_named("velto-chat-chunk")) out.push_back(e.payload["text"]);
    return out;
}
}  // namespace

TEST_F(WorkLoop, a_foreground_chat_turn_streams_its_chunks_in_order_then_reports_turn_done) {
    state.config->with([](Config& c) { c.mode = "foreground"; });
    // The chunk that begins with "skill discovery warning" is there to be dropped: of the three
    // chunks sent, the window must get "Hel" and "lo".
    scenario({{"on",
               {{"session/prompt",
                 {{{"do", "chunk"}, {"text", "Hel"}},
                  {{"do", "tool"}, {"title", "Reading notes"}},
                  {{"do", "chunk"}, {"text", "skill discovery warning: ignore"}},
                  {{"do", "chunk"}, {"text", "lo"}},
                  {{"do", "answer"}, {"result", {{"stopReason", "end_turn"}}}}}}}}});
    start();
    // The ready line comes before the message is queued, so the turn finds a live session and has
    // no cause to reconnect; the check for the hiccup line below relies on this.
    expect_status("IDLE", std::string("ready \u2014 v1.4.5 (update check now)"));
    ASSERT_TRUE(queue_chat_message(app.activity(), state.chat, "  hi there "));
    expect_status("IDLE", "turn done");
    EXPECT_EQ(chunk_texts(app), (std::vector<std::string>{"Hel", "lo"}));
    // The tool line goes straight to the window: no severity, between the two chunks.
    std::vector<std::string> order;
    for (auto& e : app.events()) {
        if (e.name == "velto-chat-chunk") order.push_back("chunk");
        // The whole payload is compared, so an added key, such as a severity, would keep the line
        // from counting and leave "tool" out of the order.
        if (e.name == "velto-status" && e.payload == Json{{"line", "working: Reading notes"}, {"state", "WORKING"}})
            order.push_back("tool");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"chunk", "tool", "chunk"}));
    EXPECT_EQ(index_of(kNoSessionHiccup), -1) << dump();
    auto record = read_fake_record(agent.record);
    // The message was queued as "  hi there " and must reach the agent trimmed at both ends. The
    // search is for the raw JSON text, so it also depends on "text" being written before "type".
    bool prompt_seen = false;
    for (auto& line : record.received)
        prompt_seen |= line.find(R"("prompt":[{"text":"hi there","type":"text"}])") != std::string::npos;
    EXPECT_TRUE(prompt_seen);
}

// The loop holds no agent in background mode, so the first message finds no session, says so once
// and gets a fresh one. The second message must find that session still there: two finished turns,
// one hiccup.
TEST_F(WorkLoop, in_background_mode_the_first_chat_reconnects_and_the_session_is_kept) {
    scenario({{"on", {{"session/prompt", {{{"do", "chunk"}, {"text", "ok"}}, {{"do", "answer"}}}}}}});
    start();
    ASSERT_TRUE(queue_chat_message(app.activity(), state.chat, "one"));
    expect_status("IDLE", "turn done");
    ASSERT_TRUE(queue_chat_message(app.activity(), state.chat, "two"));
    // Both turns end with the same line, so the lines are counted; a plain wait for "turn done"
    // could be met by the first turn's.
    EXPECT_TRUE(wait_until([&] {
        int done = 0;
        for (auto& l : app.status_lines()) done += l == "IDLE: turn done";
        return done == 2;
    })) << dump();
    int hiccups = 0;
    for (auto& l : app.status_lines()) hiccups += l == kNoSessionHiccup;
    EXPECT_EQ(hiccups, 1) << dump();
}

// The switch to foreground starts an agent whose session opens 1.5 s late. A message sent in that
// gap must wait for this agent instead of reporting a lost session and starting another, and its
// reply must show as it is written.
TEST_F(WorkLoop, the_first_chat_after_work_with_me_waits_for_the_starting_session_and_streams_piece_by_piece) {
    // The agent answers its session late, then writes its reply in two pieces a second apart.
    scenario({{"on",
               {{"session/new", {{{"do", "answer"}, {"delay_ms", 1500}}}},
                {"session/prompt",
                 {{{"do", "chunks"}, {"count", 2}, {"text", "piece"}, {"stamp", true}, {"interval_us", 1000000}},
                  {{"do", "answer"}}}}}}});
    start();
    expect_status("IDLE", "nothing to do right now");
    EXPECT_EQ(agent_starts(), 0) << "the quiet loop keeps no agent";
    ASSERT_TRUE(set_mode(app, state, "foreground"));
    // The server has answered the switch's question, and the agent is under way; its session is
    // not open yet.
    ASSERT_TRUE(wait_until([&] { return count_of("IDLE: nothing to do right now") == 2; })) << dump();
    ASSERT_TRUE(wait_until([&] { return agent_starts() == 1; })) << dump();
    // Marks where the message was sent. The idle lines before this point belong to the quiet
    // rounds and must not count against the reply.
    const std::size_t sent_at = app.events().size();
    ASSERT_TRUE(queue_chat_message(app.activity(), state.chat, "hello"));

    const auto is_piece = [](const RecordedEvent& e) { return e.name == "velto-chat-chunk"; };
    ASSERT_TRUE(app.wait_for_event(is_piece)) << dump();
    // Read as nanoseconds of the steady clock to be compared with the agent's stamps; on Linux
    // that clock is the same for all processes of one machine.
    const long long first_seen =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    expect_status("IDLE", "turn done");
    const auto pieces = chunk_texts(app);
    ASSERT_EQ(pieces.size(), 2u) << dump();
    // A stamped piece begins with its time, up to the first colon. The second piece is written one
    // second after the first, so if the loop had held the pieces back until the end of the turn,
    // first_seen would be the later of the two times.
    const long long second_written = std::stoll(pieces[1].substr(0, pieces[1].find(':')));
    EXPECT_LT(first_seen, second_written) << "the first piece showed only after the agent wrote the second";

    // Nothing ended the reply in the window before its last piece: no hiccup, no idle or error line.
    EXPECT_GE(index_of("WORKING: starting your agent\u2026"), 0) << dump();
    const auto events = app.events();
    std::size_t pieces_seen = 0;
    // The walk ends at the second piece, because the "turn done" line after it is an IDLE status
    // and is right there.
    for (std::size_t i = sent_at; i < events.size() && pieces_seen < 2; ++i) {
        const auto& e = events[i];
        if (e.name == "velto-chat-chunk") ++pieces_seen;
        if (e.name != "velto-status") continue;
        const std::string st = e.payload.value("state", "");
        const std::string line = e.payload.value("line", "");
        EXPECT_TRUE(st != "IDLE" && st != "DONE" && st != "PAUSED" && st != "ERROR") << st << ": " << line << "\n"
                                                                                     << dump();
    }
    for (const auto& l : app.status_lines()) EXPECT_EQ(l.find("the chat hiccuped"), std::string::npos) << dump();
    EXPECT_EQ(agent_starts(), 1) << "one agent answered";
}

TEST_F(WorkLoop, a_chat_message_waits_for_a_starting_agent_only_until_its_deadline_and_starts_no_second_one) {
    Timing t = fast_timing();
    // A message waits 1 s while the session may take 8 s, so both messages give up while the start
    // is still under way. That is the moment when a second agent could wrongly be started.
    t.agent_start_wait = std::chrono::seconds(1);
    t.session_limit = std::chrono::seconds(8);
    app.set_timing(t);
    state.config->with([](Config& c) { c.mode = "foreground"; });
    scenario({{"on", {{"session/new", Json::array()}}}});  // the session never opens
    start();
    ASSERT_TRUE(wait_until([&] { return agent_starts() == 1; })) << dump();
    ASSERT_TRUE(queue_chat_message(app.activity(), state.chat, "hello"));
    ASSERT_TRUE(queue_chat_message(app.activity(), state.chat, "and then"));
    // Each message waits for the same agent, and says so when it gave up.
    const std::string snag = "ERROR: the chat hit a snag: your agent did not start within 1 s";
    EXPECT_TRUE(wait_until([&] { return count_of(snag) == 2; })) << dump();
    EXPECT_EQ(agent_starts(), 1) << "a second agent was started beside the first";
    for (const auto& l : app.status_lines()) EXPECT_EQ(l.find("the chat hiccuped"), std::string::npos) << dump();
    // Stop ends the start that still waits for its session at once.
    EXPECT_LT(timed_stop(), std::chrono::seconds(3));
}

TEST_F(WorkLoop, a_background_task_runs_from_plan_to_done_with_snapshot_report_and_outcome) {
    // The agent exits with 3 and writes to stderr, yet the run must end as done, because it gave
    // an answer on stdout. Blank stdout is what makes a run fail, as the history test further down
    // shows with its second task.
    scenario({{"ask", {{"stdout", "All done here"}, {"stderr", "noise"}, {"exit", 3}}}});
    write_text(workspace / "draft.txt", "uncommitted work");
    answer_plans({{{"type", "prompt"}, {"channel", "background"}, {"title", "Tidy"}, {"prompt", "  tidy up "}}});
    start();
    expect_status("DONE", "done: Tidy");

    // The next plan request carries the outcome.
    ASSERT_TRUE(wait_until([&] { return plan_bodies().size() >= 2; })) << dump();
    // The first request went out before any task had run, so its last_outcome is null; the second
    // is the first one sent after the run.
    const Json outcome = plan_bodies()[1]["state"]["last_outcome"];
    EXPECT_EQ(outcome["title"], "Tidy");
    EXPECT_EQ(outcome["ok"], true);
    // The summary is the agent's answer followed by what the workspace looked like before and
    // after. draft.txt was there when the snapshot was taken, so it is among the 2 tracked files
    // and not an addition, and the agent made no files, hence the zeros.
    EXPECT_TRUE(outcome["summary"].get<std::string>().starts_with(
        "All done here\nbefore: first snapshot: 2 files tracked\nafter: +0 added ~0 changed -0 removed"))
        << outcome;
    EXPECT_EQ(plan_bodies()[0]["state"]["last_outcome"], nullptr);

    // The snapshot kept the uncommitted work beside the branch and the marker names it.
    auto kept = platform::run_capture(
        {.program = "git",
         .args = {"-C", workspace.path().string(), "log", "-1", "--format=%H %s", "--glob=refs/velto/snapshots/*"}});
    ASSERT_TRUE(kept);
    EXPECT_NE(kept->out.find(" pre-velto snapshot "), std::string::npos) << kept->out;
    // %H puts the full commit hash first on the line, and its 40 characters are what the marker
    // must hold.
    EXPECT_EQ(read_snapshot_marker(), kept->out.substr(0, 40));
    auto subject = platform::run_capture(
        {.program = "git", .args = {"-C", workspace.path().string(), "log", "-1", "--format=%s"}});
    ASSERT_TRUE(subject);
    EXPECT_EQ(subject->out.find("pre-velto snapshot"), std::string::npos) << "the branch holds no snapshot";

    auto stored = read_app_state();
    EXPECT_FALSE(stored.pending_prompt);
    ASSERT_TRUE(stored.last_outcome);
    EXPECT_TRUE(stored.last_outcome->ok);

    // The agent ran one-shot in the workspace with the prompt's leading white space removed.
    auto record = read_fake_record(agent.record);
    // The trailing space stays, unlike in a chat message, which is trimmed at both ends.
    EXPECT_EQ(record.start["argv"].back(), "tidy up ");
    EXPECT_EQ(record.start["argv"][1], "ask");
    EXPECT_EQ(record.start["env"]["ZEPH_MODEL"], "zai/glm-5.3-flash");
    EXPECT_EQ(record.start["env"]["GIT_CEILING_DIRECTORIES"], git_ceiling_for(state.config->get().workspace));

    // What the server heard in the run's batch: the trace and the result, then the log lines.
    std::vector<std::string> batch;
    // Other batches may hold log lines alone, so the run's batch is known by its work-done event.
    // Its kinds are kept in the order sent, because that order is checked next.
    for (auto& r : server.requests()) {
        if (r.target != "/log") continue;
        std::vector<std::string> kinds;
        const Json body = r.json();
        for (auto& e : body["events"]) kinds.push_back(e["kind"]);
        if (std::find(kinds.begin(), kinds.end(), "work-done") != kinds.end()) batch = kinds;
    }
    // An assertion that ends the test, since the lines below index the first two kinds. The third
    // is needed too: all_of is true for an empty range, so without a log line the last check would
    // prove nothing.
    ASSERT_GE(batch.size(), 3u);
    EXPECT_EQ(batch[0], "trace");
    EXPECT_EQ(batch[1], "work-done");
    EXPECT_TRUE(std::all_of(batch.begin() + 2, batch.end(), [](auto& k) { return k == "log"; }));
    // The token never shows in anything sent.
    for (auto& r : server.requests()) EXPECT_EQ(r.body.find("secret-token"), std::string::npos);

    const std::vector<std::string> expected = {"THINKING: asking what's next\u2026", "DELIVERING: starting: Tidy",
                                               "WORKING: done quietly \u2014 nothing needed from you",
                                               "DONE: done: Tidy"};
    // Starts at -1, the value index_of gives for a line that was not said, so a missing line fails
    // the comparison even when it is the first. Other lines may stand between the expected ones.
    int last = -1;
    for (auto& line : expected) {
        const int at = index_of(line);
        EXPECT_GT(at, last) << line << "\n" << dump();
        last = at;
    }
}

// The agent answers the prompt with an error, so the delivery fails through no act of the user.
// The loop then alerts them, points to the copy button and keeps the prompt for the command that
// the button calls.
TEST_F(WorkLoop, a_failed_foreground_delivery_needs_the_user_and_offers_the_prompt) {
    scenario({{"on", {{"session/prompt", {{{"do", "error"}, {"error", {{"code", -1}, {"message", "boom"}}}}}}}}});
    answer_plans({{{"type", "prompt"}, {"channel", "foreground"}, {"title", "Write"}, {"prompt", "write the post"}}});
    start();
    expect_status("ERROR", "done: Write");
    EXPECT_GE(index_of("ERROR: delivery failed: zeph prompt error: boom"), 0) << dump();
    EXPECT_GE(index_of("NEEDS-YOU: copy the prompt with the button below and paste it into any AI chat by hand"), 0);
    EXPECT_EQ(app.recording_desktop().alerts(), 1);
    EXPECT_EQ(app.events_named("velto-chat-clear").size(), 1u);
    // The page offers the prompt because the status says so in its payload, not by its words.
    for (auto& e : app.events_named("velto-status"))
        EXPECT_EQ(e.payload.value("failed_prompt", false), e.payload.value("state", "") == "NEEDS-YOU") << e.payload;

    Dispatcher commands(app, state);
    register_all_commands(commands);
    EXPECT_EQ(*commands.dispatch("copy_failed_prompt", Json::object()), R"({"ok":true})");
    // The clipboard gets the prompt's text without its title, and the prompt is still there to
    // copy after the run has closed.
    EXPECT_EQ(app.recording_desktop().clipboard(), std::vector<std::string>{"write the post"});
    ASSERT_TRUE(read_app_state().last_outcome);
    EXPECT_FALSE(read_app_state().last_outcome->ok);
}

TEST_F(WorkLoop, a_prompt_held_when_the_app_ended_is_reported_as_interrupted_and_not_run) {
    AppState before;
    // A pending prompt in the saved state is what an app leaves behind when it ends between
    // starting a task and storing its outcome. It is saved before start(), because the loop must
    // find it when it comes up.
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
    // The very first plan request reports the failure and holds no prompt any more, so the server
    // can decide again without the old task being in its way.
    EXPECT_EQ(plan_bodies()[0]["state"]["pending_prompt"], nullptr);
    EXPECT_FALSE(read_app_state().pending_prompt);
    EXPECT_EQ(index_of("DELIVERING: starting: Old task"), -1);
}

TEST_F(WorkLoop, stop_during_a_background_run_is_a_failure_stored_and_reported_and_nothing_new_starts) {
    Timing t = fast_timing();
    // Ten minutes is far beyond this test, so the deadline cannot be what ends the hanging agent;
    // stop has to do it.
    t.ask_deadline = std::chrono::minutes(10);
    app.set_timing(t);
    scenario({{"ask", {{"stdout", "half an answer"}, {"hang", true}}}});
    answer_plans({{{"type", "prompt"}, {"channel", "background"}, {"title", "Long"}, {"prompt", "go"}}});
    start();
    expect_status("DELIVERING", "starting: Long");
    // Waits for the agent's own note that it hangs, so the stop meets a process at work and not
    // one that is still starting.
    ASSERT_TRUE(wait_until([&] { return read_fake_record(agent.record).hanging; }));
    const auto took = timed_stop();
    EXPECT_LT(took, std::chrono::seconds(10)) << "stop waited for the agent";
    EXPECT_FALSE(backend_status(app, state).running);

    // The order matters: the run's failure is said first, then the task is closed, and "stopped"
    // comes last, when the outcome has been dealt with.
    const int failed = index_of("ERROR: background run failed: stopped before it finished");
    const int done = index_of("ERROR: done: Long");
    const int stopped = index_of("IDLE: stopped");
    EXPECT_GE(failed, 0) << dump();
    EXPECT_GT(done, failed);
    EXPECT_GT(stopped, done);
    EXPECT_EQ(index_of("WORKING: done quietly \u2014 nothing needed from you"), -1) << dump();
    EXPECT_EQ(count_of("THINKING: asking what's next\u2026"), 1) << "no plan request after stop\n" << dump();

    auto stored = read_app_state();
    EXPECT_FALSE(stored.pending_prompt);
    ASSERT_TRUE(stored.last_outcome);
    EXPECT_FALSE(stored.last_outcome->ok);
    // "half an answer" on stdout would make a finished run a success. A stopped run must not use
    // it, so the summary gives the stop as the reason.
    EXPECT_EQ(stored.last_outcome->summary, "stopped before it finished");
    // The server heard it as a failure.
    bool failure_shipped = false;
    for (auto& e : shipped_events()) {
        // Checked over all events sent, since a work-done event beside the failure would tell the
        // server two different outcomes.
        EXPECT_NE(e["kind"], "work-done");
        failure_shipped |= e["kind"] == "work-failed" && e["summary"] == "stopped before it finished";
    }
    EXPECT_TRUE(failure_shipped);
    EXPECT_FALSE(state.pid_slot->get().has_value());
}

TEST_F(WorkLoop, stop_during_a_chat_turn_ends_it_at_once_without_a_retry_or_a_fresh_agent) {
    Timing t = fast_timing();
    // Both limits are ten minutes, so a stop that waited for either of them would miss the 10 s
    // allowed below.
    t.turn_budget = std::chrono::minutes(10);
    t.turn_slice = std::chrono::minutes(10);
    app.set_timing(t);
    state.config->with([](Config& c) { c.mode = "foreground"; });
    scenario({{"on", {{"session/prompt", {{{"do", "chunk"}, {"text", "thinking"}}, {{"do", "hang"}}}}}}});
    start();
    expect_status("IDLE", std::string("ready \u2014 v1.4.5 (update check now)"));
    ASSERT_TRUE(queue_chat_message(app.activity(), state.chat, "a long question"));
    ASSERT_TRUE(queue_chat_message(app.activity(), state.chat, "a second question"));
    // A chunk shows that the first message has been taken from the queue and its turn is under
    // way, while the second still waits behind it.
    ASSERT_TRUE(app.wait_for_event([](const RecordedEvent& e) { return e.name == "velto-chat-chunk"; }));
    const auto took = timed_stop();
    EXPECT_LT(took, std::chrono::seconds(10)) << "stop waited for the turn";

    EXPECT_GE(index_of("IDLE: stopped"), 0) << dump();
    // The stop ends the turn without an answer, and this must not be taken for a broken session:
    // no reconnect and no snag may be reported.
    for (auto& l : app.status_lines()) {
        EXPECT_EQ(l.find("the chat hiccuped"), std::string::npos) << dump();
        EXPECT_FALSE(l.starts_with("ERROR: the chat hit a snag")) << dump();
    }
    EXPECT_EQ(agent_starts(), 1) << "a fresh agent was started after stop";
    // The message not yet answered waits for the next start.
    EXPECT_EQ(state.chat.take_all(), std::vector<std::string>{"a second question"});
}

TEST_F(WorkLoop, stop_during_a_foreground_delivery_is_a_failure_without_asking_the_user_to_paste_it) {
    Timing t = fast_timing();
    t.turn_budget = std::chrono::minutes(10);
    app.set_timing(t);
    scenario({{"on", {{"session/prompt", {{{"do", "chunk"}, {"text", "working on it"}}, {{"do", "hang"}}}}}}});
    answer_plans({{{"type", "prompt"}, {"channel", "foreground"}, {"title", "Write"}, {"prompt", "write it"}}});
    start();
    // The first chunk shows that the delivery has reached the agent, so the stop cuts off a turn
    // at work.
    ASSERT_TRUE(app.wait_for_event([](const RecordedEvent& e) { return e.name == "velto-chat-chunk"; }));
    EXPECT_LT(timed_stop(), std::chrono::seconds(10));
    EXPECT_GE(index_of("ERROR: delivery failed: stopped before it finished"), 0) << dump();
    EXPECT_GT(index_of("ERROR: done: Write"), index_of("ERROR: delivery failed: stopped before it finished"));
    // A delivery that fails by the agent's error raises one alert; one ended by stop raises none
    // and is just stored and reported as failed.
    EXPECT_EQ(app.recording_desktop().alerts(), 0);
    ASSERT_TRUE(read_app_state().last_outcome);
    EXPECT_EQ(read_app_state().last_outcome->summary, "stopped before it finished");
    EXPECT_EQ(agent_starts(), 1);
}

TEST_F(WorkLoop, a_mode_switch_or_stop_ends_the_polling_of_the_plan_request_in_flight_at_once) {
    std::atomic<int> posts{0};
    server.route("POST", "/plan", [&](const RecordedRequest&) {
        // The request number decides the answer: the first gets p-1 to poll, the second is told
        // idle at once, the third gets p-3. So the mode switch gives up p-1 and leads to request
        // two, and stop gives up p-3.
        const int n = ++posts;
        if (n == 2) return json_reply({{"type", "idle"}});
        return json_reply({{"plan_id", "p-" + std::to_string(n)}});
    });
    // Atomic, because the server's handlers count on their own threads while the test reads.
    std::atomic<int> polls1{0}, polls3{0};
    server.route("GET", "/plan/p-1", [&](const RecordedRequest&) {
        ++polls1;
        return json_reply({{"status", "pending"}});
    });
    server.route("GET", "/plan/p-3", [&](const RecordedRequest&) {
        ++polls3;
        return json_reply({{"status", "pending"}});
    });
    start();
    // Two polls show that the polling is repeating, so there is something for the switch to end.
    ASSERT_TRUE(wait_until([&] { return polls1 >= 2; }));
    EXPECT_TRUE(set_mode(app, state, "foreground"));
    expect_status("IDLE", "nothing to do right now");
    // The abandoned request polls no more (one poll may have been on its way).
    const int after_switch = polls1;
    // A wait that is meant to fail: it lasts the full 600 ms when the polling has ended, and
    // returns early when a second further poll comes in.
    EXPECT_FALSE(wait_until([&] { return polls1 > after_switch + 1; }, std::chrono::milliseconds(600)))
        << "the abandoned request kept polling";

    // The last answer was idle, so the loop is asked for another request, the one that gets p-3
    // and is in flight when stop comes.
    state.ask_now.ask();
    ASSERT_TRUE(wait_until([&] { return polls3 >= 2; }));
    EXPECT_LT(timed_stop(), std::chrono::seconds(5));
    const int after_stop = polls3;
    EXPECT_FALSE(wait_until([&] { return polls3 > after_stop + 1; }, std::chrono::milliseconds(600)))
        << "the request of a stopped loop kept polling";
}

TEST_F(WorkLoop, what_escapes_a_step_is_said_and_the_loop_goes_on) {
    // The window fails while the loop reports its plan request, then while a run starts.
    app.throw_on_status("THINKING: asking what's next\u2026");
    // The two failures strike in different places. The first hits a round outside a run, so the
    // loop reports a snag and goes on; the second hits a run that has begun, so that task must be
    // closed as failed.
    app.throw_on_status("DELIVERING: starting: Tidy");
    answer_plans({{{"type", "prompt"}, {"channel", "background"}, {"title", "Tidy"}, {"prompt", "tidy"}}});
    scenario({{"ask", {{"stdout", "tidied"}}}});
    start();
    const std::string snag =
        "ERROR: the work loop hit a snag: the window went away \u2014 carrying on with the next round";
    ASSERT_TRUE(wait_until([&] { return index_of(snag) >= 0; })) << dump();
    expect_status("ERROR", "done: Tidy");
    auto stored = read_app_state();
    EXPECT_FALSE(stored.pending_prompt) << "a broken run is not held to run again";
    ASSERT_TRUE(stored.last_outcome);
    EXPECT_FALSE(stored.last_outcome->ok);
    // The text of the exception is carried into the outcome, so the server learns the same reason
    // that the snag line gives the user.
    EXPECT_EQ(stored.last_outcome->summary, "the run hit a snag: the window went away");
    // The loop still answers: the next request goes out and stop ends it cleanly.
    expect_status("IDLE", "nothing to do right now");
    EXPECT_LT(timed_stop(), std::chrono::seconds(5));
    EXPECT_GE(index_of("IDLE: stopped"), 0) << dump();
}

TEST_F(WorkLoop, an_agent_that_floods_between_turns_loses_nothing_of_it) {
    // Megabytes of JSON take a while in a sanitizer build on a busy machine.
    Timing t = fast_timing();
    t.init_limit = t.session_limit = std::chrono::seconds(60);
    t.agent_start_wait = std::chrono::seconds(130);
    t.turn_budget = std::chrono::seconds(120);
    app.set_timing(t);
    state.config->with([](Config& c) { c.mode = "foreground"; });
    const long long flood = 45;  // 4.5 MB of lines, more than is read ahead
    scenario({{"on",
               {{"session/new",
                 {{{"do", "answer"}},
                  {{"do", "chunks"}, {"count", flood}, {"text", std::string(100000, 'b')}, {"batch", true}}}},
                {"session/prompt", {{{"do", "chunk"}, {"text", "reply"}}, {{"do", "answer"}}}}}}});
    start();
    expect_status("IDLE", std::string("ready \u2014 v1.4.5 (update check now)"));
    ASSERT_TRUE(queue_chat_message(app.activity(), state.chat, "hello"));
    EXPECT_TRUE(app.wait_for_status("IDLE", "turn done", std::chrono::seconds(90))) << dump();
    const auto chunks = chunk_texts(app);
    // The 45 flooded pieces and the one piece of the reply make 46. The reply must be the last, so
    // what came before the turn is delivered before it.
    ASSERT_EQ(chunks.size(), static_cast<std::size_t>(flood + 1));
    EXPECT_EQ(chunks.back(), "reply");
}

TEST_F(WorkLoop, a_mode_switch_abandons_the_request_in_flight_and_its_late_answer_never_shows) {
    std::atomic<int> plans{0};
    std::atomic<bool> stale_sent{false};
    std::atomic<bool> switched{false};
    server.route("POST", "/plan", [&](const RecordedRequest&) {
        // The first request is held inside its handler until the test lets it go, while the second
        // is answered at once. The late answer is a real task, so running it by mistake would show
        // as a "starting: Stale" line.
        if (++plans == 1) {
            // A slow server: the first answer comes only after the mode switch.
            wait_until([&] { return switched.load(); });
            stale_sent = true;
            return json_reply({{"type", "prompt"}, {"title", "Stale"}, {"prompt", "stale"}});
        }
        return json_reply({{"type", "idle"}});
    });
    start();
    ASSERT_TRUE(wait_until([&] { return plans == 1; }));
    EXPECT_TRUE(set_mode(app, state, "foreground"));
    expect_status("IDLE", "nothing to do right now");
    // Let go only after the new request's idle answer has been shown, which makes certain that the
    // first answer comes after the one that replaced it.
    switched = true;
    ASSERT_TRUE(wait_until([&] { return stale_sent.load(); }));
    // Ask once more after the stale answer went out, so rounds have passed since.
    state.ask_now.ask();
    ASSERT_TRUE(wait_until(
        [&] {
            // One idle line comes from the request after the switch and one from the extra
            // question, so a count of two means that a further round has ended since the stale
            // answer left.
            int n = 0;
            for (auto& l : app.status_lines()) n += l == "IDLE: nothing to do right now";
            return n == 2;
        },
        std::chrono::seconds(10)))
        << dump();
    EXPECT_EQ(index_of("DELIVERING: starting: Stale"), -1) << dump();
    // The switch to foreground starts one sleep prevention, and the rounds that follow it must not
    // add another.
    EXPECT_EQ(app.recording_desktop().sleep_preventions_started(), 1);
    EXPECT_EQ(test::saved_config().mode, "foreground");
}

TEST_F(WorkLoop, a_new_gateway_key_or_workspace_from_the_settings_gives_the_next_round_a_fresh_agent_with_it) {
    // Foreground mode keeps an agent running between rounds, so a changed setting has an agent to
    // replace.
    state.config->with([](Config& c) {
        c.mode = "foreground";
        c.gateway_key = "old-key";
    });
    scenario({{"on", {{"session/prompt", {{{"do", "chunk"}, {"text", "ok"}}, {{"do", "answer"}}}}}}});
    // Every start of the agent, in order.
    auto starts = [&] {
        std::vector<Json> out;
        std::ifstream in(agent.record);
        // Reads the record from its beginning at each call. Lines that do not parse or have no
        // argv are passed over, so other entries, or one still being written, are not counted as a
        // start.
        for (std::string line; std::getline(in, line);)
            if (auto entry = parse_json(line); entry && entry->is_object() && entry->contains("argv"))
                out.push_back(*entry);
        return out;
    };
    Dispatcher commands(app, state);
    register_all_commands(commands);
    start();
    // The first agent must be up before the key changes; otherwise it could start with the new key
    // at once, and no second start would follow.
    ASSERT_TRUE(wait_until([&] { return starts().size() == 1; })) << dump();

    auto saved = commands.dispatch("save_settings", Json{{"settings", {{"gateway_key", "new-key"}}}});
    ASSERT_TRUE(saved && *saved == R"({"ok":true})") << (saved ? *saved : saved.error());
    ASSERT_TRUE(wait_until([&] { return starts().size() == 2; })) << dump();
    EXPECT_EQ(starts()[1]["env"]["AI_GATEWAY_API_KEY"], "new-key");

    TempDir other;
    // The path is resolved first, because the agent's reported working folder is compared with it
    // as text and a link in the temporary path would make the two differ.
    const std::string folder = std::filesystem::canonical(other.path()).string();
    auto moved = commands.dispatch("set_workspace", Json{{"path", folder}, {"init", true}});
    ASSERT_TRUE(moved) << moved.error();
    ASSERT_TRUE(wait_until([&] { return starts().size() == 3; })) << dump();
    EXPECT_EQ(starts()[2]["cwd"], folder);
    EXPECT_EQ(starts()[2]["env"]["GIT_CEILING_DIRECTORIES"], git_ceiling_for(folder));

    // The fresh agent has its session: the chat goes straight on.
    ASSERT_TRUE(queue_chat_message(app.activity(), state.chat, "hi"));
    expect_status("IDLE", "turn done");
    EXPECT_EQ(index_of(kNoSessionHiccup), -1) << dump();
    EXPECT_EQ(starts().size(), 3u) << "nothing changed since: the agent is kept";
}

// Builds up three entries: a task that makes a file, a task that fails, and a chat turn. It then
// resets, stops the loop and reads the history again, so what it gets has to come from what was
// kept.
TEST_F(WorkLoop, the_history_keeps_each_task_and_chat_turn_with_its_outcome_files_and_reset_across_a_restart) {
    Dispatcher dispatcher{app, state};
    register_all_commands(dispatcher);
    auto history = [&] {
        auto out = dispatcher.dispatch("get_history", Json::object());
        return out ? Json::parse(*out).at("entries") : Json();
    };
    scenario({{"ask",
               {{"stdout", "Wrote a haiku about tea."},
                {"sleep_ms", 400},
                {"make", {{{"file", "haiku.md"}, {"text", "tea\n"}}}}}}});
    answer_plans({{{"type", "prompt"}, {"channel", "background"}, {"title", "haiku"}, {"prompt", "write a haiku"}}});
    // The agent sleeps 400 ms in this run, which leaves time for the wait below to see "haiku" as
    // the current task before it ends.
    start();
    // A page that boots meanwhile learns what the agent works on.
    EXPECT_TRUE(wait_until([&] { return backend_status(app, state).task == "haiku"; })) << dump();
    expect_status("DONE", "done: haiku");
    EXPECT_EQ(backend_status(app, state).task, "");
    // Every status of the run named its task; the closing one no longer does.
    for (const auto& e : app.events_named("velto-status")) {
        const std::string line = e.payload.value("line", "");
        if (line == "starting: haiku" || line.starts_with("done quietly")) {
            EXPECT_EQ(e.payload.value("task", ""), "haiku") << line;
        }
        if (line == "done: haiku") {
            EXPECT_FALSE(e.payload.contains("task"));
        }
    }

    // Stdout that holds just white space counts as no output, so this run fails and its history
    // sentence quotes stderr as the reason.
    scenario({{"ask", {{"stdout", "  \n"}, {"stderr", "no model configured"}}},
              {"on", {{"session/prompt", {{{"do", "chunk"}, {"text", "Fine, thanks."}}, {{"do", "answer"}}}}}}});
    answer_plans({{{"type", "prompt"}, {"channel", "background"}, {"title", "hello2"}, {"prompt", "say hello"}}});
    expect_status("ERROR", "done: hello2");
    ASSERT_TRUE(queue_chat_message(app.activity(), state.chat, "how are you?"));
    expect_status("IDLE", "turn done");
    // The latest snapshot is the one taken before hello2, so the reset goes back there and marks
    // that entry. The chat turn and the older task keep no such mark.
    ASSERT_TRUE(force_reset(app, state).status) << dump();
    stop_backend(app, state);

    // What a fresh start reads: only the files in HOME.
    const Json got = history();
    // The newest entry comes first: the chat turn, then hello2, then haiku. The reset is noted on
    // an entry and adds none of its own, so there are three.
    ASSERT_EQ(got.size(), 3u) << got;
    EXPECT_EQ(got[0]["kind"], "chat");
    EXPECT_EQ(got[0]["title"], "how are you?");
    EXPECT_EQ(got[0]["sentence"], "Fine, thanks.");
    EXPECT_FALSE(got[0].contains("reset"));
    EXPECT_EQ(got[1]["title"], "hello2");
    EXPECT_EQ(got[1]["state"], "failed");
    EXPECT_EQ(got[1]["sentence"], "zeph ask produced no output (stderr: no model configured)");
    EXPECT_TRUE(got[1].contains("reset")) << "the reset went back to the snapshot taken before hello2";
    EXPECT_EQ(got[2]["title"], "haiku");
    EXPECT_EQ(got[2]["state"], "done");
    EXPECT_EQ(got[2]["sentence"], "Wrote a haiku about tea.");
    // The file is listed for the task that made it. It existed before the snapshot of hello2, so
    // the reset did not undo this task.
    EXPECT_EQ(got[2]["files"], Json{"haiku.md"});
    EXPECT_FALSE(got[2].contains("reset"));
    // Equal times are accepted, since a short run can start and finish within one unit of the
    // clock.
    EXPECT_GE(got[2]["finished_at"].get<std::uint64_t>(), got[2]["started_at"].get<std::uint64_t>());
}
