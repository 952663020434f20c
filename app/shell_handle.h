/*
 * Forwards what the app asks of its surroundings: window work goes to the shell, tasks and the
 * stop token come from the executor, and timing, desktop services and activity are handed out as
 * the constructor received them. It adds no locking or state of its own.
 */
#pragma once
// The application handle over the real window shell, with the production timing, the system's
// desktop services and the runtime's executor and activity. Thread-safe, as the shell is.
#include "common/executor.h"
#include "core/app_handle.h"
#include "platform/gtk_shell.h"

namespace velto {

class ShellHandle final : public AppHandle {
public:
    ShellHandle(platform::GtkShell& shell, Timing timing, platform::Desktop& desktop, Executor& executor,
                Activity& activity)
        : shell_(shell), timing_(timing), desktop_(desktop), executor_(executor), activity_(activity) {}

    void emit_event(EventName name, const Json& payload) override { shell_.emit_event(name.str(), payload); }
    void focus_main_window() override { shell_.focus_main_window(); }
    void notify(const std::string& title, const std::string& body) override { shell_.notify(title, body); }
    void agent_switched(const std::string& mode) override { shell_.agent_switched(mode); }
    std::optional<std::filesystem::path> resource_dir() override { return shell_.resource_dir(); }
    bool run_async(std::function<void(const CancelToken& stop)> task) override {
        return executor_.submit(std::move(task));
    }
    void restart() override { shell_.restart(); }
    std::optional<std::filesystem::path> choose_folder() override { return shell_.choose_folder(); }
    // The executor's own stop token, so code that watches it sees the quit when
    // Runtime::shut_down() requests the stop, before the supervisor is ended.
    const CancelToken& quitting() const override { return executor_.stop_token(); }
    Activity& activity() override { return activity_; }
    const Timing& timing() const override { return timing_; }
    platform::Desktop& desktop() override { return desktop_; }

private:
    // Held by reference and not owned: the shell, desktop, executor and activity must outlive this
    // handle. Only the timing is a copy.
    platform::GtkShell& shell_;
    Timing timing_;
    platform::Desktop& desktop_;
    Executor& executor_;
    Activity& activity_;
};

}  // namespace velto
