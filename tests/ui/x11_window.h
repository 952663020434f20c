#pragma once
// The app's top-level window on an X display as a window manager sees it: whether it is shown, and
// the close request a window manager's close button sends. One thread at a time.
#include <string>

namespace velto::test {

class X11Window {
public:
    // The window titled `title` on `display` (":N").
    X11Window(const std::string& display, std::string title);
    ~X11Window();
    X11Window(const X11Window&) = delete;
    X11Window& operator=(const X11Window&) = delete;

    // The window exists (shown or hidden).
    bool exists();
    // It is shown on the screen.
    bool shown();
    // Sends WM_DELETE_WINDOW, as a window manager does when the user closes the window.
    bool ask_to_close();

private:
    unsigned long find();
    void* display_ = nullptr;
    std::string title_;
};

}  // namespace velto::test
