/*
 * Carries a mode picked in the status menu to the backend and words the notice for a hidden
 * window. "off" goes straight to stop_backend; any other text goes to set_mode, and its failure is
 * reported before the menu is corrected.
 */
#include "app/status_menu.h"

#include "events/desktop_notice.h"
#include "events/emit.h"
#include "supervisor/backend.h"

namespace velto {

void switch_from_status_icon(AppHandle& app, SharedState& state, const std::string& mode) {
    if (mode == "off") {
        stop_backend(app, state);
        return;
    }
    const Status result = set_mode(app, state, mode);
    if (result) return;
    const std::string why = result.error();
    emit(app, "ERROR", why, "err");
    notify_user(app, state.config->get(), "VELTO could not switch the agent on", why);
    // Asked afresh after the failure, since an agent may still be running: then the menu gets the
    // config's mode, otherwise "off".
    const bool running = backend_status(app, state).running;
    app.agent_switched(running ? state.config->get().mode : "off");
}

void say_window_hidden(AppHandle& app, const Config& config, bool status_icon) {
    notify_user(app, config, "VELTO keeps working",
                status_icon ? "The agent works on with the window closed. Its icon in the status area shows the "
                              "window again; Quit VELTO there ends it."
                            : "The agent works on with the window closed. Start VELTO again to show the window; "
                              "to end it, switch the agent off there and close the window.");
}

}  // namespace velto
