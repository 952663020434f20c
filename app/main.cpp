// Entry point: settings, shared state, the command table, the window and its two hooks.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "app/exit_hook.h"
#include "app/shell_handle.h"
#include "common/build_settings.h"
#include "common/paths.h"
#include "core/shared_state.h"
#include "platform/gtk_shell.h"
#include "platform/single_instance.h"
#include "state/config.h"
#include "update/update_check.h"

int main(int argc, char** argv) {
    const velto::Timing timing = velto::Timing::production();
    // One copy per user: a later start brings the running window to the front and ends, before it
    // reads or writes any file the running copy owns.
    auto instance = velto::platform::SingleInstance::claim(velto::velto_dir(), timing.instance_reach);
    if (instance && !instance->first()) {
        std::fprintf(stderr, instance->reached() ? "VELTO is already running; its window was brought to the front\n"
                                                 : "VELTO is already running\n");
        return 0;
    }
    if (!instance)
        std::fprintf(stderr, "VELTO could not make sure it runs only once: %s\n", instance.error().c_str());

    auto state = std::make_shared<velto::SharedState>(velto::load_config());

    velto::platform::ShellOptions options;
#ifndef NDEBUG
    options.developer_tools = true;
#endif
    options.automation = velto::platform::automation_requested(argc, argv);
    options.app_id = VELTO_APP_ID;
    auto shell = velto::platform::GtkShell::create(options, velto::platform::system_desktop());
    if (!shell) {
        std::fprintf(stderr, "error building the VELTO local app: %s\n", shell.error().c_str());
        return 1;
    }
    velto::platform::GtkShell& window = **shell;
    // Commands, tasks and the supervisor may outlive main's frame; the handle lives as long.
    static auto* const handle = new velto::ShellHandle(window, timing, velto::platform::system_desktop());
    velto::AppHandle& app = *handle;
    if (instance) instance->serve([&app] { app.focus_main_window(); });

    auto dispatcher = std::make_shared<velto::Dispatcher>(app, *state);
    velto::register_all_commands(*dispatcher);
    window.set_command_handler([dispatcher, state](const std::string& name, const velto::Json& args) {
        return dispatcher->dispatch(name, args);
    });

    velto::register_update_state(*state);
    velto::run_setup_hook(app);
    window.run();
    velto::run_exit_hook(*state);

    const bool restart = window.restart_requested();
    // Commands and tasks may still be running on their threads and refer to the shell; it stays
    // in place until the process is gone.
    (void)shell->release();
    if (restart) {
        const std::string exe = velto::platform::executable_path().string();
        ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        std::fprintf(stderr, "VELTO could not restart itself\n");
        return 1;
    }
    return 0;
}
