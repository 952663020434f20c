// Entry point: the runtime (settings, shared state, executor), the command table, the window and
// its two hooks.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

#include "app/command_line.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "app/exit_hook.h"
#include "app/runtime.h"
#include "app/shell_handle.h"
#include "app/status_menu.h"
#include "common/build_settings.h"
#include "common/paths.h"
#include "common/settings_folder.h"
#include "common/version.h"
#include "core/shared_state.h"
#include "events/emit.h"
#include "platform/gtk_shell.h"
#include "platform/single_instance.h"
#include "state/config.h"
#include "update/install.h"
#include "update/interrupted_update.h"
#include "update/start_check.h"
#include "update/update_check.h"

namespace {

// Starts the program anew: a staged update runs on trial and takes the installed name once it shows
// that it starts; otherwise the installed build starts. Returns only when nothing could be started.
int restart(const std::filesystem::path& exe, const velto::Timing& timing) {
    const velto::UpdateFiles files = velto::UpdateFiles::around(exe);
    auto trial = velto::run_version_on_trial(
        files, {}, {.start_limit = timing.update_start_limit, .poll = timing.update_start_poll});
    // The new build runs; the next start finishes its install.
    if (!trial) std::fprintf(stderr, "VELTO could not finish the update: %s\n", trial.error().c_str());
    if (!trial || *trial == velto::TrialOutcome::Started) return 0;
    const std::string program = files.app.string();
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    std::fprintf(stderr, "VELTO could not restart itself\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const auto command_line = velto::read_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (!command_line.run_app) {
        std::cout << command_line.out;
        std::cerr << command_line.err;
        return command_line.exit_status;
    }
    velto::fail_writes_past_the_file_size_limit();
    // Named before anything can replace the file.
    const std::filesystem::path exe = velto::running_executable();

    // Another user's folder, or one others may write in, must not hold this user's settings or lock.
    if (auto refusal = velto::settings_folders_refusal("VELTO", {velto::velto_dir(), velto::zeph_dir()})) {
        std::fprintf(stderr, "%s\n", refusal->c_str());
        velto::platform::show_start_failure(*refusal);
        return 1;
    }
    const velto::Timing timing = velto::Timing::production();
    // A new build on trial ends by its own deadline too, should the restart watching it be gone.
    const auto trial_deadline = velto::TrialDeadline::arm(exe, timing.update_start_limit);
    // One copy per user: a later start brings the running window to the front and ends, before it
    // reads or writes any file the running copy owns.
    auto instance = velto::platform::SingleInstance::claim(velto::velto_dir(), timing.instance_reach);
    if (instance && !instance->first()) {
        std::fprintf(stderr, instance->reached() ? "VELTO is already running; its window was brought to the front\n"
                                                 : "VELTO is already running\n");
        return 0;
    }
    if (!instance) std::fprintf(stderr, "VELTO could not make sure it runs only once: %s\n", instance.error().c_str());
    // The one copy finishes or undoes an interrupted update before anything reads the install.
    velto::mend_install_at_start(exe, argv, velto::kAppVersion);

    velto::platform::SystemDesktop desktop;
    velto::SettingsNotices start_notices;
    velto::Runtime runtime(velto::load_config(start_notices), timing, desktop);
    // What the load had to say waits, with later notices, for the window.
    for (std::string& line : start_notices.take()) runtime.state().config->notices.leave(std::move(line));
    velto::SharedState& state = runtime.state();

    velto::platform::ShellOptions options;
#ifndef NDEBUG
    options.developer_tools = true;
#endif
    options.automation = velto::platform::automation_requested(argc, argv);
    options.app_id = VELTO_APP_ID;
    auto shell = velto::platform::GtkShell::create(options, desktop, runtime.executor());
    if (!shell) {
        std::fprintf(stderr, "error building the VELTO local app: %s\n", shell.error().c_str());
        return 1;
    }
    velto::platform::GtkShell& window = **shell;
    velto::ShellHandle shell_handle(window, timing, runtime.desktop(), runtime.executor(), runtime.activity());
    velto::AppHandle& app = shell_handle;
    // While the agent works, closing the window only hides it; a later start shows it again.
    if (instance) instance->serve([&window] { window.show_main_window(); });
    window.set_mode_switcher(
        [&state, &app](const std::string& mode) { velto::switch_from_status_icon(app, state, mode); });
    window.set_first_hide_hook([&state, &app](bool icon) { velto::say_window_hidden(app, state.config->get(), icon); });

    auto dispatcher = std::make_shared<velto::Dispatcher>(app, state);
    velto::register_all_commands(*dispatcher);
    auto started = std::make_shared<std::once_flag>();
    window.set_command_handler([dispatcher, started, exe, &app, deadline = trial_deadline.get()](
                                   const std::string& name, const velto::Json& args) {
        // The page's first command shows that the window and its command bridge came up: a new
        // version on trial has started, and the line an earlier update left can be read.
        std::call_once(*started, [&] {
            if (exe.empty()) return;
            if (auto note = velto::confirm_started(exe, velto::kAppVersion, deadline))
                velto::emit(app, "IDLE", note->line,
                            velto::Severity::read(note->severity).value_or(velto::Severity("err")));
        });
        return dispatcher->dispatch(name, args);
    });

    velto::run_setup_hook(app, state);
    window.run();
    // Every thread ends here, within the quit limit; then the window goes.
    runtime.shut_down();
    if (instance) instance->stop_serving();

    const bool restart_requested = window.restart_requested();
    shell->reset();
    if (restart_requested) {
        // The new version must find the way clear to be the one copy.
        if (instance) instance->release();
        return restart(exe.empty() ? velto::platform::executable_path() : exe, timing);
    }
    return 0;
}
