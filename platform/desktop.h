#pragma once
// The desktop services the app asks of the system, behind one interface. Thread-safe.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/process.h"

namespace velto::platform {

class Desktop {
public:
    virtual ~Desktop() = default;

    // Keeps the machine awake until the returned process is killed and dropped, or the app ends in
    // any way (a crash or SIGKILL included). The error reads the tool's name ("caffeinate: ", or
    // "systemd-inhibit: " where there is no caffeinate) followed by the system's text.
    virtual Result<Process> start_sleep_prevention() = 0;
    // Starts the alert sound and returns at once.
    virtual void play_alert() = 0;
    // True when the text was handed to the clipboard.
    virtual bool copy_to_clipboard(const std::string& text) = 0;
    // Hands a URL to the default browser. With no wait, true when the opener started. With a
    // wait, false when the opener cannot start or fails within it; one still running at the end
    // of the wait counts as opened (it may be showing the browser in the foreground).
    virtual bool open_url(const std::string& url, std::chrono::milliseconds wait) = 0;
    // Seconds since the user's last input anywhere on the system; 0 when unknown.
    virtual double idle_seconds() = 0;
};

// The real services of this system; the app's runtime owns one.
class SystemDesktop final : public Desktop {
public:
    Result<Process> start_sleep_prevention() override;
    void play_alert() override;
    bool copy_to_clipboard(const std::string& text) override;
    bool open_url(const std::string& url, std::chrono::milliseconds wait) override;
    double idle_seconds() override;

    // The GTK shell hands the desktop its clipboard; until then copying fails.
    void set_clipboard_handler(std::function<bool(const std::string&)> handler);

private:
    std::mutex clipboard_mu_;
    std::function<bool(const std::string&)> clipboard_;
    // Xlib is not thread-safe without XInitThreads, and several plan requests may ask at once; its
    // libraries are loaded on the first ask.
    std::mutex x11_mu_;
    bool x11_tried_ = false;
    void* x11_ = nullptr;
    void* xss_ = nullptr;
};

// The computer's name (as the "hostname" tool prints it), trimmed; nothing when it cannot be read.
std::optional<std::string> host_name();

}  // namespace velto::platform
