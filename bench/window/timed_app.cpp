// VELTO wired exactly as its entry point does, reporting two moments on standard output:
// "backend_status <epoch ms>" when the page's first backend_status call is answered, and then
// "dom-ready <epoch ms>", the moment the page's document was parsed, read from the page itself.
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "app/exit_hook.h"
#include "app/runtime.h"
#include "app/shell_handle.h"
#include "core/shared_state.h"
#include "platform/gtk_shell.h"
#include "state/config.h"

namespace {

double epoch_ms() {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

}  // namespace

int main() {
    velto::platform::SystemDesktop desktop;
    velto::SettingsNotices start_notices;
    velto::Runtime runtime(velto::load_config(start_notices), velto::Timing::production(), desktop);
    // What the load had to say waits, with later notices, for the window.
    for (std::string& line : start_notices.take()) runtime.state().config->notices.leave(std::move(line));
    velto::SharedState& state = runtime.state();
    auto shell = velto::platform::GtkShell::create({}, desktop, runtime.executor());
    if (!shell) return 1;
    velto::platform::GtkShell& window = **shell;
    velto::ShellHandle shell_handle(window, runtime.timing(), runtime.desktop(), runtime.executor(),
                                    runtime.activity());
    velto::AppHandle& app = shell_handle;
    auto dispatcher = std::make_shared<velto::Dispatcher>(app, state);
    velto::register_all_commands(*dispatcher);
    auto once = std::make_shared<std::once_flag>();
    window.set_command_handler([dispatcher, once, &window](const std::string& name, const velto::Json& args) {
        auto answer = dispatcher->dispatch(name, args);
        if (name == "backend_status")
            std::call_once(*once, [&] {
                std::printf("backend_status %.0f\n", epoch_ms());
                std::fflush(stdout);
                window.run_script(
                    "performance.timeOrigin + performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd",
                    [](velto::Result<std::string> v) {
                        if (v) std::printf("dom-ready %s\n", v->c_str());
                        std::fflush(stdout);
                    });
            });
        return answer;
    });
    velto::run_setup_hook(app, state);
    window.run();
    runtime.shut_down();
    shell->reset();
    return 0;
}
