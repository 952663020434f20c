#include "supervisor/work_loop.h"

#include <filesystem>

#include "agent/zeph_binary.h"
#include "common/clock.h"
#include "common/utf8.h"
#include "common/version.h"
#include "events/emit.h"
#include "events/settings_notices.h"
#include "server/log_shipping.h"
#include "supervisor/chat_queue.h"
#include "supervisor/permission_policy.h"
#include "supervisor/plan_step.h"
#include "supervisor/run.h"

namespace velto {

Result<ZephAcp> LoopContext::start_agent(const Config& config) const {
    auto program = zeph_binary_path(app);
    if (!program) return fail(program.error());
    return ZephAcp::start(*program, config.workspace, config.gateway_key, shared.pid_slot, timing);
}

namespace {

void recover_interrupted_run(LoopContext& ctx) {
    auto& st = ctx.app_state;
    if (!st.pending_prompt) return;
    st.last_outcome = RunOutcome{st.pending_prompt->channel, st.pending_prompt->title, false,
                                 "interrupted by a restart before delivery finished", now_epoch()};
    st.pending_prompt.reset();
    save_app_state(st);
    emit(ctx.app, "IDLE", "a task was interrupted by the restart \u2014 the team will re-decide from the repo state", "");
}

// Opens the live client of foreground mode; failures are left to the first turn that needs it.
void open_live_client(LoopContext& ctx, const Config& config) {
    auto client = ctx.start_agent(config);
    if (!client) return;
    (void)client->new_session(config.workspace);
    ctx.live_client.emplace(std::move(*client));
}

// A running agent keeps the workspace and the gateway key it was started with; after either
// changes in the settings, the round goes on with a fresh agent.
void renew_stale_agent(LoopContext& ctx, const Config& config) {
    if (!ctx.live_client || ctx.live_client->started_for(config.workspace, config.gateway_key)) return;
    ctx.live_client.reset();
    if (config.mode == "foreground") open_live_client(ctx, config);
}

// Picks up an edit of the config file by any writer, and says what the settings file's readers
// and writers have to tell.
void reload_config_if_changed(LoopContext& ctx, std::optional<std::filesystem::file_time_type>& seen) {
    std::error_code ec;
    const auto mtime = std::filesystem::last_write_time(config_path(), ec);
    if (!ec && seen && mtime != *seen) reload_config(*ctx.shared.config);
    if (!ec) seen = mtime;
    say_settings_notices(ctx.app);
}

void report_turn_done(LoopContext& ctx, const TurnResult& result) {
    emit(ctx.app, "IDLE", has_non_space(result.text) ? "turn done" : "noted \u2014 nothing more to add", "ok");
}

// One attempt on a new agent; the started client is handed back even when a later step fails.
Result<TurnResult> fresh_turn(LoopContext& ctx, const Config& config, const std::string& text,
                              std::optional<ZephAcp>& started) {
    auto client = ctx.start_agent(config);
    if (!client) return fail(client.error());
    started.emplace(std::move(*client));
    auto session = started->new_session(config.workspace);
    if (!session) return fail(session.error());
    return ctx.turn(*started, text);
}

void chat_turn(LoopContext& ctx, const Config& config, const std::string& text) {
    std::string reason = "no live session";
    if (ctx.live_client && LoopContext::running(*ctx.live_client) && ctx.live_client->has_session()) {
        auto result = ctx.turn(*ctx.live_client, text);
        if (result) {
            report_turn_done(ctx, *result);
            return;
        }
        reason = result.error();
    }
    emit(ctx.app, "IDLE", "the chat hiccuped (" + cut_bytes(reason, 80) + ") \u2014 reconnecting", "err");
    ctx.live_client.reset();

    std::optional<ZephAcp> fresh;
    auto result = fresh_turn(ctx, config, text, fresh);
    if (!result) {
        emit(ctx.app, "ERROR", "the chat hit a snag: " + cut_bytes(result.error(), 120), "err");
        return;
    }
    report_turn_done(ctx, *result);
    ctx.live_client = std::move(fresh);
}

}  // namespace

void backend_loop(AppHandle& app, Receiver<Unit> stop_rx, LoopShared shared) {
    LoopContext ctx{.app = app, .shared = std::move(shared), .timing = app.timing()};
    ctx.app_state = read_app_state();
    recover_interrupted_run(ctx);
    write_permission_policy(app);
    emit(app, "IDLE", std::string("ready \u2014 v") + kAppVersion + " (update check now)", "");
    {
        const Config config = ctx.shared.config->get();
        if (config.mode == "foreground") open_live_client(ctx, config);
    }

    std::optional<std::filesystem::file_time_type> config_mtime;
    for (;;) {
        reload_config_if_changed(ctx, config_mtime);
        const Config config = ctx.shared.config->get();
        renew_stale_agent(ctx, config);
        if (ctx.app_state.pending_prompt) {
            run_held_prompt(ctx, config);
            ctx.plan.ask_flag = true;
        }
        for (const std::string& text : take_chat_messages()) chat_turn(ctx, config, text);
        plan_step(ctx, config);

        Unit stop;
        // A stop channel whose sender is gone can never stop the loop later: treat it as a stop.
        if (stop_rx.recv_for(stop, ctx.timing.round_wait) != RecvStatus::Timeout) {
            emit(app, "IDLE", "stopped", "");
            ctx.live_client.reset();
            ctx.plan.in_flight.reset();
            return;
        }
        flush_log(config, ctx.timing);
    }
}

}  // namespace velto
