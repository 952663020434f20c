#pragma once
// The state of one run of the work-loop thread. Owned by that thread alone.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/zeph_acp.h"
#include "core/app_handle.h"
#include "common/channel.h"
#include "common/locked.h"
#include "common/pid_slot.h"
#include "common/result.h"
#include "state/app_state.h"
#include "state/config.h"

namespace velto {

// The shared-state fields the loop holds references to.
struct LoopShared {
    std::shared_ptr<Locked<Config>> config;
    std::shared_ptr<Locked<std::string>> failed_prompt;
    std::shared_ptr<PidSlot> pid_slot;
};

// The conversation with the server.
struct PlanState {
    struct InFlight {
        Receiver<Result<Json>> answer;
        std::uint64_t number = 0;
    };
    bool ask_flag = true;
    std::optional<InFlight> in_flight;
    std::uint64_t request_number = 0;
    bool paused_by_server = false;
};

struct LoopContext {
    AppHandle& app;
    LoopShared shared;
    Timing timing;
    AppState app_state;
    std::optional<ZephAcp> live_client;
    unsigned delivery_failures = 0;
    PlanState plan;

    // The streaming callbacks of every agent turn of the loop.
    void on_text(const std::string& chunk) const { app.emit_event("velto-chat-chunk", Json{{"text", chunk}}); }
    void on_tool(const std::string& title) const {
        app.emit_event("velto-status", Json{{"line", "working: " + title}, {"state", "WORKING"}});
    }
    Result<TurnResult> turn(ZephAcp& client, const std::string& prompt) const {
        return client.prompt_stream(
            prompt, [this](const std::string& chunk) { on_text(chunk); },
            [this](const std::string& title) { on_tool(title); });
    }
    // A client the loop may reuse: its agent still runs (a failed check counts as ended).
    static bool running(ZephAcp& client) {
        auto exited = client.try_exit();
        return exited && !exited->has_value();
    }
    // Finds the agent program and starts it for the workspace.
    Result<ZephAcp> start_agent(const Config& config) const;
};

}  // namespace velto
