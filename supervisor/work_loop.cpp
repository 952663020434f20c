#include "supervisor/work_loop.h"

#include <filesystem>
#include <future>
#include <system_error>

#include "common/clock.h"
#include "common/utf8.h"
#include "common/version.h"
#include "core/loop_wake.h"
#include "events/activity_journal.h"
#include "events/emit.h"
#include "events/settings_notices.h"
#include "snapshots/default_workspace.h"
#include "supervisor/chat_queue.h"
#include "supervisor/live_client.h"
#include "supervisor/permission_policy.h"
#include "supervisor/plan_step.h"
#include "supervisor/run.h"
#include "supervisor/turn_usage.h"
#include "team_client/log_shipping.h"
#include "team_wire/limits.h"

namespace velto {

namespace {

void recover_interrupted_run(LoopContext& ctx) {
    auto& st = ctx.app_state;
    if (!st.pending_prompt) return;
    st.last_outcome = RunOutcome{st.pending_prompt->channel,
                                 st.pending_prompt->title,
                                 false,
                                 "interrupted by a restart before delivery finished",
                                 now_epoch(),
                                 st.pending_prompt->task_id};
    st.pending_prompt.reset();
    save_app_state(st);
    emit(ctx.app, "IDLE", "a task was interrupted by the restart \u2014 the team will re-decide from the repo state",
         "");
}

// A running agent keeps the workspace, the gateway key and the command line it was started with;
// after any of them changes in the settings, the round goes on with a fresh agent.
void renew_stale_agent(LoopContext& ctx, const Config& config) {
    if (!ctx.live_client || ctx.live_client->started_for(config.workspace, config.gateway_key, config.agent)) return;
    ctx.live_client.reset();
    if (config.mode == contract::mode::foreground) begin_live_client(ctx, config);
}

// New conversation: the live agent goes on in a new session, so it remembers nothing of the
// conversation before. One still starting is waited for; one that cannot open a session is ended.
void start_new_conversation(LoopContext& ctx, const Config& config) {
    if (!settle_live_client(ctx, ctx.timing.agent_start_wait)) return;  // stop began
    if (!ctx.live_client) return;
    if (LoopContext::running(*ctx.live_client) && ctx.live_client->new_session(config.workspace)) return;
    ctx.live_client.reset();
    if (config.mode == contract::mode::foreground) begin_live_client(ctx, config);
}

// Entering foreground mode (at the start, or by a switch while the loop runs) starts the live agent
// beside the loop; one that finished starting is taken in.
void keep_live_client(LoopContext& ctx, const Config& config) {
    if (ctx.shared.chat.take_new_conversation()) start_new_conversation(ctx, config);
    (void)settle_live_client(ctx, std::chrono::milliseconds(0));
    renew_stale_agent(ctx, config);
    if (config.mode == contract::mode::foreground && ctx.last_mode != config.mode) begin_live_client(ctx, config);
    ctx.last_mode = config.mode;
}

// A message sent while the live agent starts waits for it, so that it is answered by that agent as
// every later one is. False when the wait ended without it: stop, the user's Stop, or the deadline
// (then said, and the message is not answered).
bool await_live_client(LoopContext& ctx, const std::string& text, const std::shared_ptr<CancelToken>& cancel,
                       const TurnRecord& record) {
    if (settle_live_client(ctx, std::chrono::milliseconds(0))) return true;
    const std::uint64_t started_at = now_epoch();
    emit(ctx.app, "WORKING", "starting your agent\u2026", "");
    if (settle_live_client(ctx, ctx.timing.agent_start_wait, cancel.get())) return true;
    if (!ctx.stopping() && !cancel->cancelled()) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ctx.timing.agent_start_wait).count();
        std::string line = "the chat hit a snag: your agent did not start within " + std::to_string(seconds) + " s";
        emit(ctx.app, "ERROR", line, "err");
        record.keep(ctx.app, conversation_outcome::kFailed, line, std::nullopt);
        journal(ctx.app.activity().journal, {.kind = journal_kind::kChatFailed,
                                             .at = now_epoch(),
                                             .started_at = started_at,
                                             .title = trim(text),
                                             .summary = std::move(line)});
    } else if (!ctx.stopping()) {
        // The user stopped it: the message stays in the conversation, unanswered.
        record.keep(ctx.app, conversation_outcome::kStopped, "stopped before it finished", std::nullopt);
    }
    return false;
}

