#include "app/exit_hook.h"

#include "update/update_check.h"

namespace velto {

void run_setup_hook(AppHandle& app, SharedState& state) {
    (void)app.run_async([&app, &state](const CancelToken& stop) { update_at_startup(app, state, stop); });
}

void run_exit_hook(SharedState& state) {
    // `backend` stays locked while the supervisor ends, as stop_backend would find it.
    state.backend.with([&](std::optional<BackendHandle>& backend) {
        if (!backend) return;
        // Nothing new starts; the agent's process group ends, so a turn in flight ends at once.
        backend->stop_requested->cancel();
        if (auto pid = state.pid_slot->take())
            (void)platform::start_detached({.program = "kill", .args = {"-9", std::to_string(*pid)}});
        backend->send_stop();
        (void)backend->caffeinate.kill();
        if (backend->worker.joinable()) backend->worker.join();
        backend.reset();
    });
}

}  // namespace velto
