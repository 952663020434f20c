#pragma once
// A desktop for driving the real VELTO window: its own Xvfb display, a D-Bus session running
// WebKitWebDriver, and a W3C WebDriver client for one session of the app. Everything it starts is
// stopped when it goes away. One thread at a time.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/process.h"

namespace velto::test {

class DesktopSession {
public:
    // Starts the display and the driver, then the app at `binary` with a home folder of `home`
    // and `env` on top of this process's environment. The app gets a session bus of its own unless
    // `env` names one in DBUS_SESSION_BUS_ADDRESS.
    static Result<std::unique_ptr<DesktopSession>> start(
        const std::filesystem::path& binary, const std::filesystem::path& home,
        const std::vector<std::pair<std::string, std::string>>& env = {});
    ~DesktopSession();

    // One WebDriver command against the app's session; `path` is below /session/<id>.
    Result<Json> command(const std::string& method, const std::string& path, const Json& body = Json::object());

    // The first element matching a CSS selector, waited for until `timeout`.
    Result<std::string> find(const std::string& css, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Every element matching the selector at this moment.
    std::vector<std::string> find_all(const std::string& css);
    Result<std::string> text(const std::string& element);
    Status click(const std::string& element);
    Status type(const std::string& element, const std::string& keys);
    // Empties an input, then types `keys` into it.
    Status replace_text(const std::string& element, const std::string& keys);
    // Waits until the element can be clicked (it is not disabled).
    Status wait_enabled(const std::string& element, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The text of the page's open confirm or alert, waited for until `timeout`.
    Result<std::string> wait_for_dialog(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Answers the open dialog: OK when `accept`, Cancel otherwise.
    Status answer_dialog(bool accept);
    // Runs an async script in the page: it ends by calling `done(value)`; the value comes back.
    Result<Json> run_async(const std::string& body_using_done);
    // Waits until the page's text of `css`, trimmed, equals `expected`; the last text seen otherwise.
    Result<std::string> wait_for_text(const std::string& css, const std::string& expected,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The first button under `scope` (CSS) whose text is `label`, waited for until `timeout`.
    Result<std::string> find_button(const std::string& scope, const std::string& label,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // A PNG of the window, saved to `path`.
    Status screenshot(const std::filesystem::path& path);

    const std::string& display() const { return display_; }

private:
    DesktopSession() = default;
    Result<Json> request(const std::string& method, const std::string& path, const Json& body);
    void stop();

    std::optional<platform::Process> xvfb_;
    std::optional<platform::Process> driver_;
    std::string display_;
    int port_ = 0;
    std::string session_;
};

}  // namespace velto::test
