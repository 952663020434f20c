// A program that opens the real window shell with a handful of probe commands, so the tests can
// drive the bridge and the event channel from the page through WebDriver.
#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtk/gtk.h>

#include "platform/gtk_shell.h"

namespace {

// On the main loop: waits for a visible window of `type`, hands it to `answer` and gives back
// its title and, for a message dialog, its text as "title|text"; "none" after 20 s.
std::string answer_next_window(GType type, std::function<void(GtkWidget*)> answer) {
    // Shared between the calling thread and the timer callback. It lives on the heap because the
    // callback can run after this function has given up and returned "none"; the callback deletes
    // it once a window is found.
    struct Wait {
        GType type;
        std::function<void(GtkWidget*)> answer;
        std::promise<std::string> seen;
    };
    auto* wait = new Wait{type, std::move(answer), {}};
    // The future must be taken before the timer is added: from then on the callback may delete
    // `wait` at any moment. The future itself stays valid after the promise is gone.
    auto seen = wait->seen.get_future();
    // The timer's callback runs on the thread of the main loop, where GTK may be touched, so this
    // function can be called from another thread.
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
            auto* w = static_cast<Wait*>(data);
            GList* all = gtk_window_list_toplevels();
            GtkWidget* found = nullptr;
            // There is no early exit, so with several matches the last one in the list is taken.
            for (GList* l = all; l; l = l->next)
                if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, w->type) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
                    found = GTK_WIDGET(l->data);
            // Frees only the list; the windows in it still belong to GTK.
            g_list_free(all);
            if (!found) return G_SOURCE_CONTINUE;
            std::string said = gtk_window_get_title(GTK_WINDOW(found)) ? gtk_window_get_title(GTK_WINDOW(found)) : "";
            if (GTK_IS_MESSAGE_DIALOG(found)) {
                gchar* text = nullptr;
                // g_object_get hands out a copy of the string, hence the g_free below.
                g_object_get(found, "text", &text, nullptr);
                said += std::string("|") + (text ? text : "");
                g_free(text);
            }
            // Comes after the title and text are read, since a response may destroy the dialog.
            w->answer(found);
            w->seen.set_value(said);
            delete w;
            return G_SOURCE_REMOVE;
        },
        wait);
    // Blocks the caller, so calling this on the main loop's own thread would keep the timer from
    // ever firing.
    if (seen.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "none";
    return seen.get();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velto;
    platform::ShellOptions options;
    options.automation = platform::automation_requested(argc, argv);
    platform::SystemDesktop desktop;
    Executor executor(6, 64);
    auto shell = platform::GtkShell::create(options, desktop, executor);
    if (!shell) return 1;
    platform::GtkShell& app = **shell;
    // Answers are JSON text, which is why a string answer such as "slow" carries its own quotes.
    app.set_command_handler([&app, &desktop](const std::string& name, const Json& args) -> Result<std::string> {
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
        if (name == "copy") return std::string(desktop.copy_to_clipboard(args.value("text", "")) ? "true" : "false");
        if (name == "focus") {
            app.focus_main_window();
            return std::string("true");
        }
        if (name == "script") {
            std::promise<Result<std::string>> value;
            auto answer = value.get_future();
            // The callback refers to a promise on this stack; the blocking get() below keeps it
            // alive until the result is set.
            app.run_script(args.value("code", ""), [&value](Result<std::string> r) { value.set_value(std::move(r)); });
            return answer.get();
        }
        // Leaves the handler as an exception, unlike the unknown command below, which returns an
        // error.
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
    // "--dialogs FOLDER": the page's confirm and alert, then the folder chooser twice (chosen,
    // cancelled), each answered as a user would; what was seen is printed, then the loop ends.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--dialogs")
            app.run_async([&app, folder = std::string(argv[i + 1])] {
                auto script = [&app](const std::string& code) {
                    std::promise<Result<std::string>> value;
                    auto answer = value.get_future();
                    app.run_script(code, [&value](Result<std::string> r) { value.set_value(std::move(r)); });
                    auto r = answer.get();
                    return r ? *r : "error: " + r.error();
                };
                // The result is JSON text, so the quotes are part of the comparison. An error text
                // does not match either and leads to another try.
                while (script("document.readyState") != "\"complete\"")
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // The doubled backslash reaches the page as \n inside a quoted script string; a
                // real line break there would be a syntax error.
                const std::string question =
                    "Return the workspace to the last snapshot? 12 files go back:\\n- "
                    "notes/a-rather-long-file-name-that-goes-on.md\\n- b.md";
                // confirm() holds the script until it is answered, so it needs a thread of its
                // own. A deferred launch would start it only at asked.get(), after the wait for
                // the dialog had already run out.
                auto asked = std::async(std::launch::async, [&] { return script("confirm('" + question + "')"); });
                const std::string seen = answer_next_window(
                    GTK_TYPE_MESSAGE_DIALOG, [](GtkWidget* w) { gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK); });
                std::printf("confirm: %s => %s\n", seen.c_str(), asked.get().c_str());
                asked = std::async(std::launch::async, [&] { return script("confirm('Undo?')"); });
                const std::string declined = answer_next_window(GTK_TYPE_MESSAGE_DIALOG, [](GtkWidget* w) {
                    // The response GTK gives when a dialog is closed without pressing a button.
                    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_DELETE_EVENT);
                });
                std::printf("closed: %s => %s\n", declined.c_str(), asked.get().c_str());
                // alert() itself gives undefined; the comma makes 'after' the script's value,
                // which shows that the script went on once the dialog closed.
                asked = std::async(std::launch::async, [&] { return script("alert('Saved.'), 'after'"); });
                const std::string alerted = answer_next_window(
                    GTK_TYPE_MESSAGE_DIALOG, [](GtkWidget* w) { gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK); });
                std::printf("alert: %s => %s\n", alerted.c_str(), asked.get().c_str());

                for (const bool choose : {true, false}) {
                    auto chosen = std::async(std::launch::async, [&] { return app.choose_folder(); });
                    const std::string chooser = answer_next_window(GTK_TYPE_FILE_CHOOSER_DIALOG, [&](GtkWidget* w) {
                        if (!choose) return gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
                        // The chooser moves to a folder as it loads it; the user presses Choose after.
                        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(w), folder.c_str());
                        g_timeout_add(
                            50,
                            [](gpointer chooser) -> gboolean {
                                // The name is null until the chooser has a folder selected, so the
                                // timer keeps trying; a name that is returned must be freed.
                                gchar* now = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
                                if (!now) return G_SOURCE_CONTINUE;
                                g_free(now);
                                gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
                                return G_SOURCE_REMOVE;
                            },
                            w);
                    });
                    // For the chosen folder, answer_next_window returns while the chooser is still
                    // open, so this get() is what waits for the second timer's response.
                    const auto path = chosen.get();
                    std::printf("chooser: %s => %s\n", chooser.c_str(), path ? path->c_str() : "nothing");
                }
                // Output to a pipe is buffered in blocks; flushing puts the lines out before the
                // loop is told to end.
                std::fflush(stdout);
                app.restart();
            });
    app.run();
    // Tasks and the command handler hold references to locals of main, so the executor is stopped
    // while those still exist.
    executor.stop();
    std::printf("restart requested: %s\n", app.restart_requested() ? "yes" : "no");
    (void)shell->release();
    // The shell was released, not destroyed, so its destructor does not run on the way out.
    return 0;
}