// An empty workspace setting means the default folder, made ready (private, a repository) where the
// agent first works. A refused folder leaves the round's workspace empty: no agent starts, and the
// window hears why once.
void settle_workspace(LoopContext& ctx, Config& config) {
    if (!config.workspace.empty() && config.workspace != default_workspace().string()) return;
    auto ready = ready_default_workspace(ctx.timing, ctx.default_workspace_ready);
    ctx.default_workspace_ready = ready.ok();
    if (ready) {
        ctx.workspace_refusal.clear();
        config.workspace = *ready;
        return;
    }
    config.workspace.clear();
    if (ctx.workspace_refusal == ready.error()) return;
    ctx.workspace_refusal = ready.error();
    emit(ctx.app, "ERROR", ctx.workspace_refusal, "err");
}

// Picks up an edit of the config file by any writer, and says what the settings file's readers
// and writers have to tell.
void reload_config_if_changed(LoopContext& ctx, std::optional<std::filesystem::file_time_type>& seen) {
    std::error_code ec;
    const auto mtime = std::filesystem::last_write_time(config_path(), ec);
    if (!ec && seen && mtime != *seen) reload_config(*ctx.shared.config);
    if (!ec) seen = mtime;
    say_settings_notices(ctx.app, ctx.shared.config->notices);
}

// How a chat turn ended, for the history: its journal kind and its sentence.
struct ChatOutcome {
    const char* kind = journal_kind::kChatStopped;
    std::string sentence;
};

// The end of a chat turn. A turn that Stop cancelled ends the reply the user already closed; an
// agent that had to be ended is not kept.
ChatOutcome report_turn_done(LoopContext& ctx, const TurnResult& result, std::optional<AgentClient>& client) {
    if (result.cancelled) {
        std::string line = result.ended_by_force ? "stopped \u2014 your agent did not stop by itself and was ended"
                                                 : "stopped \u2014 your agent left the rest of that answer";
        if (result.ended_by_force) client.reset();
        emit(ctx.app, "IDLE", line, result.ended_by_force ? Severity("err") : Severity("ok"));
        return {journal_kind::kChatStopped, std::move(line)};
    }
    show_usage(ctx.app, result.usage);
    if (ctx.recording) ctx.recording->usage(usage_payload(result.usage));
    const bool answered = has_non_space(result.text);
    emit(ctx.app, "IDLE", answered ? "turn done" : "noted \u2014 nothing more to add", "ok");
    // The history shows how the answer began.
    return {journal_kind::kChatDone, answered ? trim(result.text) : "noted \u2014 nothing more to add"};
}

// One attempt on a new agent; the started client is handed back even when a later step fails.
Result<TurnResult> fresh_turn(LoopContext& ctx, const Config& config, const std::string& text,
                              std::optional<AgentClient>& started, const std::shared_ptr<CancelToken>& cancel) {
    auto client = ctx.start_agent(config);
    if (!client) return fail(client.error());
    started.emplace(std::move(*client));
    // Mid-turn, the window takes no line of its own: the reply is open.
    auto session = open_chat_session(ctx.app, *started, config, false);
    if (!session) return fail(session.error());
    return ctx.turn(*started, text, cancel);
}

ChatOutcome chat_turn(LoopContext& ctx, const Config& config, const std::string& text,
                      const std::shared_ptr<CancelToken>& cancel) {
    std::string reason = "no live session";
    if (ctx.live_client && LoopContext::running(*ctx.live_client) && ctx.live_client->has_session()) {
        auto result = ctx.turn(*ctx.live_client, text, cancel);
        if (result) return report_turn_done(ctx, *result, ctx.live_client);
        reason = result.error();
    }
    // A turn that Stop ended is not a hiccup: no retry, no fresh agent. Nor is one the user stopped.
    if (ctx.stopping() || cancel->cancelled()) return {journal_kind::kChatStopped, "stopped before it finished"};
    // The reply goes on with the fresh agent: the line does not end it in the window.
    emit(ctx.app, "WORKING", "the chat hiccuped (" + cut_bytes(reason, 80) + ") \u2014 reconnecting", "err");
    ctx.live_client.reset();

    std::optional<AgentClient> fresh;
    auto result = fresh_turn(ctx, config, text, fresh, cancel);
    if (!result) {
        if (ctx.stopping()) return {journal_kind::kChatStopped, "stopped before it finished"};
        std::string line = "the chat hit a snag: " + cut_bytes(result.error(), 120);
        emit(ctx.app, "ERROR", line, "err");
        return {journal_kind::kChatFailed, std::move(line)};
    }
    ctx.live_client = std::move(fresh);
    return report_turn_done(ctx, *result, ctx.live_client);
}

