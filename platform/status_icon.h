#pragma once
// The app's icon in the desktop's status area, where the desktop offers one: an AppIndicator
// (Ayatana's library, loaded at run time, so a desktop without it still runs the app) with a menu
// to show the window, switch the agent's mode and quit. Main thread (GTK's) only.
#include <functional>
#include <memory>
#include <string>

namespace velto::platform {

struct StatusIconMenu {
    std::function<void()> show;
    // "foreground", "background" or "off", as the user picked it.
    std::function<void(const std::string& mode)> switch_to;
    std::function<void()> quit;
};

class StatusIcon {
public:
    // Nothing when the desktop has no status icon library. `icon` is a name in the icon theme or
    // the full path of an image.
    static std::unique_ptr<StatusIcon> create(const std::string& id, const std::string& icon, StatusIconMenu menu);
    ~StatusIcon();
    StatusIcon(const StatusIcon&) = delete;
    StatusIcon& operator=(const StatusIcon&) = delete;

    // Marks the agent's mode in the menu ("foreground", "background", "off").
    void show_mode(const std::string& mode);
    // True while the desktop's status area shows the icon.
    bool shown() const;

    struct Parts;

private:
    explicit StatusIcon(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
};

}  // namespace velto::platform
