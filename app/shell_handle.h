#pragma once
// The application handle over the real window shell, with the production timing and the system's
// desktop services. Thread-safe, as the shell is.
#include "core/app_handle.h"
#include "platform/gtk_shell.h"

namespace velto {

class ShellHandle final : public AppHandle {
public:
    ShellHandle(platform::GtkShell& shell, Timing timing, platform::Desktop& desktop)
        : shell_(shell), timing_(timing), desktop_(desktop) {}

    void emit_event(const std::string& name, const Json& payload) override { shell_.emit_event(name, payload); }
    void focus_main_window() override { shell_.focus_main_window(); }
    void notify(const std::string& title, const std::string& body) override { shell_.notify(title, body); }
    void agent_switched(const std::string& mode) override { shell_.agent_switched(mode); }
    std::optional<std::filesystem::path> resource_dir() override { return shell_.resource_dir(); }
    void run_async(std::function<void()> task) override { shell_.run_async(std::move(task)); }
    void restart() override { shell_.restart(); }
    std::optional<std::filesystem::path> choose_folder() override { return shell_.choose_folder(); }
    const Timing& timing() const override { return timing_; }
    platform::Desktop& desktop() override { return desktop_; }

private:
    platform::GtkShell& shell_;
    Timing timing_;
    platform::Desktop& desktop_;
};

}  // namespace velto
