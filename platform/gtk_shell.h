#pragma once
// The window shell over GTK 3 and WebKitGTK: one window "main" showing the embedded page, the
// page's command bridge and its event channel. Create and run it on one thread, which becomes the
// GTK main thread; emit_event, focus_main_window, resource_dir, run_async, restart and
// choose_folder may then be called from any thread. The app wraps it in its application handle.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/executor.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/desktop.h"

namespace velto::platform {

struct ShellOptions {
    std::string title = "VELTO";
    int width = 380;
    int height = 540;
    int min_width = 320;
    int min_height = 400;
    // Right-click menu and the web inspector; off in release builds.
    bool developer_tools = false;
    // Lets WebDriver take the window over (only in builds made for it).
    bool automation = false;
    // The desktop's name for the app (the X11 window class, the Wayland app id); GTK's own when empty.
    std::string app_id;
};

// Answers one page command: its JSON answer text, or the bridge's error for the call.
using CommandHandler = std::function<Result<std::string>(const std::string& name, const Json& args)>;

// Shows `sentence` in a small error dialog and waits until it is closed, for a start that ends
// before the window could open; does nothing where no display can be opened.
void show_start_failure(const std::string& sentence);

// The policy every page response carries: scripts only from the app itself, no eval, no frames.
extern const char* const kPageContentSecurityPolicy;

class GtkShell final {
public:
    // Opens the display and builds the window; the error names what failed.
    // Links the user clicks open through `desktop`, and it copies through the window's clipboard;
    // it must outlive the shell.
    // Page commands, mode switches and run_async tasks run on `executor`, which must outlive the
    // shell's run() and be stopped before the shell is destroyed.
    static Result<std::unique_ptr<GtkShell>> create(ShellOptions options, SystemDesktop& desktop, Executor& executor);
    ~GtkShell();

    // Must be set before run(); it is called on the executor's workers, one call per page command;
    // a command the executor refuses (it is full or stopping) is answered with an error.
    void set_command_handler(CommandHandler handler);
    // Shows the page and runs the event loop until the window closes (or a restart is asked for).
    void run();
    // True when restart() ended the loop; the caller then starts the program anew.
    bool restart_requested() const;
    // Evaluates a script in the page; `done` gets its value as JSON text, on the main thread.
    void run_script(std::string script, std::function<void(Result<std::string>)> done);

    // Sends a named event with a JSON payload to the page; lost when nobody listens.
    void emit_event(const std::string& name, const Json& payload);
    // Gives the window the focus if it is shown; a hidden window stays hidden.
    void focus_main_window();
    // Shows the window, hidden or not, and gives it the focus.
    void show_main_window();
    // A desktop notification, only while the window is not in front; a click on it shows the window.
    void notify(const std::string& title, const std::string& body);
    // The agent's mode, "off" when it is off. While it is on, closing the window hides it and the
    // app keeps running; the status icon marks the mode.
    void agent_switched(const std::string& mode);
    // Before run(): the status icon (where the desktop has one) switches the agent through
    // `switch_to`, called on the executor with "foreground", "background" or "off".
    void set_mode_switcher(std::function<void(const std::string& mode)> switch_to);
    // Before run(): runs once on the main thread, the first time closing the window only hides it;
    // it is told whether a status icon can bring the window back.
    void set_first_hide_hook(std::function<void(bool status_icon)> hook);
    // The folder of the running executable.
    std::optional<std::filesystem::path> resource_dir();
    // Runs a task on the executor; what it throws stays inside it. False when it was refused.
    bool run_async(std::function<void()> task);
    // Shows the desktop's folder chooser and waits for the user: the folder, or nothing when they
    // cancel, another chooser is open or the window is gone. Never on the main thread (nothing).
    std::optional<std::filesystem::path> choose_folder();
    // Closes the window so run() returns with restart_requested() true.
    void restart();

    struct Core;

private:
    explicit GtkShell(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

// True when this build lets WebDriver drive the window and the driver asked for it with the
// argument "--automation"; always false in builds made without automation.
bool automation_requested(int argc, char** argv);

// The program's own executable, as it was at start.
std::filesystem::path executable_path();

// Whether a link may leave the app for the default browser: http, https and mailto only.
bool is_openable_link(const std::string& uri);

}  // namespace velto::platform
