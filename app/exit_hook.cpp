#include "app/exit_hook.h"

#include "update/update_check.h"

namespace velto {

void run_setup_hook(AppHandle& app) {
    app.run_async([&app] { update_at_startup(app); });
}

void run_exit_hook(SharedState& state) {
    // `backend` stays locked while the supervisor is signalled, as stop_backend would find it.
    state.backend.with([](std::optional<BackendHandle>& backend) {
        if (!backend) return;
        backend->send_stop();
        (void)backend->caffeinate.kill();
        // The process is ending; the supervisor's thread is left to end on its own.
        if (backend->worker.joinable()) backend->worker.detach();
        backend.reset();
    });
}

}  // namespace velto
