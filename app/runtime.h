#pragma once
// The one object main builds: it owns the shared state (settings, the loop's wake, its run flag,
// "ask now" and chat queue, the last gate, the locks, the supervisor's handle), the app's activity
// (the shipped log and events, the user's words, the task a run works on) and the executor that
// runs page commands and background work. Everything else receives what it needs from it; the
// window's application handle, which main makes, hands out its executor and activity.
// shut_down() ends every thread it owns.
#include <cstddef>

#include "common/executor.h"
#include "common/timing.h"
#include "core/activity.h"
#include "core/shared_state.h"
#include "platform/desktop.h"
#include "state/config.h"

namespace velto {

// Workers for page commands and background work, and how many may wait for one: a page sends a
// handful at once, and a blocked command (a folder chooser) holds only its own worker.
inline constexpr std::size_t kExecutorWorkers = 6;
inline constexpr std::size_t kExecutorQueue = 64;

class Runtime {
public:
    // `desktop`: the system's services; tests give their recording one.
    Runtime(Config config, Timing timing, platform::Desktop& desktop);
    // Shuts down, as shut_down() does.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    SharedState& state() { return state_; }
    Activity& activity() { return activity_; }
    Executor& executor() { return executor_; }
    const Timing& timing() const { return timing_; }
    platform::Desktop& desktop() { return desktop_; }

    // Ends everything the runtime owns: the supervisor is stopped (its agent killed, its plan
    // request and log shipment cancelled) and joined, then the executor's tasks are cancelled and
    // joined. Returns within timing().quit_limit as long as every task watches its stop token.
    // Idempotent; call it on the thread that runs the window, after the window has closed.
    void shut_down();

private:
    Timing timing_;
    platform::Desktop& desktop_;
    Activity activity_;
    SharedState state_;
    Executor executor_{kExecutorWorkers, kExecutorQueue};
};

}  // namespace velto