// The turn as it ended goes to the kept conversation, with the session it ran in.
void keep_turn(LoopContext& ctx, const Config& config, const TurnRecord& record, const ChatOutcome& outcome) {
    std::optional<AgentSession> session;
    if (ctx.live_client && ctx.live_client->has_session())
        session = AgentSession{ctx.live_client->session_id(), agent_key(config.agent), config.workspace};
    const bool done = outcome.kind == std::string_view(journal_kind::kChatDone);
    const bool failed = outcome.kind == std::string_view(journal_kind::kChatFailed);
    record.keep(ctx.app,
                done     ? conversation_outcome::kDone
                : failed ? conversation_outcome::kFailed
                         : conversation_outcome::kStopped,
                done ? std::string() : outcome.sentence, std::move(session));
}

// Gathers what a chat turn shows for the kept conversation while it is under way.
class Recording {
public:
    Recording(LoopContext& ctx, TurnRecord& record) : ctx_(ctx) { ctx_.recording = &record; }
    ~Recording() { ctx_.recording = nullptr; }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

private:
    LoopContext& ctx_;
};

// A chat turn, its place in the kept conversation and in the history.
void answer_one(LoopContext& ctx, const Config& config, const std::string& text,
                const std::shared_ptr<CancelToken>& cancel, TurnRecord& record) {
    const std::uint64_t started_at = now_epoch();
    ChatOutcome outcome;
    {
        Recording recording(ctx, record);
        outcome = chat_turn(ctx, config, text, cancel);
    }
    keep_turn(ctx, config, record, outcome);
    journal(ctx.app.activity().journal, {.kind = outcome.kind,
                                         .at = now_epoch(),
                                         .started_at = started_at,
                                         .title = trim(text),
                                         .summary = std::move(outcome.sentence)});
}

// Answers the queued chat messages in order. Once stop began, the ones not yet started go back to
// the queue and are answered after the next start; once the user stopped their answer in the chat,
// they are not answered. A message whose agent did not start in time is not answered (that is said).
void answer_chat(LoopContext& ctx, const Config& config) {
    ChatBatch batch = ctx.shared.chat.take_batch();
    std::vector<std::string>& texts = batch.texts;
    const auto give_back = [&](std::size_t from) {
        if (from >= texts.size()) return;
        ctx.shared.chat.put_back({std::make_move_iterator(texts.begin() + static_cast<std::ptrdiff_t>(from)),
                                  std::make_move_iterator(texts.end())});
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (batch.stop->cancelled()) return;
        if (ctx.stopping()) return give_back(i);
        TurnRecord record(texts[i], ctx.app.activity().conversation.current());
        if (!await_live_client(ctx, texts[i], batch.stop, record)) {
            if (ctx.stopping()) return give_back(i);
            if (batch.stop->cancelled()) return;
            continue;
        }
        answer_one(ctx, config, texts[i], batch.stop, record);
    }
}

// Stop began, a stop message came, or the stop channel's sender is gone (then nothing could stop
// the loop later, so that counts as a stop).
bool stop_received(const LoopContext& ctx, Receiver<Unit>& stop_rx) {
    Unit stop;
    return ctx.stopping() || stop_rx.try_recv(stop) != RecvStatus::Timeout;
}

// The loop's own failure line: whatever escaped a step is said, and the loop carries on.
void report_snag(LoopContext& ctx, const char* what) noexcept {
    try {
        emit(ctx.app, "ERROR",
             "the work loop hit a snag: " + cut_bytes(what, 120) + " \u2014 carrying on with the next round", "err");
    } catch (...) {
        // Not even the window could be told; the loop still goes on.
    }
}

// Runs one step of the loop; what escapes it becomes the loop's failure line.
template <class Step>
void guarded(LoopContext& ctx, Step&& step) noexcept {
    try {
        step();
    } catch (const std::exception& e) {
        report_snag(ctx, e.what());
    } catch (...) {
        report_snag(ctx, "an unknown failure");
    }
}

// A run whose own steps failed past their failure path still ends as a failed run, so the prompt is
// not held (and run again) forever.
void run_guarded(LoopContext& ctx, const Config& config) {
    const PendingPrompt prompt = *ctx.app_state.pending_prompt;
    std::string failure;
    try {
        run_held_prompt(ctx, config);
        return;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "an unknown failure";
    }
    report_snag(ctx, failure.c_str());
    guarded(ctx, [&] {
        ctx.app_state.pending_prompt.reset();
        ctx.app_state.last_outcome =
            RunOutcome{prompt.channel, prompt.title,
                       false,          cut_bytes("the run hit a snag: " + failure, team_wire::kOutcomeSummaryMax),
                       now_epoch(),    prompt.task_id};
        save_app_state(ctx.app_state);
        emit(ctx.app, "ERROR", "done: " + prompt.title, "err");
    });
}

