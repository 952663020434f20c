#include "tests/ui/x11_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velto::test {
namespace {

::Display* as_display(void* d) { return static_cast<::Display*>(d); }

// A window may go between listing it and reading it (the app ends): that is an answer, not a fault
// that ends the test.
int ignore_errors(::Display*, XErrorEvent*) { return 0; }

}  // namespace

X11Window::X11Window(const std::string& display, std::string title)
    : display_(XOpenDisplay(display.c_str())), title_(std::move(title)) {
    XSetErrorHandler(ignore_errors);
}

X11Window::~X11Window() {
    if (display_) XCloseDisplay(as_display(display_));
}

unsigned long X11Window::find() {
    if (!display_) return 0;
    ::Display* d = as_display(display_);
    ::Window root = DefaultRootWindow(d), parent = 0, *children = nullptr, found = 0;
    unsigned int count = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &count)) return 0;
    // GTK names its small helper windows (the group leader, an icon) like the app: the window is the
    // largest of that name.
    long largest = 0;
    for (unsigned int i = 0; i < count; ++i) {
        char* name = nullptr;
        if (!XFetchName(d, children[i], &name) || !name) continue;
        XWindowAttributes attributes{};
        if (title_ == name && XGetWindowAttributes(d, children[i], &attributes) &&
            static_cast<long>(attributes.width) * attributes.height > largest) {
            largest = static_cast<long>(attributes.width) * attributes.height;
            found = children[i];
        }
        XFree(name);
    }
    if (children) XFree(children);
    return found;
}

bool X11Window::exists() { return find() != 0; }

bool X11Window::shown() {
    const ::Window w = find();
    XWindowAttributes attributes{};
    return w && XGetWindowAttributes(as_display(display_), w, &attributes) && attributes.map_state == IsViewable;
}

bool X11Window::ask_to_close() {
    const ::Window w = find();
    if (!w) return false;
    ::Display* d = as_display(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(d, w, False, NoEventMask, &event) != 0;
    XFlush(d);
    return sent;
}

}  // namespace velto::test
