#pragma once
// Everything the native core asks of the window shell. Implementations are thread-safe:
// every member may be called from any thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/cancel_token.h"
#include "common/json.h"
#include "common/timing.h"
#include "core/activity.h"
#include "core/declared_word.h"
#include "platform/desktop.h"

namespace velto {

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends a declared event with its JSON payload to window "main"; lost when nobody listens.
    virtual void emit_event(EventName name, const Json& payload) = 0;
    // Asks window "main" to take the keyboard focus, if it is shown (a hidden window stays hidden).
    virtual void focus_main_window() = 0;
    // Tells the user through the desktop's notifications, only while window "main" is not in front;
    // a click on one shows the window. Nothing where the desktop has no notification service.
    virtual void notify(const std::string& title, const std::string& body) = 0;
    // The agent was switched on in `mode` ("foreground" or "background") or off ("off"). While it
    // is on, closing the window only hides it and the app keeps working.
    virtual void agent_switched(const std::string& mode) = 0;
    // The folder of resources shipped with the app, when it can be resolved.
    virtual std::optional<std::filesystem::path> resource_dir() = 0;
    // Runs a task on the app's executor; nobody waits for it, and `stop` is cancelled when the app
    // ends. False (the task dropped) when the executor refused it: full, or the app ending.
    virtual bool run_async(std::function<void(const CancelToken& stop)> task) = 0;
    // Cancelled once the app ends: long work a command does (a git call) watches it.
    virtual const CancelToken& quitting() const = 0;
    // Starts the installed executable anew in place of this process.
    virtual void restart() = 0;
    // Shows the desktop's folder chooser over window "main" and waits for the user: the folder
    // chosen, or nothing when they cancel or the window is gone. Blocks; never call it on the
    // shell's main thread.
    virtual std::optional<std::filesystem::path> choose_folder() = 0;

    // What the app records of its activity: the shipped log and events, the user's words, the
    // task a run works on.
    virtual Activity& activity() = 0;
    virtual const Timing& timing() const = 0;
    virtual platform::Desktop& desktop() = 0;
};

}  // namespace velto
