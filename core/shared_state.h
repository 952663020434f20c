#pragma once
// The state every command and the work supervisor share. Created once at start.
// Lock order: `backend` may be held while taking `config` or `pid_slot`, never the other way.
#include <any>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/locked.h"
#include "common/pid_slot.h"
#include "core/ask_now.h"
#include "core/backend_handle.h"
#include "core/chat_queue.h"
#include "core/loop_wake.h"
#include "core/run_flag.h"
#include "state/config.h"

namespace velto {

struct SharedState {
    explicit SharedState(Config initial) : config(std::make_shared<SharedConfig>(std::move(initial))) {}

    std::shared_ptr<SharedConfig> config;
    std::shared_ptr<Locked<std::string>> failed_prompt = std::make_shared<Locked<std::string>>();
    std::shared_ptr<PidSlot> pid_slot = std::make_shared<PidSlot>();
    // At most one work loop runs at a time; these are its wake, its "ask now" and its run flag.
    LoopWake wake;
    AskNow ask_now{wake};
    ChatQueue chat{wake};
    RunFlag run_flag;
    // The gate the server reported last; empty when none. Survives backend restarts.
    Locked<std::string> last_need;
    // Held while the workspace is recorded or changed: a snapshot, a reset, its undo.
    std::mutex workspace_lock;
    // Held for each change of the agent's settings file, so that two never interleave.
    std::mutex agent_settings_lock;
    // Held for a whole update check, so that two checks never stage a release at once.
    std::mutex update_check_lock;
    Locked<std::optional<BackendHandle>> backend;
    // The last reset of this process, for its undo; only the reset reads what it holds.
    Locked<std::any> last_reset;
};

}  // namespace velto
