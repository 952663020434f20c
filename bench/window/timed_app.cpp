// VELTO wired exactly as its entry point does, reporting two moments on standard output:
// "backend_status <epoch ms>" when the page's first backend_status call is answered, and then
// "dom-ready <epoch ms>", the moment the page's document was parsed, read from the page itself.
// Given a number of turns N (`velto_timed N`), two more: "conversation-shown <epoch ms>", the
// moment the kept conversation's newest turn was on the page, and "conversation-whole <epoch ms>",
// the moment all N turns were, as the page itself saw them come.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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

// Notes in the page the moment `turns` turns are on it, and asks until it has one; at most 30 s.
void report_conversation_shown(velto::platform::GtkShell& window, long turns) {
    const std::string watch =
        "(() => { const want = " + std::to_string(turns) +
        "; const seen = () => { const users = document.querySelectorAll('[data-role=user]'); const now = "
        "performance.timeOrigin + performance.now(); if (!window.__veltoShown && users.length > 0 && "
        "users[users.length - 1].textContent.includes('item ' + (want - 1) + ' ') && "
        "document.querySelectorAll('[data-role=agent]').length > 0) window.__veltoShown = now; if "
        "(!window.__veltoWhole && users.length >= want) window.__veltoWhole = now; }; new "
        "MutationObserver(seen).observe(document, {childList: true, subtree: true}); seen(); return 0; })()";
    window.run_script(watch, [](velto::Result<std::string>) {});
    const double give_up = epoch_ms() + 30'000;
    auto ask = std::make_shared<std::function<void()>>();
    *ask = [&window, ask, give_up] {
        window.run_script("window.__veltoWhole ? [window.__veltoShown, window.__veltoWhole].join(' ') : 0",
                          [&window, ask, give_up](velto::Result<std::string> v) {
                              if (v && *v != "0") {
                                  const std::string both =
                                      v->substr(v->front() == '"' ? 1 : 0, v->size() - (v->front() == '"' ? 2 : 0));
                                  const auto space = both.find(' ');
                                  std::printf("conversation-shown %s\nconversation-whole %s\n",
                                              both.substr(0, space).c_str(), both.substr(space + 1).c_str());
                                  std::fflush(stdout);
                                  *ask = nullptr;  // ends the cycle of the asks holding each other
                                  return;
                              }
                              if (epoch_ms() < give_up) (*ask)();
                              else *ask = nullptr;
                          });
    };
    (*ask)();
}

int main(int argc, char** argv) {
    const long turns = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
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
    window.set_command_handler([dispatcher, once, &window, turns](const std::string& name, const velto::Json& args) {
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
                if (turns > 0) report_conversation_shown(window, turns);
            });
        return answer;
    });
    velto::run_setup_hook(app, state);
    window.run();
    runtime.shut_down();
    shell->reset();
    return 0;
}
