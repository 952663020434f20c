// A program that opens the real window shell with a handful of probe commands, so the tests can
// drive the bridge and the event channel from the page through WebDriver.
#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/gtk_shell.h"

int main(int argc, char** argv) {
    using namespace velto;
    platform::ShellOptions options;
    options.automation = platform::automation_requested(argc, argv);
    auto shell = platform::GtkShell::create(options, platform::system_desktop());
    if (!shell) return 1;
    platform::GtkShell& app = **shell;
    app.set_command_handler([&app](const std::string& name, const Json& args) -> Result<std::string> {
        if (name == "emit") {
            // Sends `count` events named `event` from each of `threads` threads.
            const int count = args.value("count", 0);
            const int threads = args.value("threads", 1);
            const std::string event = args.value("event", "probe-event");
            std::vector<std::thread> senders;
            for (int t = 0; t < threads; ++t)
                senders.emplace_back([&, t] {
                    for (int i = 0; i < count; ++i)
                        app.emit_event(event, Json{{"thread", t}, {"n", i}, {"text", args.value("text", "")}});
                });
            for (auto& s : senders) s.join();
            return std::string("true");
        }
        if (name == "emit_raw") {
            // A payload text that is not valid UTF-8.
            app.emit_event("probe-event", Json{{"text", std::string("ok \xff\xfe end")}});
            return std::string("true");
        }
        if (name == "echo") return dump_compact(args);
        if (name == "slow") {
            std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 300)));
            return std::string("\"slow\"");
        }
        if (name == "copy") return std::string(platform::system_desktop().copy_to_clipboard(args.value("text", "")) ? "true" : "false");
        if (name == "focus") {
            app.focus_main_window();
            return std::string("true");
        }
        if (name == "script") {
            std::promise<Result<std::string>> value;
            auto answer = value.get_future();
            app.run_script(args.value("code", ""), [&value](Result<std::string> r) { value.set_value(std::move(r)); });
            return answer.get();
        }
        if (name == "throw") throw std::runtime_error("boom");
        if (name == "not_json") return std::string("{not json");
        return fail("command " + name + " not found");
    });
    // "--restart-soon": a task asks for a restart from its own thread; the loop must end for it.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--restart-soon")
            app.run_async([&app] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                app.focus_main_window();
                app.emit_event("probe-event", Json{{"n", 1}});
                app.restart();
            });
    app.run();
    std::printf("restart requested: %s\n", app.restart_requested() ? "yes" : "no");
    (void)shell->release();
    return 0;
}
