#include "supervisor/run.h"

#include "agent/agent_error.h"
#include "agent/agent_program.h"
#include "agent/stopped.h"
#include "agent/zeph_ask.h"
#include "agent/zeph_binary.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/utf8.h"
#include "core/run_flag.h"
#include "events/activity_journal.h"
#include "events/desktop_notice.h"
#include "events/emit.h"
#include "events/history.h"
#include "snapshots/changed_files.h"
#include "snapshots/snapshot.h"
#include "supervisor/turn_usage.h"
#include "team_client/log_shipping.h"
#include "team_wire/event_kinds.h"
#include "team_wire/limits.h"
#include "workspace/scan.h"
#include "workspace/shippable_text.h"

namespace velto {
namespace {

struct RunResult {
    bool ok = false;
    std::string summary;
    std::vector<std::string> paths;
    // A line for the desktop notification: the start of the answer, or the failure.
    std::string note;
};

// The scan's one-line summary and its paths, or the failure in their place.
std::pair<std::string, std::vector<std::string>> scan_summary(const std::string& workspace) {
    auto scan = scan_workspace(workspace);
    if (!scan) return {"(snapshot failed: " + scan.error() + ")", {}};
    return {scan->summary, scan->paths};
}

// The first line that holds more than white space, trimmed.
std::string first_line(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string line = trim(text.substr(at, end - at));
        if (!line.empty()) return line;
        at = end + 1;
    }
    return {};
}

std::string outcome_text(const std::string& head, const std::string& before, const std::string& after) {
    return head + "\nbefore: " + before + "\nafter: " + after;
}

// A task for an agent other than zeph: one turn of a session of its own in the workspace, within
// the one-shot run's deadline; its text is the answer. The agent goes when the turn ends.
Result<std::string> session_run(LoopContext& ctx, const Config& config, const std::string& prompt) {
    auto agent = find_agent(ctx.app, config.agent);
    if (!agent) return fail(agent.error());
    const auto began = std::chrono::steady_clock::now();
    auto client = AgentClient::start(*agent, config.workspace, config.gateway_key, ctx.shared.pid_slot, ctx.timing,
                                     ctx.shared.stop);
    if (!client) return fail(client.error());
    if (auto session = client->new_session(config.workspace); !session) return fail(session.error());
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    const std::string hung = agent->name + " killed after the 900s deadline (hung job)";
    if (spent >= ctx.timing.ask_deadline) return fail(hung);
    const TurnOptions options{.budget = ctx.timing.ask_deadline - spent, .over_budget = hung};
    auto turn = client->prompt_stream(prompt, TurnHooks{}, options);
    if (!turn) return fail(turn.error());
    if (turn->stop_reason == "refusal") return fail(agent->name + " refused the task");
    if (turn->stop_reason == "cancelled") return fail(agent->name + " cancelled the task by itself");
    if (!has_non_space(turn->text)) return fail(agent->name + " ended its turn without a word");
    return std::move(turn->text);
}

RunResult background_run(LoopContext& ctx, const Config& config, const PendingPrompt& p, const std::string& before) {
    Result<std::string> output = fail("");
    if (config.agent.is_zeph()) {
        auto program = zeph_binary_path(ctx.app);
        output = program ? zeph_ask(*program, p.prompt, config.workspace, config.gateway_key, *ctx.shared.pid_slot,
                                    ctx.timing, ctx.shared.stop.get())
                         : Result<std::string>(fail(program.error()));
    } else {
        output = session_run(ctx, config, p.prompt);
        // Stop ended it, whatever the agent's end looked like.
        if (!output && ctx.stopping()) output = fail(kStoppedBeforeFinish);
    }
    if (!output) {
        emit(ctx.app, "ERROR", "background run failed: " + output.error(), "err");
        return {false, output.error(), {}, output.error()};
    }
    const std::string& text = *output;
    emit(ctx.app, "WORKING", "done quietly \u2014 nothing needed from you", "ok");
    auto [after, paths] = scan_summary(config.workspace);
    ctx.app.activity().log.push_event(team_wire::kTrace, cut_bytes(text, 400), "zeph-background",
                                      cut_bytes(text, 90000));
    return {true, outcome_text(cut_bytes(text, 780), before, after), std::move(paths), text};
}

// A turn on the live client when it still runs, else on a freshly started agent that replaces it.
Result<TurnResult> deliver(LoopContext& ctx, const Config& config, const std::string& prompt) {
    if (ctx.stopping()) return fail(kStoppedBeforeFinish);
    if (ctx.live_client && LoopContext::running(*ctx.live_client)) {
        if (!ctx.live_client->has_session()) {
            auto session = ctx.live_client->new_session(config.workspace);
            if (!session) return fail(session.error());
        }
        return ctx.turn(*ctx.live_client, prompt);
    }
    auto client = ctx.start_agent(config);
    if (!client) return fail(client.error());
    ctx.live_client.emplace(std::move(*client));
    auto session = ctx.live_client->new_session(config.workspace);
    if (!session) return fail(session.error());
    return ctx.turn(*ctx.live_client, prompt);
}

RunResult foreground_delivery(LoopContext& ctx, const Config& config, const PendingPrompt& p,
                              const std::string& before) {
    ctx.app.emit_event("velto-chat-clear", Json::object());
    auto turn = deliver(ctx, config, p.prompt);
    if (!turn) {
        // A turn that Stop ended (killing its agent) failed for that reason, whatever the agent's
        // end looked like; the user who pressed Stop is not asked to paste the prompt by hand.
        const bool stopped = ctx.stopping();
        const std::string error = stopped ? std::string(kStoppedBeforeFinish) : turn.error();
        if (++ctx.delivery_failures >= 2) ctx.live_client.reset();
        ctx.shared.failed_prompt->set(p.prompt);
        emit(ctx.app, "ERROR", "delivery failed: " + error, "err");
        if (!stopped)
            emit(ctx.app, "NEEDS-YOU", "copy the prompt with the button below and paste it into any AI chat by hand",
                 "err", {.failed_prompt = true});
        return {false, error, {}, "delivery failed: " + error};
    }
    const std::string& answer = turn->text;
    if (!has_non_space(answer))
        emit(ctx.app, "DONE", "the agent finished \u2014 see the workspace for what changed", "ok");
    if (auto line = cost_line(turn->usage); !line.empty()) emit(ctx.app, "WORKING", line, "");
    else if (auto tokens = tokens_line(turn->usage); !tokens.empty()) emit(ctx.app, "WORKING", tokens, "");
    show_usage(ctx.app, turn->usage);
    ctx.app.activity().log.push_event(team_wire::kTrace, cut_bytes(answer, 400), "zeph-interactive",
                                      cut_bytes(answer, 90000));
    auto [after, paths] = scan_summary(config.workspace);
    const std::string line = "your agent answered in the chat \u2014 " + cut_bytes(answer, 200);
    emit(ctx.app, "WORKING", line, "ok");
    ctx.delivery_failures = 0;
    return {true, outcome_text(line, before, after), std::move(paths), answer};
}

}  // namespace

