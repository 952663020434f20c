/*
 * Launches the agent on another thread and hands it to the loop through the future
 * `starting_client`. The task opens the chat session as well, then `settle_live_client` waits for
 * the result and moves the client into `live_client`. The task never touches the loop's context:
 * it gets its own copies of the settings and a reference to the app.
 */
#include "supervisor/live_client.h"

#include <algorithm>
#include <system_error>

#include "agent/agent_program.h"
#include "supervisor/kept_conversation.h"

namespace velto {

namespace {

Result<AgentClient> start_for(AppHandle& app, const Config& config, const LoopShared& shared, const Timing& timing) {
    auto agent = find_agent(app, config.agent);
    if (!agent) return fail(agent.error());
    return AgentClient::start(*agent, config.workspace, config.gateway_key, shared.pid_slot, timing, shared.stop);
}

Result<AgentClient> start_with_session(AppHandle& app, const Config& config, const LoopShared& shared,
                                       const Timing& timing) {
    auto client = start_for(app, config, shared, timing);
    if (!client) return client;
    // A failed session is dealt with by the first turn, which opens one.
    (void)open_chat_session(app, *client, config);
    return client;
}

}  // namespace

// Opens no session, unlike `start_with_session`.
Result<AgentClient> LoopContext::start_agent(const Config& config) const {
    // Without a folder the agent does not start; the window hears why the folder was refused.
    if (config.workspace.empty() && !workspace_refusal.empty()) return fail(workspace_refusal);
    return start_for(app, config, shared, timing);
}

void begin_live_client(LoopContext& ctx, const Config& config) {
    // The future stays valid until `settle_live_client` takes its result, so a start that has
    // finished but was not collected also blocks another.
    if (ctx.stopping() || ctx.live_client || ctx.starting_client.valid()) return;
    try {
        ctx.starting_client =
            std::async(std::launch::async, [&app = ctx.app, config, shared = ctx.shared, timing = ctx.timing] {
                return start_with_session(app, config, shared, timing);
            });
    } catch (const std::system_error&) {
        // No thread to spare: the first turn that needs the agent starts it.
    }
}

bool settle_live_client(LoopContext& ctx, std::chrono::milliseconds wait, const CancelToken* cancel) {
    if (!ctx.starting_client.valid()) return true;
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left =
            std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
        // Waits in slices no longer than `stop_check`, so that stop and cancel are noticed during
        // a long wait. With `wait` at 0 the slice is 0: one poll, then false if the agent is not
        // ready.
        const auto slice = std::min<std::chrono::steady_clock::duration>(left, ctx.timing.stop_check);
        if (ctx.starting_client.wait_for(slice) == std::future_status::ready) break;
        if (ctx.stopping() || (cancel && cancel->cancelled()) || left == std::chrono::steady_clock::duration::zero())
            return false;
    }
    // `get` empties the future even when the start failed, so true does not promise a
    // `live_client`, and a later `begin_live_client` may try again.
    auto started = ctx.starting_client.get();
    if (started && !ctx.live_client) ctx.live_client.emplace(std::move(*started));
    return true;
}

}  // namespace velto
