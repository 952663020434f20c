#pragma once
// Desktop notifications through the desktop's notification service (libnotify over the session
// bus). Main thread (GTK's) only; the click callback runs there too.
#include <functional>
#include <memory>
#include <string>

namespace velto::platform {

class DesktopNotifier {
public:
    // `app_id` names the app's desktop entry and icon.
    DesktopNotifier(std::string app_name, std::string app_id);
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // Shows one notification with a plain-text title and body; `on_click` runs when the user
    // clicks it. False when no notification service took it.
    bool show(const std::string& title, const std::string& body, std::function<void()> on_click);

private:
    std::string app_name_;
    std::string app_id_;
    bool started_ = false;
    // Whether the service reads markup in the body (then the body's text is escaped); -1 unknown.
    int body_markup_ = -1;
};

}  // namespace velto::platform