// The housekeeping's log shipment runs beside the loop, one at a time, so that a slow or unreachable
// server holds up neither a chat message nor a stop. Stop cancels it; the loop waits for its end.
class LogShipper {
public:
    LogShipper(ActivityLog& log, std::shared_ptr<CancelToken> stop) : log_(log), stop_(std::move(stop)) {}
    LogShipper(const LogShipper&) = delete;
    LogShipper& operator=(const LogShipper&) = delete;
    ~LogShipper() { finish(); }

    // Starts a shipment unless one still runs.
    void ship(const Config& config, const Timing& timing) {
        if (running_.valid() && running_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
        finish();
        try {
            running_ = std::async(std::launch::async, [this, config, timing, stop = stop_] {
                flush_log(log_, config, timing, stop.get());
            });
        } catch (const std::system_error&) {
            flush_log(log_, config, timing, stop_.get());  // no thread to spare: shipped in the loop's own time
        }
    }
    void finish() noexcept {
        if (!running_.valid()) return;
        try {
            running_.get();
        } catch (...) {
            // A shipment that failed past its own failure path is retried with the next one.
        }
    }

private:
    ActivityLog& log_;
    std::shared_ptr<CancelToken> stop_;
    std::future<void> running_;
};

}  // namespace

void backend_loop(AppHandle& app, Receiver<Unit> stop_rx, LoopShared shared) {
    LoopContext ctx{.app = app, .shared = std::move(shared), .timing = app.timing()};
    guarded(ctx, [&] {
        ctx.app_state = read_app_state();
        recover_interrupted_run(ctx);
    });
    guarded(ctx, [&] { write_permission_policy(app, ctx.shared.agent_settings_lock); });
    guarded(ctx, [&] { emit(app, "IDLE", std::string("ready \u2014 v") + kAppVersion + " (update check now)", ""); });

    std::optional<std::filesystem::file_time_type> config_mtime;
    LogShipper shipper(app.activity().log, ctx.shared.stop);
    using Clock = std::chrono::steady_clock;
    auto housekeeping_at = Clock::now() + ctx.timing.round_wait;
    for (;;) {
        std::optional<Config> config;
        guarded(ctx, [&] {
            reload_config_if_changed(ctx, config_mtime);
            config = ctx.shared.config->get();
            settle_workspace(ctx, *config);
            keep_live_client(ctx, *config);
        });
        if (config) {
            // Once stop began nothing new starts: a held prompt stays held (and counts as interrupted
            // at the next start), queued messages wait, no plan request goes out.
            if (ctx.app_state.pending_prompt && !ctx.stopping()) {
                // One agent at a time: a run waits for the live agent that is starting.
                guarded(ctx, [&] { (void)settle_live_client(ctx, ctx.timing.agent_start_wait); });
                run_guarded(ctx, *config);
                ctx.plan.ask_at_once();
            }
            guarded(ctx, [&] { answer_chat(ctx, *config); });
            if (!ctx.stopping()) guarded(ctx, [&] { plan_step(ctx, *config); });
        }

        // Work wakes the loop at once: a chat message, a plan answer, a mode switch, a stop. A
        // prompt just held runs without a wait. Otherwise it sleeps until its housekeeping or its
        // next question is due.
        bool stop = stop_received(ctx, stop_rx);
        if (!stop && !(ctx.app_state.pending_prompt && config)) {
            auto until = housekeeping_at;
            if (config && !ctx.plan.in_flight && ctx.plan.ask_at) until = std::min(until, *ctx.plan.ask_at);
            ctx.shared.wake.wait_until(until);
            stop = stop_received(ctx, stop_rx);
        }
        if (stop) {
            guarded(ctx, [&] { emit(app, "IDLE", "stopped", ""); });
            // An agent still starting sees the stop and ends itself at once.
            ctx.shared.stop->cancel();
            if (ctx.starting_client.valid()) ctx.starting_client.wait();
            ctx.starting_client = {};
            ctx.live_client.reset();
            ctx.plan.in_flight.reset();  // cancels it: it asks nothing more
            shipper.finish();            // cancelled by the stop request: ends at once
            return;
        }
        if (Clock::now() >= housekeeping_at) {
            if (config) guarded(ctx, [&] { shipper.ship(*config, ctx.timing); });
            housekeeping_at = Clock::now() + ctx.timing.round_wait;
        }
    }
}

}  // namespace velto
