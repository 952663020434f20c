#include "supervisor/backend.h"

#include "events/emit.h"
#include "events/settings_notices.h"
#include "supervisor/work_loop.h"
#include "update/update_check.h"

namespace velto {

namespace {

// Tells the window and the shell who switched the agent, whichever way it was switched (the page,
// the status icon): the page shows it, and the shell keeps the app running while it is on.
// Called with `backend` held, so the announcements come in the order of the switches.
void announce(AppHandle& app, const std::string& mode, bool running) {
    app.emit_event("velto-mode", Json{{"mode", mode}, {"running", running}});
    app.agent_switched(running ? mode : "off");
}

Status spawn_locked(AppHandle& app, SharedState& state, std::optional<BackendHandle>& slot) {
    if (slot) return fail("already running", ErrorKind::AlreadyRunning);
    const Config config = state.config->get();
    if (config.endpoint_url.empty()) return fail("set the endpoint URL in settings first");
    auto caffeinate = app.desktop().start_sleep_prevention();
    if (!caffeinate) return caffeinate.failure();
    auto [stop_tx, stop_rx] = make_channel<Unit>();
    auto stop_requested = std::make_shared<CancelToken>();
    LoopShared shared{state.config, state.failed_prompt,  state.pid_slot,           stop_requested,
                      state.wake,   state.ask_now,        state.run_flag,           state.last_need,
                      state.chat,   state.workspace_lock, state.agent_settings_lock};
    std::thread worker([&app, rx = std::move(stop_rx), shared]() mutable {
        // The loop turns its own failures into status lines; this is the last guard of the thread.
        try {
            backend_loop(app, std::move(rx), shared);
        } catch (...) {
        }
    });
    slot = BackendHandle{std::move(stop_tx), std::move(*caffeinate), std::move(worker), stop_requested, &state.wake};
    return ok_status();
}

}  // namespace

Status spawn_backend(AppHandle& app, SharedState& state) {
    return state.backend.with([&](std::optional<BackendHandle>& slot) -> Status {
        Status result = spawn_locked(app, state, slot);
        if (result) announce(app, state.config->get().mode, true);
        return result;
    });
}

void stop_backend(AppHandle& app, SharedState& state) {
    state.backend.with([&](std::optional<BackendHandle>& slot) {
        if (slot) {
            BackendHandle handle = std::move(*slot);
            slot.reset();
            // First the request, so that nothing new starts: no retry, no fresh agent, no plan
            // request; an agent started after the slot is read below sees it and ends itself.
            handle.stop_requested->cancel();
            // Killing the agent ends a turn in progress at once, so the loop reaches its stop check.
            if (auto pid = state.pid_slot->take())
                (void)platform::start_detached({.program = "kill", .args = {"-9", std::to_string(*pid)}});
            handle.send_stop();
            if (handle.worker.joinable()) handle.worker.join();
            (void)handle.caffeinate.kill();
            announce(app, state.config->get().mode, false);
        }
        app.focus_main_window();
    });
}

BackendState backend_status(AppHandle& app, SharedState& state) {
    BackendState status;
    status.running = state.backend.with([](std::optional<BackendHandle>& slot) { return slot.has_value(); });
    // A page that boots while a run works says what it works on.
    if (status.running) status.task = app.activity().task.get();
    return status;
}

Status set_mode(AppHandle& app, SharedState& state, const std::string& mode) {
    if (!contract::is_declared<contract::kMode>(mode)) return fail("mode must be background or foreground");
    // A mode that cannot be saved is not taken: the settings keep what they had.
    if (auto saved = change_config(*state.config, [&](Config& c) { c.mode = mode; }); !saved) {
        say_save_failure(app, saved.error());
        return fail(save_failure_line(saved.error()));
    }
    app.focus_main_window();
    // A supervisor already running takes the new mode at its next turn: the mode is on.
    auto is_on = [](const Status& s) { return s || s.error_kind() == ErrorKind::AlreadyRunning; };
    Status result = state.backend.with([&](std::optional<BackendHandle>& slot) {
        Status spawned = spawn_locked(app, state, slot);
        if (is_on(spawned)) announce(app, mode, true);
        return spawned;
    });
    if (!is_on(result)) return result;
    state.ask_now.ask();
    (void)app.run_async([&app, &state](const CancelToken& stop) { update_at_startup(app, state, stop); });
    return ok_status();
}

}  // namespace velto