void run_held_prompt(LoopContext& ctx, const Config& config) {
    const PendingPrompt p = *ctx.app_state.pending_prompt;
    const std::string& workspace = config.workspace;
    // A reset or undo is refused while the run works.
    std::optional<RunMark> running(std::in_place, ctx.shared.run_flag);
    const std::uint64_t started_at = now_epoch();
    std::optional<TaskMark> task(std::in_place, ctx.app.activity().task, p.title);
    emit(ctx.app, "DELIVERING", "starting: " + p.title, "");
    RunResult result;
    std::unique_lock workspace_held(ctx.shared.workspace_lock);
    const std::string marked_before = read_snapshot_marker();
    auto snapshot = snapshot_workspace(workspace, ctx.timing, ctx.shared.stop.get());
    // The snapshot this run took, if it took one (a folder that is no repository has none).
    const std::string marked = read_snapshot_marker();
    const std::string taken = snapshot && marked != marked_before ? marked : std::string();
    workspace_held.unlock();
    if (workspace.empty()) {
        result.summary = "the task did not start: " +
                         (ctx.workspace_refusal.empty() ? std::string(kNoWorkspace) : ctx.workspace_refusal);
        emit(ctx.app, "ERROR", result.summary, "err");
    } else if (!snapshot) {
        // Without its safety net the task does not start: the agent never touches the workspace.
        result.summary = "the task did not start, because no snapshot could be taken: " + snapshot.error();
        emit(ctx.app, "ERROR", result.summary, "err");
    } else {
        const std::string before = scan_summary(workspace).first;
        result = p.channel == "background" ? background_run(ctx, config, p, before)
                                           : foreground_delivery(ctx, config, p, before);
    }

    ctx.app.activity().log.push_event(result.ok ? team_wire::kWorkDone : team_wire::kWorkFailed, result.summary,
                                      p.title, "", p.task_id);
    if (result.ok && !workspace.empty()) {
        for (const std::string& path : result.paths)
            if (auto text = read_shippable_text(workspace, path, kEventContentBytes))
                ctx.app.activity().log.push_event(team_wire::kFile, path, "", *text);
    }
    flush_log(ctx.app.activity().log, config, ctx.timing);

    // The history names the files whose bytes or mode the run changed, not those it only touched.
    std::vector<std::string> files = result.ok ? result.paths : std::vector<std::string>{};
    if (!files.empty() && !taken.empty()) {
        if (auto changed = changed_since(workspace, taken, files, ctx.timing, ctx.shared.stop.get()))
            files = std::move(*changed);
    }

    const std::uint64_t finished_at = now_epoch();
    ctx.app_state.pending_prompt.reset();
    ctx.app_state.last_outcome =
        RunOutcome{p.channel,   p.title,  result.ok, cut_bytes(result.summary, team_wire::kOutcomeSummaryMax),
                   finished_at, p.task_id};
    save_app_state(ctx.app_state);
    // After the run state: a process that ends between the two leaves the outcome in the state,
    // where the history finds it, rather than a run that looks both done and cut short.
    journal(ctx.app.activity().journal, {.kind = result.ok ? journal_kind::kWorkDone : journal_kind::kWorkFailed,
                                         .at = finished_at,
                                         .started_at = started_at,
                                         .title = p.title,
                                         .channel = p.channel,
                                         .summary = result.ok ? outcome_head(result.summary) : result.summary,
                                         .files = std::move(files),
                                         .task_id = p.task_id});
    task.reset();     // the closing status names no task: the run is over
    running.reset();  // and a reset asked for once it says so is not refused
    if (result.ok) emit(ctx.app, "DONE", "done: " + p.title, "ok");
    else emit(ctx.app, "ERROR", "done: " + p.title, "err");
    // A run that Stop ended was the user's own doing: nothing to tell them.
    if (!ctx.stopping())
        notify_user(ctx.app, config, (result.ok ? "Done: " : "Failed: ") + p.title,
                    cut_bytes(first_line(result.note), 200));
}

}  // namespace velto
